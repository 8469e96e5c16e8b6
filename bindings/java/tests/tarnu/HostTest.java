// SPDX-License-Identifier: MIT
package tarnu;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.List;
import java.util.Optional;
import java.util.OptionalInt;
import java.util.OptionalLong;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;

/** A Java host on the library's fake backend. */
class HostTest {
  static final String TREE = "{\"name\":\"\",\"children\":["
      + "{\"name\":\"Films\",\"mtime_ms\":1700000000000,\"children\":["
      + "{\"name\":\"Alien (1979).mkv\",\"size\":1468006400,\"mtime_ms\":1700000100000,"
      + "\"title\":\"Alien\",\"year\":1979,\"id\":\"film-1\"},"
      + "{\"name\":\"\u00c6gir \u2013 \ud83c\udfb5.ogg\",\"size\":7}]},"
      + "{\"name\":\"Empty\",\"children\":[]},"
      + "{\"name\":\"README.txt\",\"size\":812}],"
      + "\"generate\":[{\"path\":\"/Gen\",\"count\":300,\"size\":4096}]}";

  @BeforeEach
  void fresh() {
    Tarnu.reset();
    Tarnu.fakeLoadTree(TREE);
    Tarnu.fakeRegister();
  }

  @Test
  void listsPageByPageAndAsJson() {
    Tarnu.open("fake", "{}");
    Tarnu.setPageSize(100);
    Listing l = Tarnu.list("/Gen");
    List<Item> first = l.items();
    assertEquals(100, first.size());
    assertTrue(l.more());
    List<Integer> sizes = new ArrayList<>();
    while (l.next()) sizes.add(l.items().size());
    sizes.add(l.items().size());
    assertEquals(java.util.Arrays.asList(200, 300), sizes);
    assertFalse(l.more());
    assertFalse(l.next());
    assertEquals(100, first.size(), "an earlier items() is a snapshot");
    assertEquals(300, l.items().size());
    Item g0 = l.items().get(0);
    assertTrue(g0.path().startsWith("/Gen/"), g0.path());
    assertEquals(OptionalLong.of(4096), g0.size());

    // Every field present, absent fields empty, texts beyond the BMP intact.
    List<Item> films = Tarnu.list("/Films").all();
    assertEquals(2, films.size());
    Item alien = films.get(0);
    assertEquals("Alien (1979).mkv", alien.name());
    assertEquals("/Films/Alien (1979).mkv", alien.path());
    assertFalse(alien.folder());
    assertEquals(OptionalLong.of(1468006400L), alien.size());
    assertEquals(OptionalLong.of(1700000100000L), alien.mtimeMs());
    assertEquals(Optional.of("Alien"), alien.title());
    assertEquals(OptionalInt.of(1979), alien.year());
    assertEquals(Optional.of("film-1"), alien.id());
    assertEquals("\u00c6gir \u2013 \ud83c\udfb5.ogg", films.get(1).name());
    assertEquals(Optional.empty(), films.get(1).title());
    assertEquals(OptionalInt.empty(), films.get(1).year());
    assertEquals(OptionalLong.empty(), films.get(1).mtimeMs());

    String json = Tarnu.resultJson();
    assertTrue(json.startsWith("{\"backend\":\"fake\",\"path\":\"/Films\",\"count\":2"), json);
    assertTrue(json.contains("\"title\":\"Alien\""), json);

    Item root = Tarnu.get("/Films");
    assertTrue(root.folder());
    assertEquals(OptionalLong.of(1700000000000L), root.mtimeMs());
    assertEquals("fake:///README.txt", Tarnu.locator("/README.txt"));
    assertEquals("/Films/x", Tarnu.join("/Films/", "x"));
    assertTrue(Tarnu.version().matches("\\d+\\.\\d+\\.\\d+"), Tarnu.version());
  }

  @Test
  void aReplacedListingKeepsItsItemsButFetchesNoMore() {
    Tarnu.open("fake", "{}");
    Tarnu.setPageSize(10);
    Listing gen = Tarnu.list("/Gen");
    Listing films = Tarnu.list("/Films");
    TarnuException e = assertThrows(TarnuException.class, gen::next);
    assertEquals(Status.INVALID_ARG, e.status());
    assertEquals(10, gen.items().size());
    assertEquals(2, films.items().size());
  }

