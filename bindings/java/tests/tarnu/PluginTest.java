// SPDX-License-Identifier: MIT
package tarnu;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Collections;
import java.util.Comparator;
import java.util.List;
import java.util.stream.Stream;
import java.util.Optional;
import java.util.OptionalLong;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/** Backends in shared objects through registerPlugin. */
class PluginTest {
  @BeforeEach
  void fresh() {
    Tarnu.reset();
  }

  // A plugin the build did not make skips the test on a developer's machine and fails it in
  // CI (environment CI set to anything but "", "0" or "false"), where it is a broken build.
  private static String file(String property) {
    String f = System.getProperty(property, "");
    String why = property + " not set: the plugin was not built";
    String ci = System.getenv("CI");
    if (ci != null && !ci.isEmpty() && !ci.equals("0") && !ci.equals("false")) assertTrue(!f.isEmpty(), why);
    assumeTrue(!f.isEmpty(), why);
    return f;
  }

  @Test
  void thirdPartyPluginListsAndConforms() {
    assertEquals("bookshelf", Tarnu.registerPlugin(file("tarnu.test.bookshelf")));
    assertEquals(1, Native.counters()[3]);
    Tarnu.open("bookshelf", "{}");
    List<Item> fiction = Tarnu.list("/fiction").all();
    assertEquals(3, fiction.size());
    assertEquals(Optional.of("Dune"), fiction.get(0).title());
    // The plugin calls tarnu_backend_error without linking the library: the VM loaded libtarnu.so
    // with RTLD_LOCAL, and the plugin still found it.
    TarnuException missing = assertThrows(TarnuException.class, () -> Tarnu.get("/no/such/book"));
    assertEquals(Status.NOT_FOUND, missing.status());
    assertEquals("bookshelf: stat '/no/such/book': no book or shelf there", missing.getMessage());
    assertTrue(Tarnu.conformance("bookshelf", "{}", "/").allHeld());
    Tarnu.reset();
    assertEquals(0, Native.counters()[3], "reset unloads the plugin");
  }

  @Test
  void shippedDirPluginBrowsesAFolder() throws IOException {
    String plugin = file("tarnu.test.dir_plugin");
    // A folder whose name needs escaping in JSON: the configuration is built from a map.
    Path root = Files.createTempDirectory("tarnu-java-dir \" \\ ");
    try {
      Files.write(root.resolve("b.txt"), "hello".getBytes(StandardCharsets.UTF_8));
      Files.createDirectory(root.resolve("a folder"));
      Files.write(root.resolve("a folder").resolve("\u00e9t\u00e9.txt"), new byte[3]);
      assertEquals("dir", Tarnu.registerPlugin(plugin));
      String config = Tarnu.configJson(Collections.singletonMap("root", root.toString()));
      Tarnu.open("dir", config);
      List<Item> top = Tarnu.list("/").all();
      assertEquals(2, top.size(), top.toString());
      assertEquals("/a folder", top.get(0).path());
      assertTrue(top.get(0).folder());
      assertEquals(OptionalLong.of(5), top.get(1).size());
      assertEquals("\u00e9t\u00e9.txt", Tarnu.list("/a folder").items().get(0).name());
      assertTrue(Tarnu.locator("/b.txt").startsWith("file://"));
      Report r = Tarnu.conformance("dir", config, "/");
      assertTrue(r.allHeld(), r.toString());
    } finally {
      Tarnu.reset();
      try (Stream<Path> all = Files.walk(root)) {
        all.sorted(Comparator.reverseOrder()).forEach(p -> p.toFile().delete());
      }
    }
  }

  @Test
  void unloadableFilesAreRefused() {
    TarnuException e = assertThrows(TarnuException.class, () -> Tarnu.registerPlugin("/nonexistent/x.so"));
    assertEquals(Status.NOT_FOUND, e.status());
    assertEquals("register_plugin '/nonexistent/x.so': no such file", e.getMessage());
    e = assertThrows(TarnuException.class, () -> Tarnu.registerPlugin("no-such-plugin"));
    assertEquals(Status.NOT_FOUND, e.status());
    assertTrue(e.getMessage().startsWith("register_plugin 'no-such-plugin': no tarnu-no-such-plugin.so in "),
        e.getMessage());
    // A shared object without the entry point: the binding's own library.
    String jni = file("tarnu.jni");
    e = assertThrows(TarnuException.class, () -> Tarnu.registerPlugin(jni));
    assertEquals(Status.TRANSPORT, e.status());
    assertTrue(e.getMessage().endsWith("no function tarnu_plugin_backend() (not exported: mark its definition"
        + " TARNU_PLUGIN_EXPORT when building with -fvisibility=hidden)"), e.getMessage());
    assertEquals(0, Native.counters()[3]);
  }

  @Test
  void shippedPluginsAreFoundByName() {
    file("tarnu.test.dir_plugin");
    String[] shipped = {"dir", "archive", "webdav", "sftp", "smb", "ftp", "upnp"};
    for (String name : shipped) assertEquals(name, Tarnu.registerPlugin(name));
    assertEquals(shipped.length, Native.counters()[3]);
  }
}
