// SPDX-License-Identifier: MIT
#include "snapshot.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "fail.h"
#include "names.h"
#include "paths.h"

namespace {

// The order of a snapshot: by the bytes of the shown names, then by arrival
// (a total order, since seq is unique). A function object, so that std::sort
// inlines it: qsort's call through a pointer for every comparison and its
// byte-wise moves of whole entries show in folders of many thousands.
struct entry_before {
  bool operator()(const bk_entry &a, const bk_entry &b) const {
    const size_t n = a.name_len < b.name_len ? a.name_len : b.name_len;
    if (n >= 8) {
      // The first eight bytes as one big-endian number decide most pairs.
      uint64_t x, y;
      memcpy(&x, a.name, 8);
      memcpy(&y, b.name, 8);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
      x = __builtin_bswap64(x);
      y = __builtin_bswap64(y);
#endif
      if (x != y) return x < y;
    }
    if (const int c = memcmp(a.name, b.name, n)) return c < 0;
    if (a.name_len != b.name_len) return a.name_len < b.name_len;
    return a.seq < b.seq;
  }
};

// The first eight bytes of a name (fewer padded with zeros) as one
// big-endian number: a smaller key means an earlier name, and only equal
// keys need the whole comparison.
uint64_t key_of(const bk_entry &e) {
  uint64_t k = 0;
  memcpy(&k, e.name, e.name_len < 8 ? e.name_len : 8);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  k = __builtin_bswap64(k);
#endif
  return k;
}

// What the sort moves: sixteen bytes an entry rather than the entry.
struct sort_key {
  uint64_t key;
  const bk_entry *e;
};

bool parse_cursor(const char *text, uint64_t *generation, uint64_t *pos) {
  return bk_parse_u64(&text, generation) && *text++ == ':' && bk_parse_u64(&text, pos) && *text == '\0';
}

void drop_snapshot(bk_lister *l) {
  bk_snapshot_free(&l->snap);
  free(l->folder);
  l->folder = nullptr;
  l->generation = 0;
}

// Reads the folder at canon into a new snapshot. Takes canon.
int refill(bk_lister *l, char *canon, bk_read_folder read, void *ctx, const volatile int *cancel) {
  bk_snapshot fresh = {};
  fresh.backend = l->backend;
  fresh.folder = canon;
  fresh.limit = &l->limit;
  const int rc = read(ctx, canon, &fresh, cancel);
  if (rc != 0) {
    bk_snapshot_free(&fresh);
    free(canon);
    return rc;
  }
  bk_snapshot_sort(&fresh);
  drop_snapshot(l);
  l->snap = fresh;
  l->folder = canon;
  l->generation = ++l->last_generation;
  return 0;
}

int serve_page(bk_lister *l, size_t pos, tarnu_list_request *req) {
  const bk_snapshot &s = l->snap;
  const size_t left = s.n - pos;
  const size_t end = pos + (left < req->cap ? left : static_cast<size_t>(req->cap));
  for (size_t i = pos; i < end; ++i) {
    if (bk_fill_item(&req->items[i - pos], l->folder, &s.entries[i], &l->page) != 0)
      return bk_fail(TARNU_OOM, "%s: list '%s': out of memory", l->backend, l->folder);
  }
  req->count = end - pos;
  req->more = end < s.n;
  if (req->more) {
    snprintf(l->cursor, sizeof l->cursor, "%llu:%llu", static_cast<unsigned long long>(l->generation),
             static_cast<unsigned long long>(end));
    req->next_cursor = l->cursor;
  }
  return 0;
}

} // namespace