  @Test
  void decodeRoundTrip() {
    Tarnu.open("fake", "{}");
    List<Item> films = Tarnu.list("/Films").all();
    String json = Tarnu.resultJson();
    Tarnu.close();
    Listing back = Tarnu.decode(json);
    assertEquals(films, back.items());
    assertEquals(films, Tarnu.decode(Tarnu.resultJson()).items());

    Listing partly = Tarnu.decode("[{\"name\":\"a\",\"path\":\"/a\",\"folder\":false},"
        + "{\"name\":\"b/c\",\"path\":\"/b\",\"folder\":false}]");
    assertEquals(1, partly.items().size());
    assertEquals(1, partly.rejected());
    assertTrue(partly.notice().orElse("").startsWith("rejected entry: "), partly.notice().toString());

    TarnuException e = assertThrows(TarnuException.class, () -> Tarnu.decode("{nope"));
    assertEquals(Status.INVALID_ARG, e.status());
    assertEquals("decode: not JSON", e.getMessage());
  }

  /** Every status the library itself answers, as a TarnuException with its message. */
  @Test
  void everyLibraryFailureIsItsTarnuException() {
    Object[][] cases = {
      {Status.NO_BACKEND, (Executable) () -> Tarnu.open("nope", "{}")},
      {Status.BAD_CONFIG, (Executable) () -> Tarnu.open("fake", "[1]")},
      {Status.NOT_OPEN, (Executable) () -> Tarnu.list("/")},
      {Status.INVALID_ARG, (Executable) () -> Tarnu.setPageSize(0)},
      {Status.INVALID_ARG, (Executable) () -> Tarnu.join("/", "a/b")},
      {Status.BAD_CONFIG, (Executable) () -> Tarnu.fakeLoadTree("{")},
      {Status.INVALID_ARG, (Executable) () -> Tarnu.register(null)},
      {Status.INVALID_ARG, (Executable) () -> Tarnu.register(new MemoryBackend("Bad Id"))},
    };
    for (Object[] c : cases) {
      TarnuException e = assertThrows(TarnuException.class, (Executable) c[1]);
      assertEquals(c[0], e.status(), e.getMessage());
      assertFalse(e.getMessage().isEmpty());
    }
    Tarnu.open("fake", "{}");
    TarnuException missing = assertThrows(TarnuException.class, () -> Tarnu.list("/Nope"));
    assertEquals(Status.NOT_FOUND, missing.status());
    assertEquals("list '/Nope': not_found", missing.getMessage());
    assertEquals(Status.INVALID_ARG, assertThrows(TarnuException.class, () -> Tarnu.list(null)).status());
    assertThrows(TarnuException.class, () -> Tarnu.get("/Nope"));
    assertThrows(TarnuException.class, () -> Tarnu.locator("/Nope"));
  }

  @Test
  void statusValuesAreTheLibrarysCodesAndNames() {
    for (Status st : Status.values()) {
      assertEquals(st.name().toLowerCase(java.util.Locale.ROOT), Native.statusName(st.code()), st.toString());
      assertEquals(st, Status.of(st.code()));
    }
    // No code of the library beyond the enum's last.
    assertEquals("unknown", Native.statusName(Status.values().length));
  }

  @Test
  void configurationsFromMapsEscapeWhatTheyHold() {
    java.util.Map<String, Object> inner = new java.util.LinkedHashMap<>();
    inner.put("escaped", "caf%E9");
    java.util.Map<String, Object> m = new java.util.LinkedHashMap<>();
    m.put("root", "/a \"b\" \\c\u00e9\ud83c\udfb5\n");
    m.put("port", 22);
    m.put("big", Long.MAX_VALUE);
    m.put("ok", true);
    m.put("none", null);
    m.put("file", inner);
    m.put("list", java.util.Arrays.asList("x", 1));
    assertEquals("{\"root\":\"/a \\\"b\\\" \\\\c\u00e9\ud83c\udfb5\\u000a\",\"port\":22,"
        + "\"big\":9223372036854775807,\"ok\":true,\"none\":null,\"file\":{\"escaped\":\"caf%E9\"},"
        + "\"list\":[\"x\",1]}", Tarnu.configJson(m));
    // The fake's open reads it like any configuration text.
    Tarnu.open("fake", Tarnu.configJson(java.util.Collections.singletonMap("page_size", 3)));
    assertEquals(3, Tarnu.list("/Gen").items().size());
    Object[][] refused = {{"x", 1.5}, {"x", "lone \ud83c surrogate"}, {"x", new Object()}};
    for (Object[] r : refused) {
      TarnuException e = assertThrows(TarnuException.class,
          () -> Tarnu.configJson(java.util.Collections.singletonMap((String) r[0], r[1])));
      assertEquals(Status.INVALID_ARG, e.status(), String.valueOf(r[1]));
      assertTrue(e.getMessage().startsWith("configuration key 'x': "), e.getMessage());
    }
  }
}
