// SPDX-License-Identifier: MIT
package tarnu;

import java.util.Arrays;
import java.util.Collections;
import java.util.List;

/** One page a Java backend returns from {@link Backend#list}. */
public final class Page {
  // The entries as the native bridge reads them; items() is a view of it.
  private final Item[] array;
  private final boolean more;
  private final String nextCursor;

  /**
   * items: the page's entries (at most the capacity asked for); more: entries follow this page;
   * nextCursor: with more, the non-empty text that comes back as the cursor of the next page.
   */
  public Page(List<Item> items, boolean more, String nextCursor) {
    this.array = items.toArray(new Item[0]);
    this.more = more;
    this.nextCursor = nextCursor;
  }

  /** The last page of a listing. */
  public static Page last(List<Item> items) {
    return new Page(items, false, null);
  }

  public List<Item> items() {
    return Collections.unmodifiableList(Arrays.asList(array));
  }

  public boolean more() {
    return more;
  }

  public String nextCursor() {
    return nextCursor;
  }
}