bool bk_parse_u64(const char **p, uint64_t *out) {
  uint64_t v = 0;
  const char *q = *p;
  for (; *q >= '0' && *q <= '9'; ++q) {
    const uint64_t digit = static_cast<uint64_t>(*q - '0');
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  if (q == *p) return false;
  *p = q;
  *out = v;
  return true;
}

int bk_snapshot_add(bk_snapshot *s, const char *raw, size_t len, int is_folder, uint32_t fields, int64_t size,
                    int64_t mtime_ms) {
  if (len == 0 || (len == 1 && raw[0] == '.') || (len == 2 && raw[0] == '.' && raw[1] == '.')) return 0;
  const char *backend = s->backend ? s->backend : "backend";
  const char *folder = s->folder ? s->folder : "";
  if (const int rc = bk_folder_count_one(&s->count, s->limit, len, backend, folder)) return rc;
  if (s->n == s->cap) {
    const size_t grown = s->cap ? s->cap * 2 : 64;
    bk_entry *more = static_cast<bk_entry *>(realloc(s->entries, grown * sizeof *more));
    if (!more) return bk_fail(TARNU_OOM, "%s: list '%s': out of memory", backend, folder);
    s->entries = more;
    s->cap = grown;
  }
  // Most names are shown as they are: checked once, then copied.
  const bool as_is = !bk_name_needs_escape(raw, len);
  const size_t shown = as_is ? len : bk_name_shown_len(raw, len);
  char *name = shown <= UINT32_MAX ? bk_texts_room(&s->names, shown) : nullptr;
  if (!name) return bk_fail(TARNU_OOM, "%s: list '%s': out of memory", backend, folder);
  if (as_is) {
    memcpy(name, raw, len);
  } else {
    bk_name_show(raw, len, name);
  }
  bk_entry &e = s->entries[s->n];
  e.name = name;
  e.name_len = static_cast<uint32_t>(shown);
  e.seq = static_cast<uint32_t>(s->n);
  e.is_folder = is_folder ? 1 : 0;
  e.fields = 0;
  e.size = -1;
  e.mtime_ms = -1;
  if ((fields & F_SIZE) && size >= 0) {
    e.fields |= F_SIZE;
    e.size = size;
  }
  if ((fields & F_MTIME) && mtime_ms >= 0) {
    e.fields |= F_MTIME;
    e.mtime_ms = mtime_ms;
  }
  ++s->n;
  return 0;
}

void bk_snapshot_sort(bk_snapshot *s) {
  if (s->n < 2) return;
  // The keys are sorted, then the entries laid out in their order; without
  // memory for that, the entries are sorted where they are.
  sort_key *keys = static_cast<sort_key *>(malloc(s->n * sizeof *keys));
  bk_entry *sorted = keys ? static_cast<bk_entry *>(malloc(s->n * sizeof *sorted)) : nullptr;
  if (sorted) {
    for (size_t i = 0; i < s->n; ++i) keys[i] = sort_key{key_of(s->entries[i]), &s->entries[i]};
    std::sort(keys, keys + s->n, [](const sort_key &a, const sort_key &b) {
      return a.key != b.key ? a.key < b.key : entry_before()(*a.e, *b.e);
    });
    for (size_t i = 0; i < s->n; ++i) sorted[i] = *keys[i].e;
    free(s->entries);
    s->entries = sorted;
    s->cap = s->n;
  } else {
    std::sort(s->entries, s->entries + s->n, entry_before());
  }
  free(keys);
  size_t w = 1;
  for (size_t i = 1; i < s->n; ++i) {
    const bk_entry &prev = s->entries[w - 1];
    const bk_entry &e = s->entries[i];
    if (e.name_len == prev.name_len && memcmp(e.name, prev.name, e.name_len) == 0) continue;
    s->entries[w++] = e;
  }
  s->n = w;
}

void bk_snapshot_free(bk_snapshot *s) {
  free(s->entries);
  bk_texts_free(&s->names);
  const bk_snapshot kept = *s;
  *s = bk_snapshot{};
  s->backend = kept.backend;
  s->folder = kept.folder;
  s->limit = kept.limit;
}

int bk_fill_item(tarnu_item *it, const char *folder, const bk_entry *e, bk_texts *texts) {
  const size_t prefix = strcmp(folder, "/") == 0 ? 0 : strlen(folder);
  char *path = bk_texts_room(texts, prefix + 1 + e->name_len);
  if (!path) return TARNU_OOM;
  memcpy(path, folder, prefix);
  path[prefix] = '/';
  memcpy(path + prefix + 1, e->name, e->name_len);
  it->name = path + prefix + 1;
  it->path = path;
  it->is_folder = e->is_folder;
  it->fields |= e->fields;
  if (e->fields & F_SIZE) it->size = e->size;
  if (e->fields & F_MTIME) it->mtime_ms = e->mtime_ms;
  return 0;
}

int bk_list(bk_lister *l, const char *path, tarnu_list_request *req, bk_read_folder read, void *ctx) {
  if (!path || !req || !req->items || req->cap == 0)
    return bk_fail(TARNU_INVALID_ARG, "%s: list: no path or no room", l->backend);
  if (bk_cancelled(req->cancel)) return TARNU_CANCELLED;
  bk_texts_reset(&l->page);
  uint64_t generation = 0, pos = 0;
  const bool resumed = req->cursor && req->cursor[0];
  if (resumed && !parse_cursor(req->cursor, &generation, &pos))
    return bk_fail(TARNU_INVALID_ARG, "%s: list '%s': not a cursor of this backend", l->backend, path);
  char *canon;
  if (const int rc = bk_canonical(l->backend, "list", path, &canon)) return rc;
  const bool held = resumed && l->folder && l->generation == generation && strcmp(l->folder, canon) == 0;
  if (held) {
    free(canon);
  } else if (const int rc = refill(l, canon, read, ctx, req->cancel)) {
    return rc;
  }
  if (pos > l->snap.n) {
    // A position past the end of the very snapshot it names is no cursor of
    // ours; after a new read the folder may simply have shrunk.
    if (held) return bk_fail(TARNU_INVALID_ARG, "%s: list '%s': cursor past the end", l->backend, path);
    pos = l->snap.n;
  }
  return serve_page(l, static_cast<size_t>(pos), req);
}

void bk_lister_free(bk_lister *l) {
  drop_snapshot(l);
  bk_texts_free(&l->page);
}
