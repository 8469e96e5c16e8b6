// SPDX-License-Identifier: MIT
package tarnu;

/**
 * A backend written in Java, registered with {@link Tarnu#register}. The library calls it on the
 * thread of the host call that needs it, one call at a time, and checks every answer as it
 * checks a backend in C.
 *
 * <p>To fail, an operation throws {@link TarnuException} with the status to answer and its own
 * message (name the operation and the path, never a secret); the host sees that status and
 * message. Any other exception or error becomes {@link Status#TRANSPORT} with a message naming
 * it. An operation must not call back into {@link Tarnu}, apart from {@link Tarnu#cancel} (such
 * calls fail with {@link Status#INVALID_ARG}).
 */
public interface Backend {
  /** The backend has a {@link #stat} operation. */
  int CAP_STAT = 0x02;
  /** Its items may carry a title and a year. */
  int CAP_KNOWN_META = 0x04;
  /** Its items may carry the backend's own identifier. */
  int CAP_STABLE_ID = 0x08;
  /** The backend has a {@link #read} operation. */
  int CAP_READ = 0x20;

  /** The id to register under: {@code [a-z0-9][a-z0-9-]{0,31}}. Read once, at registration. */
  String id();

  /** The CAP_* bits. Read once, at registration. */
  int caps();

  /** Makes the backend the open one; configJson is a JSON object text. */
  void open(String configJson);

  /**
   * One page of the folder at path: at most capacity items. cursor is null on the first page,
   * else the nextCursor of the page before. Poll cancel while working.
   */
  Page list(String path, String cursor, int capacity, Cancel cancel);

  /** The item at path; called only with {@link #CAP_STAT}. */
  default Item stat(String path) {
    throw new TarnuException(Status.UNSUPPORTED, "stat '" + path + "': not supported");
  }

  /**
   * Reads up to len bytes of the file at path from byte offset on into buf[off..off+len) and
   * returns how many it wrote: len, or fewer only at the end of the file (0 at or past it).
   * Called only with {@link #CAP_READ}; len is at most 64 MiB. A folder is
   * {@link Status#INVALID_ARG}, a missing path {@link Status#NOT_FOUND}; poll
   * {@link Tarnu#cancelRequested} while waiting. Keep no reference to buf.
   */
  default int read(String path, long offset, byte[] buf, int off, int len) {
    throw new TarnuException(Status.UNSUPPORTED, "read '" + path + "': not supported");
  }

  /** The locator text of the item at path. */
  String locator(String path);

  /** The backend stops being the open one. Called once after every successful open. */
  void close();
}
