// SPDX-License-Identifier: MIT
package tarnu;

/**
 * The cancel flag of one list request, handed to {@link Backend#list}. A backend polls it while
 * it works and answers with {@code throw new TarnuException(Status.CANCELLED, ...)} once it is
 * set. It reads the request's flag only while that list call runs; afterwards it reads false.
 */
public final class Cancel {
  // Address of the request's flag while the list call runs, else 0. The native bridge sets it
  // around the call through begin and end, so a poll from another thread never reads a flag
  // whose request has ended.
  private long flag;

  Cancel() {}

  public synchronized boolean isSet() {
    return flag != 0 && Native.flagSet(flag);
  }

  synchronized void begin(long address) {
    flag = address;
  }

  synchronized void end() {
    flag = 0;
  }
}
