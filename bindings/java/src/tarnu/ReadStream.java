// SPDX-License-Identifier: MIT
package tarnu;

import java.io.IOException;
import java.io.InputStream;

// Tarnu.openStream: the file's bytes from the start, through Tarnu.read.
final class ReadStream extends InputStream {
  private final String path;
  private long position;
  private boolean closed;

  ReadStream(String path) {
    this.path = path;
  }

  @Override
  public synchronized int read() throws IOException {
    byte[] one = new byte[1];
    return read(one, 0, 1) < 0 ? -1 : one[0] & 0xff;
  }

  @Override
  public synchronized int read(byte[] b, int off, int len) throws IOException {
    if (closed) throw new IOException("read '" + path + "': the stream is closed");
    if (off < 0 || len < 0 || len > b.length - off) throw new IndexOutOfBoundsException();
    if (len == 0) return 0;
    int n;
    try {
      n = Tarnu.read(path, position, b, off, Math.min(len, Tarnu.READ_MAX));
    } catch (TarnuException e) {
      throw new IOException(e.getMessage(), e);
    }
    if (n == 0) return -1;
    position += n;
    return n;
  }

  // Skipping moves the position only; a read past the end then gives -1.
  @Override
  public synchronized long skip(long n) throws IOException {
    if (closed) throw new IOException("read '" + path + "': the stream is closed");
    if (n <= 0) return 0;
    long to = position + n < 0 ? Long.MAX_VALUE : position + n;
    long skipped = to - position;
    position = to;
    return skipped;
  }

  @Override
  public synchronized void close() {
    closed = true;
  }
}
