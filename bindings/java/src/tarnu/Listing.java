// SPDX-License-Identifier: MIT
package tarnu;

import java.util.AbstractList;
import java.util.Arrays;
import java.util.List;
import java.util.Optional;
import java.util.RandomAccess;

/**
 * A listing of one folder: the entries of the pages fetched so far, copied out of the library.
 * {@link #next} and {@link #all} fetch further pages while this is still the library's listing
 * (no later list, decode, open, close, reset or conformance run replaced it); the items stay
 * valid either way.
 */
public final class Listing {
  private final String path;
  private final long generation;
  // Entries only ever get appended: a view of the first n of an array stays a fixed snapshot,
  // because growing copies into a new array.
  private Item[] items = new Item[0];
  private int count;
  private boolean more;
  private int rejected;
  private String notice;
  private final boolean listed;  // by a backend, not decoded

  Listing(String path, long generation, boolean listed) {
    this.path = path;
    this.generation = generation;
    this.listed = listed;
    take();
  }

  /** The folder listed; "" for a decoded document. */
  public String path() {
    return path;
  }

  /** The entries taken so far, in the backend's order; a copy that later pages do not change. */
  public List<Item> items() {
    synchronized (Tarnu.LOCK) {
      return new Snapshot(items, count);
    }
  }

  /** True when the backend said more entries follow the last page. */
  public boolean more() {
    synchronized (Tarnu.LOCK) {
      return more;
    }
  }

  /**
   * Fetches one more page. Returns true when more entries follow it, false when it was the last
   * page or nothing remained. A failed page throws and leaves the listing as it was, so the same
   * page can be asked for again.
   */
  public boolean next() {
    synchronized (Tarnu.LOCK) {
      if (!more) return false;
      if (generation != Tarnu.generation) {
        throw new TarnuException(Status.INVALID_ARG,
            "listing of '" + path + "' was replaced by a later call");
      }
      Native.listNext();
      take();
      return more;
    }
  }

  /** Fetches every remaining page and returns all the entries. */
  public List<Item> all() {
    synchronized (Tarnu.LOCK) {
      while (next()) {}
      return items();
    }
  }

  /** The number of entries the library dropped as invalid since the listing started. */
  public int rejected() {
    synchronized (Tarnu.LOCK) {
      return rejected;
    }
  }

  /**
   * The last notice of the listing, such as the reason of a rejected entry or what the backend
   * skipped.
   */
  public Optional<String> notice() {
    synchronized (Tarnu.LOCK) {
      return Optional.ofNullable(notice);
    }
  }

  // Copies what the library's listing holds beyond the entries already taken.
  private void take() {
    Item[] page = Native.items(count);
    if (count + page.length > items.length) {
      items = Arrays.copyOf(items, Math.max(count + page.length, 2 * items.length));
    }
    System.arraycopy(page, 0, items, count, page.length);
    count += page.length;
    more = Native.more();
    rejected = Native.rejected();
    // A listing clears the slot before its first page, so a notice there is its own: a
    // rejection's or the backend's. A decode leaves the slot alone, so without a rejection it
    // may still hold an earlier call's text.
    if (listed || rejected > 0) {
      String n = Native.notice();
      if (n != null) notice = n;
    }
  }

  private static final class Snapshot extends AbstractList<Item> implements RandomAccess {
    private final Item[] items;
    private final int count;

    Snapshot(Item[] items, int count) {
      this.items = items;
      this.count = count;
    }

    @Override
    public Item get(int i) {
      if (i < 0 || i >= count) throw new IndexOutOfBoundsException("index " + i + " of " + count);
      return items[i];
    }

    @Override
    public int size() {
      return count;
    }
  }
}
