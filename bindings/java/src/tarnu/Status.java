// SPDX-License-Identifier: MIT
package tarnu;

/** The library's status codes, in the order of their numbers (OK is 0, OOM is 10). */
public enum Status {
  OK,
  /** No registered backend has the requested id. */
  NO_BACKEND,
  /** The operation needs an open backend. */
  NOT_OPEN,
  /** A backend found nothing at the path. */
  NOT_FOUND,
  /** A backend refused access to the path. */
  ACCESS,
  /** A backend failed or broke its contract. */
  TRANSPORT,
  /** The open backend cannot do the operation. */
  UNSUPPORTED,
  /** The cancel flag was seen. */
  CANCELLED,
  /** A configuration or tree text is not acceptable. */
  BAD_CONFIG,
  /** A caller's argument is unacceptable. */
  INVALID_ARG,
  /** Memory ran out; also a full registry. */
  OOM;

  private static final Status[] BY_CODE = values();

  /** The library's number of this status. */
  public int code() {
    return ordinal();
  }

  /** The status of a library code; TRANSPORT for a number outside 0..10. */
  public static Status of(int code) {
    return code >= 0 && code < BY_CODE.length ? BY_CODE[code] : TRANSPORT;
  }
}
