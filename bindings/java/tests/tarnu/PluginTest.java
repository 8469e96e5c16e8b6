package tarnu;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.util.List;
import java.util.Optional;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/** Backends in shared objects through registerPlugin. */
class PluginTest {
  @BeforeEach
  void fresh() {
    Tarnu.reset();
  }

  private static String file(String property) {
    String f = System.getProperty(property, "");
    assumeTrue(!f.isEmpty(), property + " not set: the plugin was not built");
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
    assertTrue(Tarnu.conformance("bookshelf", "{}", "/").allHeld());
    Tarnu.reset();
    assertEquals(0, Native.counters()[3], "reset unloads the plugin");
  }

  @Test
  void unloadableFilesAreRefused() {
    TarnuException e = assertThrows(TarnuException.class, () -> Tarnu.registerPlugin("/nonexistent/x.so"));
    assertEquals(Status.INVALID_ARG, e.status());
    assertTrue(e.getMessage().startsWith("registerPlugin '/nonexistent/x.so': cannot load"), e.getMessage());
    // A shared object without the entry point: the binding's own library.
    String jni = file("tarnu.jni");
    e = assertThrows(TarnuException.class, () -> Tarnu.registerPlugin(jni));
    assertTrue(e.getMessage().endsWith("no function tarnu_plugin_backend()"), e.getMessage());
    assertEquals(0, Native.counters()[3]);
  }
}
