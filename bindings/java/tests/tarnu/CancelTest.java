package tarnu;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;

/** cancel() from another thread while a listing holds the lock. */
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
      // Another library call waits for the lock; cancel does not.
      Future<String> blocked = pool.submit(() -> Tarnu.version() + Tarnu.resultJson());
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
}
