// SPDX-License-Identifier: MIT
package tarnu;

import java.io.IOException;
import java.nio.ByteBuffer;
import java.nio.channels.ClosedChannelException;
import java.nio.channels.NonWritableChannelException;
import java.nio.channels.SeekableByteChannel;

// Tarnu.openChannel: the file's bytes from any position, through Tarnu.read; read-only.
final class ReadChannel implements SeekableByteChannel {
  // The most bytes copied through a buffer of the channel's own (for a buffer without an array).
  private static final int COPY_MAX = 1 << 20;
  private final String path;
  private long position;
  private boolean open = true;

  ReadChannel(String path) {
    this.path = path;
  }

  private void ensureOpen() throws ClosedChannelException {
    if (!open) throw new ClosedChannelException();
  }

  @Override
  public synchronized int read(ByteBuffer dst) throws IOException {
    ensureOpen();
    int want = Math.min(dst.remaining(), Tarnu.READ_MAX);
    if (want == 0) return 0;
    int n;
    try {
      if (dst.hasArray()) {
        n = Tarnu.read(path, position, dst.array(), dst.arrayOffset() + dst.position(), want);
        dst.position(dst.position() + n);
      } else {
        byte[] copy = new byte[Math.min(want, COPY_MAX)];
        n = Tarnu.read(path, position, copy, 0, copy.length);
        dst.put(copy, 0, n);
      }
    } catch (TarnuException e) {
      throw new IOException(e.getMessage(), e);
    }
    if (n == 0) return -1;
    position += n;
    return n;
  }

  @Override
  public int write(ByteBuffer src) {
    throw new NonWritableChannelException();
  }

  @Override
  public synchronized long position() throws IOException {
    ensureOpen();
    return position;
  }

  @Override
  public synchronized SeekableByteChannel position(long newPosition) throws IOException {
    ensureOpen();
    if (newPosition < 0) throw new IllegalArgumentException("position " + newPosition + " below 0");
    position = newPosition;
    return this;
  }

  // The size the backend's stat gives.
  @Override
  public synchronized long size() throws IOException {
    ensureOpen();
    try {
      return Tarnu.get(path).size().orElseThrow(() -> new IOException("size '" + path + "': the backend gives none"));
    } catch (TarnuException e) {
      throw new IOException(e.getMessage(), e);
    }
  }

  @Override
  public SeekableByteChannel truncate(long size) {
    throw new NonWritableChannelException();
  }

  @Override
  public synchronized boolean isOpen() {
    return open;
  }

  @Override
  public synchronized void close() {
    open = false;
  }
}
