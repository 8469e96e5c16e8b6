// SPDX-License-Identifier: MIT
package tarnu;

// The JNI layer over libtarnu (jni/*.cpp). Every method is called with Tarnu.LOCK held, apart
// from cancel and flagSet. Failures arrive as TarnuException.
final class Native {
  private Native() {}

  // Why the JNI layer could not be loaded, or null when it was. A failed load does not fail the
  // class's initialisation, so that every call, the first and each later one, can say why.
  private static final Throwable LOAD_FAILURE = load();

  private static Throwable load() {
    // -Dtarnu.jni=/path/to/libtarnu_jni.so names the file; otherwise the library path is searched.
    String file = System.getProperty("tarnu.jni");
    try {
      if (file != null && !file.isEmpty()) {
        System.load(file);
      } else {
        // Android before 6.0 does not look for a library's dependencies in the app's own folder:
        // they are loaded first, by name.
        if ("Dalvik".equals(System.getProperty("java.vm.name"))) {
          System.loadLibrary("yyjson");
          System.loadLibrary("tarnu");
        }
        System.loadLibrary("tarnu_jni");
      }
      return null;
    } catch (UnsatisfiedLinkError | SecurityException e) {
      return e;
    }
  }

  // What was looked for and how to point at it.
  private static String loadFailureMessage() {
    String file = System.getProperty("tarnu.jni");
    String sought = file != null && !file.isEmpty()
        ? "the file " + file + " named by -Dtarnu.jni"
        : System.mapLibraryName("tarnu_jni") + " in java.library.path ("
            + System.getProperty("java.library.path", "") + ")";
    return "tarnu: cannot load the JNI library: looked for " + sought
        + "; name the file with -Dtarnu.jni=/path/to/" + System.mapLibraryName("tarnu_jni")
        + " or put its folder on java.library.path (cause: " + LOAD_FAILURE.getMessage() + ")";
  }

  // Throws, when the JNI layer is not loaded, a new UnsatisfiedLinkError that says why, with the
  // load's own error as its cause. Every entry point of Tarnu calls it first.
  static void ready() {
    if (LOAD_FAILURE == null) return;
    UnsatisfiedLinkError e = new UnsatisfiedLinkError(loadFailureMessage());
    e.initCause(LOAD_FAILURE);
    throw e;
  }

  static native String version();

  static native void register(Backend backend, String id, int caps);

  static native String registerPlugin(String nameOrFile);

  static native void open(String id, String configJson);

  static native void close();

  static native void reset();

  static native void setPageSize(int n);

  // The first page of path; the listing then holds it.
  static native void list(String path);

  static native int listNext();

  // Copies of the listing's entries from index from to the end.
  static native Item[] items(int from);

  static native boolean more();

  static native int rejected();

  // The last-error text when it is a notice (code 0), else null.
  static native String notice();

  static native Item get(String path);

  static native String locator(String path);

  static native String join(String folder, String name);

  static native String resultJson();

  static native void decode(String json);

  static native void cancel();

  static native boolean cancelRequested();

  // tarnu_read into buf[off..off+len); the count.
  static native int read(String path, long offset, byte[] buf, int off, int len);

  // tarnu_strerror(code).
  static native String statusName(int code);

  static native Report conformance(String id, String configJson, String root);

  static native void fakeLoadTree(String json);

  static native void fakeRegister();

  // Whether the flag at address flag is raised.
  static native boolean flagSet(long flag);

  // For tests: {Java backends registered, global references held, bytes of native memory the
  // binding holds, plugins loaded, bytes the C heap has in use (-1 where unknown)}.
  static native long[] counters();
}
