// SPDX-License-Identifier: MIT
package tarnu;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.function.Supplier;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/** Backends written in Java, held to the contract as the library holds a C backend. */
class BackendTest {
  /** A backend whose root listing answers what page() gives; the rest as MemoryBackend. */
  static class Scripted extends MemoryBackend {
    final Supplier<Page> page;

    Scripted(Supplier<Page> page) {
      super("scripted");
      add(Item.file("/a", 1));
      this.page = page;
    }

    @Override
    public Page list(String path, String cursor, int capacity, Cancel cancel) {
      return path.equals("/") ? page.get() : super.list(path, cursor, capacity, cancel);
    }
  }

  @BeforeEach
  void fresh() {
    Tarnu.reset();
  }

  private static Page page(Item... items) {
    return Page.last(Arrays.asList(items));
  }

  @Test
  void aJavaBackendPassesConformance() {
    for (int caps : new int[] {Backend.CAP_STAT, 0}) {
      Tarnu.reset();
      MemoryBackend b = new MemoryBackend("mem", caps);
      for (int i = 0; i < 40; ++i) b.add(Item.builder(String.format("/f%02d.txt", i)).size(i).mtimeMs(1000L * i).build());
      b.add(Item.folder("/sub")).add(Item.file("/sub/x", 3));
      Tarnu.register(b);
      Report r = Tarnu.conformance("mem", "{}", "/");
      assertTrue(r.allHeld(), r.toString());
      assertEquals(r.checks().size(), r.passed());
      assertEquals("mem", r.backend());
      assertTrue(r.checks().stream().anyMatch(c -> c.name().equals("cancel.backend_polls_flag")));
      assertTrue(r.checks().stream().allMatch(Report.Check::passed));
      assertTrue(r.json().contains("\"failed\":0"), r.json());
      assertEquals(b.opens, b.closes, "every open closed once");
    }
    Tarnu.reset();
    Tarnu.register(new Shelf());
    Report r = Tarnu.conformance("shelf", null, null);
    assertTrue(r.allHeld(), r.toString());

    // A broken one fails, and the report says where and why.
    Tarnu.register(new Scripted(() -> { throw new IllegalStateException("boom"); }));
    r = Tarnu.conformance("scripted", "{}", "/");
    assertTrue(r.failed() > 0, r.toString());
    Report.Check root = r.checks().stream().filter(c -> c.name().equals("root.list_ok")).findFirst().get();
    assertFalse(root.passed());
    assertTrue(root.detail().contains("java.lang.IllegalStateException: boom"), root.detail());
  }

  @Test
  void brokenJavaBackendsAreCaughtAsTheLibraryCatchesAnyBackend() {
    // {page, status of the listing (null: it succeeds), rejected entries, message or notice start}
    Object[][] cases = {
      {(Supplier<Page>) () -> { throw new IllegalStateException("boom"); },
        Status.TRANSPORT, 0, "list '/': java.lang.IllegalStateException: boom"},
      {(Supplier<Page>) () -> { throw new OutOfMemoryError("no room"); },
        Status.OOM, 0, "list '/': java.lang.OutOfMemoryError: no room"},
      {(Supplier<Page>) () -> { throw new TarnuException(Status.OK, "fine?"); },
        Status.TRANSPORT, 0, "list '/': tarnu.TarnuException: fine? (status ok is no failure)"},
      {(Supplier<Page>) () -> null, Status.TRANSPORT, 0, "list '/': the Java backend returned no page"},
      {(Supplier<Page>) () -> new Page(null, false, null), Status.TRANSPORT, 0, "list '/': java.lang.NullPointerException"},
      {(Supplier<Page>) () -> page(Item.file("/1", 1), Item.file("/2", 1), Item.file("/3", 1), Item.file("/4", 1), Item.file("/5", 1)),
        Status.TRANSPORT, 0, "backend returned 5 entries for cap 4"},
      {(Supplier<Page>) () -> new Page(Collections.singletonList(Item.file("/1", 1)), true, null),
        Status.TRANSPORT, 0, ""},
      {(Supplier<Page>) () -> page(Item.builder("/a").name("a/b").build(), Item.file("/ok", 1)),
        null, 1, "rejected entry: "},
      {(Supplier<Page>) () -> page(Item.builder("/a").name(null).build(), Item.file("/ok", 1)), null, 1, "rejected entry: "},
      {(Supplier<Page>) () -> page(Item.builder(null).name("a").build(), Item.file("/ok", 1)), null, 1, "rejected entry: "},
      {(Supplier<Page>) () -> page(Item.builder("/a").id(null).build(), Item.file("/ok", 1)), null, 1, "rejected entry: "},
      {(Supplier<Page>) () -> page(null, Item.file("/ok", 1)), null, 1, "rejected entry: "},
      {(Supplier<Page>) () -> page(Item.file("/a\ud800", 1), Item.file("/a\u0000b", 1), Item.file("/ok", 1)), null, 2, "rejected entry: "},
      {(Supplier<Page>) () -> page(Item.builder("/y").year(1799).build(), Item.builder("/s").size(-1).build(), Item.file("/ok", 1)),
        null, 2, "rejected entry: "},
    };
    for (Object[] c : cases) {
      Tarnu.reset();
      @SuppressWarnings("unchecked")
      Supplier<Page> p = (Supplier<Page>) c[0];
      Tarnu.register(new Scripted(p) {
        @Override
        public int caps() {
          return CAP_STAT | CAP_STABLE_ID;
        }
      });
      Tarnu.open("scripted", null);
      Tarnu.setPageSize(4);
      String expect = (String) c[3];
      if (c[1] != null) {
        TarnuException e = assertThrows(TarnuException.class, () -> Tarnu.list("/"), expect);
        assertEquals(c[1], e.status(), e.getMessage());
        assertTrue(e.getMessage().contains(expect), e.getMessage());
      } else {
        Listing l = Tarnu.list("/");
        assertEquals(c[2], l.rejected(), expect);
        assertEquals(Collections.singletonList("/ok"), paths(l.items()));
        assertTrue(l.notice().orElse("").startsWith(expect), l.notice().toString());
      }
      // The backend stays usable after every fault.
      assertEquals("/a", Tarnu.get("/a").path());
    }
  }

