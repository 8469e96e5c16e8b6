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

  /** The library's version text, such as "1.0.0". */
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
      return new Listing(path, g);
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
      return new Listing("", g);
    }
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
