// SPDX-License-Identifier: MIT
package tarnu;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/**
 * Long runs leave nothing behind: the binding's native memory, its global references and the C
 * heap as a whole are where they were.
 */
class FlatTest {
  // Counters of Native.counters().
  static final int BRIDGES = 0, GLOBAL_REFS = 1, BYTES = 2, HEAP = 4;
  // What the C heap may move by while the VM itself works: 256 kB, or 10 bytes a call over longer
  // runs, where a busy machine moves the VM's own native memory by some 400 kB. A leak of one
  // block a call (at least 32 bytes each) stays well above either. The test runs on the client
  // compiler, whose memory settles at once (the server compiler's arenas swing by tens of
  // megabytes).
  static final long HEAP_SLACK = 256 * 1024, HEAP_SLACK_PER_CALL = 10;

  @BeforeEach
  void fresh() {
    Tarnu.reset();
  }

  static void assertHeapFlat(long before, String what, long calls) {
    long after = Native.counters()[HEAP];
    if (before < 0) return;  // no heap figure on this C library
    long slack = Math.max(HEAP_SLACK, calls * HEAP_SLACK_PER_CALL);
    System.out.println(what + ": C heap in use " + before + " -> " + after + " bytes");
    assertTrue(after - before < slack, what + ": C heap grew by " + (after - before) + " bytes");
  }

  @Test
  void hundredThousandListCallsStayFlat() {
    Tarnu.fakeLoadTree(HostTest.TREE);
    Tarnu.fakeRegister();
    Tarnu.open("fake", "{}");
    for (int i = 0; i < 20_000; ++i) Tarnu.list("/Films").all();  // the VM settles first
    long[] before = Native.counters();
    for (int i = 0; i < 100_000; ++i) {
      Listing l = Tarnu.list((i & 1) == 0 ? "/Films" : "/");
      assertEquals((i & 1) == 0 ? 2 : 4, l.items().size());
    }
    long[] after = Native.counters();
    assertEquals(before[BYTES], after[BYTES]);
    assertEquals(before[GLOBAL_REFS], after[GLOBAL_REFS]);
    assertHeapFlat(before[HEAP], "100,000 list calls", 100_000);
  }

  @Test
  void tenThousandJavaBackendPagesStayFlat() {
    MemoryBackend b = new MemoryBackend("many");
    for (int i = 0; i < 10_000; ++i) {
      b.add(Item.builder(String.format("/file-%05d.bin", i)).size(i).mtimeMs(i).build());
    }
    Tarnu.register(b);
    Tarnu.open("many", "{}");
    Tarnu.setPageSize(1);
    assertEquals(10_000, Tarnu.list("/").all().size());  // the VM settles first
    long heap = Native.counters()[HEAP];
    long[] before = Native.counters();
    int lists = b.lists;
    Listing l = Tarnu.list("/");
    assertEquals(10_000, l.all().size());
    assertEquals(10_000, b.lists - lists, "one backend call per page");
    long[] after = Native.counters();
    assertEquals(before[GLOBAL_REFS], after[GLOBAL_REFS]);
    assertTrue(after[BYTES] <= 64 * 1024, "only the last page's texts are held: " + after[BYTES]);
    assertHeapFlat(heap, "10,000 Java backend pages", 10_000);
  }

  @Test
  void globalReferencesGoWithTheirBackends() {
    long[] start = Native.counters();
    assertEquals(0, start[BRIDGES]);
    assertEquals(0, start[GLOBAL_REFS]);
    for (int i = 0; i < 60; ++i) Tarnu.register(MemoryBackend.sample("b" + i, 3));
    // A refused registration keeps nothing: a duplicate id, then a full registry.
    TarnuException dup = org.junit.jupiter.api.Assertions.assertThrows(TarnuException.class,
        () -> Tarnu.register(new MemoryBackend("b0")));
    assertEquals(Status.INVALID_ARG, dup.status());
    for (int i = 60; i < 64; ++i) Tarnu.register(new MemoryBackend("b" + i));
    TarnuException full = org.junit.jupiter.api.Assertions.assertThrows(TarnuException.class,
        () -> Tarnu.register(new MemoryBackend("one-too-many")));
    assertEquals(Status.OOM, full.status());
    assertEquals(64, Native.counters()[BRIDGES]);
    assertEquals(128, Native.counters()[GLOBAL_REFS]);
    Tarnu.open("b7", "{}");
    assertEquals(3 + 1, Tarnu.list("/").all().size());
    Tarnu.reset();
    long[] end = Native.counters();
    assertEquals(0, end[BRIDGES]);
    assertEquals(0, end[GLOBAL_REFS]);
    assertEquals(0, end[BYTES]);

    // The fake registered in place of a Java backend named "fake" lets that one go.
    MemoryBackend fake = new MemoryBackend("fake");
    Tarnu.register(fake);
    Tarnu.open("fake", "{}");
    Tarnu.fakeRegister();
    assertEquals(1, fake.closes);
    assertEquals(0, Native.counters()[GLOBAL_REFS]);
    assertEquals(0, Native.counters()[BYTES]);
  }
}
