// SPDX-License-Identifier: MIT
package tarnu;

import java.util.Objects;
import java.util.Optional;
import java.util.OptionalInt;
import java.util.OptionalLong;

/**
 * One entry, folder or file. Immutable. The library's items (from {@link Listing} and {@link
 * Tarnu#get}) are copies that stay valid after any later call; a backend builds its own with
 * {@link #file}, {@link #folder} or {@link #builder}. Optional fields that are absent are empty,
 * never sentinel numbers.
 */
public final class Item {
  // Presence bits of the optional fields, as the library numbers them.
  static final int F_SIZE = 0x01;
  static final int F_MTIME = 0x02;
  static final int F_TITLE = 0x04;
  static final int F_YEAR = 0x08;
  static final int F_ID = 0x10;
  static final int F_LOCATOR = 0x20;

  // The native layer reads and writes these fields directly: keep names and types in step
  // with jni/convert.cpp.
  private final String name;
  private final String path;
  private final boolean folder;
  private final int fields;
  private final long size;
  private final long mtimeMs;
  private final String title;
  private final int year;
  private final String id;
  private final String locator;

  // Made by the native layer from a library record, and by the builder.
  Item(String name, String path, boolean folder, int fields, long size, long mtimeMs,
      String title, int year, String id, String locator) {
    this.name = name;
    this.path = path;
    this.folder = folder;
    this.fields = fields;
    this.size = size;
    this.mtimeMs = mtimeMs;
    this.title = title;
    this.year = year;
    this.id = id;
    this.locator = locator;
  }

  /** A file at path of size bytes, named by the last segment of path. */
  public static Item file(String path, long size) {
    return builder(path).size(size).build();
  }

  /** A folder at path, named by the last segment of path. */
  public static Item folder(String path) {
    return builder(path).folder(true).build();
  }

  /** A builder of a file at path, named by the last segment of path. */
  public static Builder builder(String path) {
    return new Builder(path);
  }

  /** The entry's own name: one path segment ("" for a looked-up root). */
  public String name() {
    return name;
  }

  /** The entry's full path, as the backend spells it. */
  public String path() {
    return path;
  }

  /** True for a folder, false for a file. */
  public boolean folder() {
    return folder;
  }

  /** Size in bytes. */
  public OptionalLong size() {
    return (fields & F_SIZE) != 0 ? OptionalLong.of(size) : OptionalLong.empty();
  }

  /** Modification time in milliseconds since 1970 (UTC). */
  public OptionalLong mtimeMs() {
    return (fields & F_MTIME) != 0 ? OptionalLong.of(mtimeMs) : OptionalLong.empty();
  }

  public Optional<String> title() {
    return (fields & F_TITLE) != 0 ? Optional.ofNullable(title) : Optional.empty();
  }

  public OptionalInt year() {
    return (fields & F_YEAR) != 0 ? OptionalInt.of(year) : OptionalInt.empty();
  }

  /** The backend's own identifier of the entry. */
  public Optional<String> id() {
    return (fields & F_ID) != 0 ? Optional.ofNullable(id) : Optional.empty();
  }

  public Optional<String> locator() {
    return (fields & F_LOCATOR) != 0 ? Optional.ofNullable(locator) : Optional.empty();
  }

  @Override
  public boolean equals(Object o) {
    if (this == o) return true;
    if (!(o instanceof Item)) return false;
    Item t = (Item) o;
    return Objects.equals(name, t.name) && Objects.equals(path, t.path) && folder == t.folder
        && size().equals(t.size()) && mtimeMs().equals(t.mtimeMs()) && title().equals(t.title())
        && year().equals(t.year()) && id().equals(t.id()) && locator().equals(t.locator());
  }

  @Override
  public int hashCode() {
    return Objects.hash(name, path, folder, size(), mtimeMs(), title(), year(), id(), locator());
  }

  @Override
  public String toString() {
    StringBuilder b = new StringBuilder(folder ? "folder " : "file ").append(path);
    size().ifPresent(v -> b.append(" size=").append(v));
    mtimeMs().ifPresent(v -> b.append(" mtime_ms=").append(v));
    title().ifPresent(v -> b.append(" title=").append(v));
    year().ifPresent(v -> b.append(" year=").append(v));
    id().ifPresent(v -> b.append(" id=").append(v));
    locator().ifPresent(v -> b.append(" locator=").append(v));
    return b.toString();
  }

  /**
   * Builds an item for a backend to return. Nothing is checked here: the library checks every
   * item a backend returns and drops the ones that break its rules, as it does for any backend.
   */
  public static final class Builder {
    private String name;
    private final String path;
    private boolean folder;
    private int fields;
    private long size;
    private long mtimeMs;
    private String title;
    private int year;
    private String id;
    private String locator;

    Builder(String path) {
      this.path = path;
      this.name = lastSegment(path);
    }

    /** The entry's own name, when it is not the last segment of the path. */
    public Builder name(String name) {
      this.name = name;
      return this;
    }

    public Builder folder(boolean folder) {
      this.folder = folder;
      return this;
    }

    public Builder size(long bytes) {
      this.size = bytes;
      fields |= F_SIZE;
      return this;
    }

    public Builder mtimeMs(long ms) {
      this.mtimeMs = ms;
      fields |= F_MTIME;
      return this;
    }

    /** A title; the backend needs {@link Backend#CAP_KNOWN_META}. */
    public Builder title(String title) {
      this.title = title;
      fields |= F_TITLE;
      return this;
    }

    /** A year, 1800..9999; the backend needs {@link Backend#CAP_KNOWN_META}. */
    public Builder year(int year) {
      this.year = year;
      fields |= F_YEAR;
      return this;
    }

    /** The backend's own identifier; the backend needs {@link Backend#CAP_STABLE_ID}. */
    public Builder id(String id) {
      this.id = id;
      fields |= F_ID;
      return this;
    }

    public Builder locator(String locator) {
      this.locator = locator;
      fields |= F_LOCATOR;
      return this;
    }

    public Item build() {
      return new Item(name, path, folder, fields, size, mtimeMs, title, year, id, locator);
    }

    private static String lastSegment(String path) {
      if (path == null) return null;
      int end = path.length();
      while (end > 0 && path.charAt(end - 1) == '/') --end;
      return path.substring(path.lastIndexOf('/', end - 1) + 1, end);
    }
  }
}
