// SPDX-License-Identifier: MIT
package tarnu;

import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

/** A well-behaved Java backend over an in-memory tree: the fixture the tests start from. */
class MemoryBackend implements Backend {
  private final String id;
  private final int caps;
  private final Map<String, List<Item>> folders = new HashMap<>();
  private final Map<String, Item> items = new HashMap<>();
  int opens;
  int closes;
  int lists;

  MemoryBackend(String id, int caps) {
    this.id = id;
    this.caps = caps;
    folders.put("/", new ArrayList<>());
    items.put("/", Item.builder("/").name("").folder(true).build());
  }

  MemoryBackend(String id) {
    this(id, CAP_STAT);
  }

  /** Adds item under its parent folder, which must have been added before. */
  MemoryBackend add(Item item) {
    String path = item.path();
    int slash = path.lastIndexOf('/');
    String parent = slash <= 0 ? "/" : path.substring(0, slash);
    folders.get(parent).add(item);
    items.put(path, item);
    if (item.folder()) folders.put(path, new ArrayList<>());
    return this;
  }

  /** A root of n files /f0000.. of size i, a folder /sub with two files. */
  static MemoryBackend sample(String id, int n) {
    MemoryBackend b = new MemoryBackend(id);
    for (int i = 0; i < n; ++i) b.add(Item.file(String.format("/f%04d", i), i));
    b.add(Item.folder("/sub")).add(Item.file("/sub/a.txt", 1)).add(Item.file("/sub/b.txt", 2));
    return b;
  }

  @Override
  public String id() {
    return id;
  }

  @Override
  public int caps() {
    return caps;
  }

  @Override
  public void open(String configJson) {
    ++opens;
  }

  @Override
  public Page list(String path, String cursor, int capacity, Cancel cancel) {
    ++lists;
    if (cancel.isSet()) throw new TarnuException(Status.CANCELLED, "list '" + path + "': cancelled");
    String key = path.isEmpty() ? "/" : path;
    List<Item> kids = folders.get(key);
    if (kids == null) {
      throw items.containsKey(key)
          ? new TarnuException(Status.INVALID_ARG, "list '" + path + "': not a folder")
          : new TarnuException(Status.NOT_FOUND, "list '" + path + "': no such folder");
    }
    int from = cursor == null ? 0 : Integer.parseInt(cursor);
    int to = Math.min(kids.size(), from + capacity);
    return new Page(kids.subList(from, to), to < kids.size(), Integer.toString(to));
  }

  @Override
  public Item stat(String path) {
    Item it = items.get(path.isEmpty() ? "/" : path);
    if (it == null) throw new TarnuException(Status.NOT_FOUND, "stat '" + path + "': not found");
    return it;
  }

  @Override
  public String locator(String path) {
    if (!items.containsKey(path)) {
      throw new TarnuException(Status.NOT_FOUND, "locator '" + path + "': not found");
    }
    return "mem://" + id + path;
  }

  @Override
  public void close() {
    ++closes;
  }
}
