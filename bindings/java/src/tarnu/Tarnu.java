// SPDX-License-Identifier: MIT
package tarnu;

/**
 * The library from Java: static methods over the process-wide library state.
 *
 * <p>Threads: the library serves one call at a time, so every method here takes one lock and
 * calls from several threads run one after another. The library holds one listing: a list
 * call from another thread between the pages of a {@link Listing} replaces it, and its next
 * page then fails; {@link #listAll} takes every page under one hold of the lock. {@link #cancel} is the exception: it takes
 * no lock and may be called from any thread at any time, also while another thread waits in a
 * listing. Everything returned is a plain Java copy that stays valid after later calls.
 *
 * <p>Every failure throws {@link TarnuException} with the library's status and message.
 */
public final class Tarnu {
  // The one lock that serialises calls into the library.
  static final Object LOCK = new Object();
  // Counts the calls that replace the library's listing; a Listing fetches further pages only
  // while the count is the one it was made at.
  static long generation;

  private Tarnu() {}

  // The lock, once the JNI layer is known to be loaded (else the reason it is not is thrown).
  private static Object lock() {
    Native.ready();
    return LOCK;
  }

  /** The library's version text, such as "1.1.0". */
  public static String version() {
    Native.ready();
    return Native.version();
  }

  /**
   * Registers a backend written in Java under its {@link Backend#id}. The library holds on to
   * it until {@link #reset}.
   */
  public static void register(Backend backend) {
    synchronized (lock()) {
      if (backend == null) {
        Native.register(null, null, 0);
        return;
      }
      String id;
      int caps;
      try {
        id = backend.id();
        caps = backend.caps();
      } catch (RuntimeException e) {
        throw new TarnuException(Status.INVALID_ARG, "register: the backend's id() or caps() threw " + e);
      }
      Native.register(backend, id, caps);
    }
  }

  /**
   * Loads a backend in a shared object (a plugin exporting {@code tarnu_plugin_backend}) and
   * registers it; returns its id. {@code nameOrFile} holding a '/' is a file; anything else is a
   * NAME such as {@code "dir"}, looked up as {@code tarnu-NAME.so} in the folders of the
   * environment variable {@code TARNU_BACKEND_PATH}, then in the plugin folder beside
   * libtarnu.so ({@code <libdir>/tarnu/backends}). The object stays loaded until {@link #reset}.
   * A missing file or name is {@link Status#NOT_FOUND}, a file that does not load or has no
   * entry point {@link Status#TRANSPORT}.
   */
  public static String registerPlugin(String nameOrFile) {
    synchronized (lock()) {
      return Native.registerPlugin(nameOrFile);
    }
  }

  /**
   * The JSON object text of a configuration given as a map, for {@link #open} and
   * {@link #conformance}: keys in the map's order, values that are strings, booleans, whole
   * numbers (Byte, Short, Integer, Long), null, or maps and lists of the same. Quotation marks,
   * backslashes and control characters in keys and strings are escaped, so any path goes in as it
   * is: {@code Tarnu.open("dir", Tarnu.configJson(Collections.singletonMap("root", dir.toString())))}.
   * Anything else (a string with a lone surrogate, a fraction, a key that is not a String) is
   * {@link Status#INVALID_ARG}.
   */
  public static String configJson(java.util.Map<String, ?> members) {
    return Json.object(members);
  }

  /** Opens the registered backend id with a JSON object configuration (null means "{}"). */
  public static void open(String id, String configJson) {
    synchronized (lock()) {
      ++generation;
      Native.open(id, configJson);
    }
  }

  /** Closes the open backend, if any. */
  public static void close() {
    synchronized (lock()) {
      ++generation;
      Native.close();
    }
  }

  /**
   * Back to the starting state: closes the open backend, empties the registry (Java backends
   * are let go, plugins unloaded) and sets the page size to 256.
   */
  public static void reset() {
    synchronized (lock()) {
      ++generation;
      Native.reset();
    }
  }

  /** The number of entries asked of the backend per page, 1..65536. */
  public static void setPageSize(int n) {
    synchronized (lock()) {
      Native.setPageSize(n);
    }
  }

  /** Starts a listing of path, fetching its first page. */
  public static Listing list(String path) {
    synchronized (lock()) {
      long g = ++generation;
      Native.list(path);
      return new Listing(path, g, true);
    }
  }

  /**
   * Lists path to the end: {@link #list} and {@link Listing#all} under one hold of the lock, so
   * that no call from another thread replaces the listing between its pages.
   */
  public static Listing listAll(String path) {
    synchronized (lock()) {
      Listing l = list(path);
      l.all();
      return l;
    }
  }

