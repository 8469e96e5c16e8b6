// SPDX-License-Identifier: MIT
package tarnu;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.net.URISyntaxException;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;

/** Without the JNI library, every call says what was looked for and how to point at it. */
class LoadTest {
  /** Run in a VM of its own: three calls, each printing the error it met, one line each. */
  public static void main(String[] args) {
    Runnable[] calls = {Tarnu::version, () -> Tarnu.open("fake", "{}"), Tarnu::reset};
    for (Runnable call : calls) {
      try {
        call.run();
        System.out.println("no error");
      } catch (Throwable t) {
        System.out.println(t.getClass().getName() + "|" + t.getMessage() + "|"
            + (t.getCause() == null ? "no cause" : t.getCause().getClass().getName()));
      }
    }
  }

  private static String where(Class<?> c) throws URISyntaxException {
    return new File(c.getProtectionDomain().getCodeSource().getLocation().toURI()).getPath();
  }

  private static List<String> runWithout(String... props) throws Exception {
    List<String> cmd = new ArrayList<>();
    cmd.add(System.getProperty("java.home") + File.separator + "bin" + File.separator + "java");
    for (String p : props) cmd.add(p);
    cmd.add("-cp");
    cmd.add(where(Tarnu.class) + File.pathSeparator + where(LoadTest.class));
    cmd.add(LoadTest.class.getName());
    Process p = new ProcessBuilder(cmd).redirectErrorStream(true).start();
    assertTrue(p.waitFor(60, TimeUnit.SECONDS), "the child VM ended");
    String out;
    try (InputStream in = p.getInputStream()) {
      out = new String(readAll(in), StandardCharsets.UTF_8);
    }
    assertEquals(0, p.exitValue(), out);
    List<String> lines = new ArrayList<>();
    for (String l : out.split("\n")) if (!l.isEmpty()) lines.add(l);
    return lines;
  }

  private static byte[] readAll(InputStream in) throws IOException {
    java.io.ByteArrayOutputStream b = new java.io.ByteArrayOutputStream();
    byte[] buf = new byte[8192];
    for (int n; (n = in.read(buf)) > 0;) b.write(buf, 0, n);
    return b.toByteArray();
  }

  @Test
  void everyCallSaysWhatWasLookedForWithTheSameCause() throws Exception {
    String[][] cases = {
        {"-Djava.library.path=/nonexistent-tarnu", "libtarnu_jni.so in java.library.path (/nonexistent-tarnu)"},
        {"-Dtarnu.jni=/nonexistent-tarnu/libtarnu_jni.so",
            "the file /nonexistent-tarnu/libtarnu_jni.so named by -Dtarnu.jni"},
    };
    for (String[] c : cases) {
      List<String> lines = runWithout(c[0]);
      assertEquals(3, lines.size(), lines.toString());
      for (String line : lines) {
        String[] parts = line.split("\\|", -1);
        assertEquals(3, parts.length, line);
        assertEquals("java.lang.UnsatisfiedLinkError", parts[0], line);
        assertTrue(parts[1].startsWith("tarnu: cannot load the JNI library: looked for " + c[1]
            + "; name the file with -Dtarnu.jni=/path/to/libtarnu_jni.so or put its folder on java.library.path"),
            line);
        assertEquals("java.lang.UnsatisfiedLinkError", parts[2], line);
      }
    }
  }
}
