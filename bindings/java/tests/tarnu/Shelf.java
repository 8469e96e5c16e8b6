// SPDX-License-Identifier: MIT
package tarnu;

import java.util.Arrays;
import java.util.List;

/** The README's example backend, kept here so that it compiles and passes conformance. */
final class Shelf implements Backend {
  private final List<Item> books = Arrays.asList(
      Item.builder("/dune.epub").size(1843200).title("Dune").year(1965).build(),
      Item.builder("/emma.epub").size(716800).title("Emma").year(1815).build(),
      Item.folder("/unsorted"));

  public String id() { return "shelf"; }
  public int caps() { return CAP_STAT | CAP_KNOWN_META; }
  public void open(String configJson) {}
  public void close() {}

  public Page list(String path, String cursor, int capacity, Cancel cancel) {
    if (cancel.isSet()) throw new TarnuException(Status.CANCELLED, "list '" + path + "': cancelled");
    if (path.equals("/unsorted")) return new Page(Arrays.<Item>asList(), false, null);
    if (!path.equals("/") && !path.isEmpty()) {
      throw new TarnuException(Status.NOT_FOUND, "list '" + path + "': no such folder");
    }
    int from = cursor == null ? 0 : Integer.parseInt(cursor);   // the cursor: the next index
    int to = Math.min(books.size(), from + capacity);
    return new Page(books.subList(from, to), to < books.size(), Integer.toString(to));
  }

  public Item stat(String path) {
    if (path.equals("/") || path.isEmpty()) return Item.builder("/").name("").folder(true).build();
    for (Item b : books) if (b.path().equals(path)) return b;
    throw new TarnuException(Status.NOT_FOUND, "stat '" + path + "': not found");
  }

  public String locator(String path) {
    return "shelf:" + stat(path).path();
  }
}