  /** Looks path up through the open backend. */
  public static Item get(String path) {
    synchronized (lock()) {
      return Native.get(path);
    }
  }

  /** The open backend's locator text of path. */
  public static String locator(String path) {
    synchronized (lock()) {
      return Native.locator(path);
    }
  }

  /** A folder path and one name joined with one '/'. */
  public static String join(String folder, String name) {
    synchronized (lock()) {
      return Native.join(folder, name);
    }
  }

  /** The last result (listing, lookup or conformance report) as one compact JSON text. */
  public static String resultJson() {
    synchronized (lock()) {
      return Native.resultJson();
    }
  }

  /** Reads a listing document (what {@link #resultJson} gives for a listing) without a backend. */
  public static Listing decode(String json) {
    synchronized (lock()) {
      long g = ++generation;
      Native.decode(json);
      return new Listing("", g, false);
    }
  }

  /** The most bytes one {@link #read} may ask for: 64 MiB. */
  public static final int READ_MAX = 64 << 20;

  /**
   * Reads up to len bytes of the file at path from byte offset on into buf[off..off+len) and
   * returns how many it wrote: len, or fewer only at the end of the file (0 at or past it).
   * Failures as tarnu_read: {@link Status#UNSUPPORTED} when the open backend cannot read,
   * {@link Status#INVALID_ARG} for a folder, a negative offset or len over {@link #READ_MAX},
   * {@link Status#NOT_FOUND}, {@link Status#CANCELLED} after {@link #cancel}, ...
   */
  public static int read(String path, long offset, byte[] buf, int off, int len) {
    if (off < 0 || len < 0 || len > buf.length - off) {
      throw new IndexOutOfBoundsException("read: off " + off + ", len " + len + ", buf of " + buf.length);
    }
    if (offset < 0) throw new TarnuException(Status.INVALID_ARG, "read '" + path + "': offset " + offset + " below 0");
    if (len > READ_MAX) {
      throw new TarnuException(Status.INVALID_ARG, "read '" + path + "': len " + len + " over " + READ_MAX);
    }
    synchronized (lock()) {
      return Native.read(path, offset, buf, off, len);
    }
  }

  /**
   * The file at path as an InputStream from its first byte, reading through {@link #read}; a
   * failure then is an IOException whose cause is the TarnuException. The path is checked now
   * (a missing path or a folder throws TarnuException here).
   */
  public static java.io.InputStream openStream(String path) {
    read(path, 0, new byte[0], 0, 0);
    return new ReadStream(path);
  }

  /**
   * The file at path as a read-only SeekableByteChannel (a player seeks): reads at its position
   * through {@link #read}, size() from the backend's stat; writes and truncate throw
   * NonWritableChannelException. The path is checked now, as by {@link #openStream}.
   */
  public static java.nio.channels.SeekableByteChannel openChannel(String path) {
    read(path, 0, new byte[0], 0, 0);
    return new ReadChannel(path);
  }

  /**
   * Raises the cancel flag: a listing under way stops with {@link Status#CANCELLED}. Takes no
   * lock; safe from any thread, also from inside a backend's operation.
   */
  public static void cancel() {
    Native.ready();
    Native.cancel();
  }

  /**
   * For a backend: whether the library call it serves has been cancelled (see {@link #cancel}).
   * A Java backend polls it in every wait of {@link Backend#open}, {@link Backend#stat} and
   * {@link Backend#locator} (in a list call {@link Cancel#isSet} says the same), and then throws
   * {@code new TarnuException(Status.CANCELLED, ...)}. Takes no lock; safe from any thread. In a
   * locator call it is true only for a cancel raised after that call began.
   */
  public static boolean cancelRequested() {
    Native.ready();
    return Native.cancelRequested();
  }

  /**
   * Runs the library's conformance assertions against the registered backend id (configJson
   * for its open, null meaning "{}"; root the folder taken as its root, null meaning "/").
   */
  public static Report conformance(String id, String configJson, String root) {
    synchronized (lock()) {
      ++generation;
      return Native.conformance(id, configJson, root);
    }
  }

  /** Replaces the tree of the library's fake backend (for hosts' own tests). */
  public static void fakeLoadTree(String json) {
    synchronized (lock()) {
      Native.fakeLoadTree(json);
    }
  }

  /** Registers the library's fake backend under "fake". */
  public static void fakeRegister() {
    synchronized (lock()) {
      ++generation;
      Native.fakeRegister();
    }
  }
}
