package tarnu;

// The JNI layer over libtarnu (jni/*.cpp). Every method is called with Tarnu.LOCK held, apart
// from cancel and flagSet. Failures arrive as TarnuException.
final class Native {
  private Native() {}

  static {
    // -Dtarnu.jni=/path/to/libtarnu_jni.so names the file; otherwise the library path is searched.
    String file = System.getProperty("tarnu.jni");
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

  static native Report conformance(String id, String configJson, String root);

  static native void fakeLoadTree(String json);

  static native void fakeRegister();

  // Whether the flag at address flag is raised.
  static native boolean flagSet(long flag);

  // For tests: {Java backends registered, global references held, bytes of native memory the
  // binding holds, plugins loaded, bytes the C heap has in use (-1 where unknown)}.
  static native long[] counters();
}
