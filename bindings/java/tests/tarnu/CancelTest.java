// SPDX-License-Identifier: MIT
package tarnu;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/** Several threads: calls served one at a time, cancel() from another thread at any time. */
class CancelTest {
  @BeforeEach
  void fresh() {
    Tarnu.reset();
  }

  @Test
  void cancelFromASecondThreadEndsAHeldListing() throws Exception {
    CountDownLatch inside = new CountDownLatch(1);
    MemoryBackend b = new MemoryBackend("slow") {
      @Override
      public Page list(String path, String cursor, int capacity, Cancel cancel) {
        if (cursor == null || inside.getCount() == 0) return super.list(path, cursor, capacity, cancel);
        // The first second page waits for the flag, for ten seconds at most.
        inside.countDown();
        long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
        while (!cancel.isSet() && System.nanoTime() < end) Thread.yield();
        if (cancel.isSet()) throw new TarnuException(Status.CANCELLED, "list '" + path + "': cancelled");
        return super.list(path, cursor, capacity, cancel);
      }
    };
    for (int i = 0; i < 5; ++i) b.add(Item.file("/f" + i, i));
    Tarnu.register(b);
    Tarnu.open("slow", "{}");
    Tarnu.setPageSize(2);
    Listing l = Tarnu.list("/");

    ExecutorService pool = Executors.newFixedThreadPool(3);
    try {
      Future<Boolean> holder = pool.submit(l::next);
      assertTrue(inside.await(10, TimeUnit.SECONDS), "the listing reached the backend");
      // Another library call waits for the lock (still waiting a while later, while the listing
      // is held); cancel does not wait, and the held listing ends.
      Future<String> blocked = pool.submit(() -> Tarnu.version() + Tarnu.resultJson());
      Thread.sleep(300);
      assertFalse(blocked.isDone(), "a second call ran while the listing held the lock");
      Future<?> cancel = pool.submit(Tarnu::cancel);
      cancel.get(10, TimeUnit.SECONDS);
      java.util.concurrent.ExecutionException e =
          assertThrows(java.util.concurrent.ExecutionException.class, () -> holder.get(10, TimeUnit.SECONDS));
      TarnuException t = (TarnuException) e.getCause();
      assertEquals(Status.CANCELLED, t.status());
      blocked.get(10, TimeUnit.SECONDS);
    } finally {
      pool.shutdownNow();
    }
    // The failed page left the listing as it was; the flag stays raised until the next listing.
    assertEquals(2, l.items().size());
    assertTrue(l.more());
    assertEquals(Status.CANCELLED, assertThrows(TarnuException.class, l::next).status());
    assertEquals(5, Tarnu.list("/").all().size());
  }

  @Test
  void callsFromSeveralThreadsAreServedOneAtATime() throws Exception {
    Tarnu.register(MemoryBackend.sample("mem", 30));
    Tarnu.open("mem", "{}");
    Tarnu.setPageSize(7);
    final java.util.List<Item> expected = Tarnu.list("/").all();
    assertEquals(31, expected.size());
    ExecutorService pool = Executors.newFixedThreadPool(4);
    try {
      java.util.List<Future<?>> runs = new java.util.ArrayList<>();
      for (int t = 0; t < 4; ++t) {
        runs.add(pool.submit(() -> {
          for (int i = 0; i < 300; ++i) {
            assertEquals(expected, Tarnu.listAll("/").items());
            assertEquals("/sub/a.txt", Tarnu.get("/sub/a.txt").path());
            assertEquals("mem://mem/f0001", Tarnu.locator("/f0001"));
          }
          return null;
        }));
      }
      for (Future<?> f : runs) f.get(60, TimeUnit.SECONDS);
    } finally {
      pool.shutdownNow();
    }
  }

  // A backend whose open and stat wait (ten seconds at most) until the call they serve is
  // cancelled, as a backend waiting on a silent server does.
  static final class WaitingBackend extends MemoryBackend {
    final CountDownLatch inside = new CountDownLatch(1);
    volatile boolean waitInOpen = true;

    WaitingBackend() {
      super("waiting");
    }

    private void waitForCancel(String what) {
      inside.countDown();
      long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
      while (!Tarnu.cancelRequested() && System.nanoTime() < end) Thread.yield();
      if (Tarnu.cancelRequested()) throw new TarnuException(Status.CANCELLED, what + ": cancelled");
    }

    @Override
    public void open(String configJson) {
      if (waitInOpen) waitForCancel("open");
    }

    @Override
    public Item stat(String path) {
      waitForCancel("stat '" + path + "'");
      return super.stat(path);
    }
  }

  @Test
  void javaBackendsSeeACancelInsideOpenAndStat() throws Exception {
    ExecutorService pool = Executors.newFixedThreadPool(1);
    try {
      for (String op : new String[] {"open", "stat"}) {
        Tarnu.reset();
        WaitingBackend b = new WaitingBackend();
        b.add(Item.file("/f", 1));
        Tarnu.register(b);
        if (op.equals("stat")) {
          b.waitInOpen = false;
          Tarnu.open("waiting", "{}");
        }
        // No stale flag: the call clears it at its start.
        Tarnu.cancel();
        Future<?> call = pool.submit(() -> {
          if (op.equals("open")) Tarnu.open("waiting", "{}");
          else Tarnu.get("/f");
        });
        assertTrue(b.inside.await(10, TimeUnit.SECONDS), op + " reached the backend");
        Tarnu.cancel();
        java.util.concurrent.ExecutionException e =
            assertThrows(java.util.concurrent.ExecutionException.class, () -> call.get(10, TimeUnit.SECONDS));
        assertEquals(Status.CANCELLED, ((TarnuException) e.getCause()).status(), op);
        assertEquals(op.equals("open") ? "open: cancelled" : "stat '/f': cancelled", e.getCause().getMessage());
      }
    } finally {
      pool.shutdownNow();
    }
  }
}