  @Test
  void aBackendsOwnStatusAndMessageReachTheHost() {
    for (Status s : Status.values()) {
      if (s == Status.OK) continue;
      Tarnu.reset();
      Tarnu.register(new Scripted(() -> { throw new TarnuException(s, "list '/': mine, " + s); }) {
        @Override
        public Item stat(String path) {
          throw new TarnuException(s, "stat '" + path + "': mine, " + s);
        }
      });
      Tarnu.open("scripted", "{}");
      TarnuException e = assertThrows(TarnuException.class, () -> Tarnu.get("/a"));
      assertEquals(s, e.status());
      assertEquals("stat '/a': mine, " + s, e.getMessage());
      e = assertThrows(TarnuException.class, () -> Tarnu.list("/"));
      assertEquals(s, e.status());
      // (A cancelled page gets the library's own text.)
      if (s != Status.CANCELLED) assertEquals("list '/': mine, " + s, e.getMessage());
    }
    // Every other operation the same way.
    Tarnu.reset();
    MemoryBackend b = new MemoryBackend("ops") {
      @Override
      public void open(String config) {
        if (config.contains("refuse")) throw new TarnuException(Status.ACCESS, "open: refused");
      }

      @Override
      public Item stat(String path) {
        throw new TarnuException(Status.ACCESS, "stat '" + path + "': refused");
      }

      @Override
      public String locator(String path) {
        if (path.equals("/null")) return null;
        if (path.equals("/long")) return "x://" + new String(new char[9000]).replace('\0', 'y');
        throw new IllegalArgumentException("no locator for " + path);
      }
    };
    Tarnu.register(b);
    TarnuException e = assertThrows(TarnuException.class, () -> Tarnu.open("ops", "{\"refuse\":1}"));
    assertEquals(Status.ACCESS, e.status());
    assertEquals("open: refused", e.getMessage());
    Tarnu.open("ops", "{}");
    e = assertThrows(TarnuException.class, () -> Tarnu.get("/q"));
    assertEquals("stat '/q': refused", e.getMessage());
    e = assertThrows(TarnuException.class, () -> Tarnu.locator("/q"));
    assertEquals(Status.TRANSPORT, e.status());
    assertEquals("locator '/q': java.lang.IllegalArgumentException: no locator for /q", e.getMessage());
    e = assertThrows(TarnuException.class, () -> Tarnu.locator("/null"));
    assertEquals(Status.TRANSPORT, e.status());
    e = assertThrows(TarnuException.class, () -> Tarnu.locator("/long"));
    assertEquals(Status.INVALID_ARG, e.status());
    assertTrue(e.getMessage().contains("does not fit"), e.getMessage());
  }

  @Test
  void aBackendCannotCallBackIntoTheLibrary() {
    Tarnu.register(new Scripted(() -> {
      Tarnu.cancel();  // the one call allowed inside
      Tarnu.reset();
      return page(Item.file("/ok", 1));
    }));
    Tarnu.open("scripted", "{}");
    TarnuException e = assertThrows(TarnuException.class, () -> Tarnu.list("/"));
    assertEquals(Status.INVALID_ARG, e.status());
    assertEquals("Tarnu.reset called from inside a backend operation", e.getMessage());
    assertEquals("/a", Tarnu.get("/a").path(), "the backend is still registered and open");
  }

  private static List<String> paths(List<Item> items) {
    return Arrays.asList(items.stream().map(Item::path).toArray(String[]::new));
  }
}
