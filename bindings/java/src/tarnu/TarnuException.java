// SPDX-License-Identifier: MIT
package tarnu;

/**
 * A failure of a library call, carrying its status and the library's message. A Java backend
 * throws it to answer with that status: the host then sees the same status and message.
 */
public class TarnuException extends RuntimeException {
  private static final long serialVersionUID = 1L;
  private final Status status;

  public TarnuException(Status status, String message) {
    super(message);
    this.status = status == null ? Status.TRANSPORT : status;
  }

  // Made by the native layer from a library code and the last-error text.
  TarnuException(int code, String message) {
    this(Status.of(code), message);
  }

  public Status status() {
    return status;
  }

  int code() {
    return status.code();
  }
}
