// SPDX-License-Identifier: MIT
#include "tree.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "names.h"
#include "tarnu.h"

namespace arc {

struct link {
  uint32_t node;
  uint32_t len;
  uint64_t off;   // target path in link_text
  uint64_t where; // the link's own data (cpio), see node_where
};

namespace {

constexpr uint8_t b_has_child = 0x80;

uint64_t hash_of(uint32_t parent, const char *name, size_t len) {
  uint64_t h = 1469598103934665603ull ^ (static_cast<uint64_t>(parent) * 0x9E3779B97F4A7C15ull);
  for (size_t i = 0; i < len; ++i) h = (h ^ static_cast<unsigned char>(name[i])) * 1099511628211ull;
  return h ^ (h >> 29);
}

bool same_name(const tree *t, uint32_t id, const char *name, size_t len) {
  const node &nd = t->nodes[id];
  return nd.name_len == len && memcmp(t->names + nd.name_off, name, len) == 0;
}

// A slot holds a node id in its low half and the upper half of the node's
// hash above it, so that most other nodes are passed over without reading
// them; an empty slot is all ones.
constexpr uint64_t k_empty = UINT64_MAX;

// The child of parent called name (shown form) while the table is read.
uint32_t find_child(const tree *t, uint32_t parent, const char *name, size_t len) {
  const uint64_t h = hash_of(parent, name, len);
  const uint32_t tag = static_cast<uint32_t>(h >> 32);
  for (uint64_t i = h & t->slot_mask;; i = (i + 1) & t->slot_mask) {
    const uint64_t slot = t->slots[i];
    if (slot == k_empty) return k_none;
    const uint32_t id = static_cast<uint32_t>(slot);
    if (static_cast<uint32_t>(slot >> 32) == tag && t->nodes[id].parent == parent && same_name(t, id, name, len))
      return id;
  }
}

void put_slot(tree *t, uint32_t id) {
  const node &nd = t->nodes[id];
  const uint64_t h = hash_of(nd.parent, t->names + nd.name_off, nd.name_len);
  uint64_t i = h & t->slot_mask;
  while (t->slots[i] != k_empty) i = (i + 1) & t->slot_mask;
  t->slots[i] = (h >> 32 << 32) | id;
}

bool grow_slots(tree *t) {
  const uint64_t size = (t->slot_mask + 1) * 2;
  uint64_t *slots = static_cast<uint64_t *>(malloc(size * sizeof *slots));
  if (!slots) return false;
  memset(slots, 0xff, size * sizeof *slots);
  free(t->slots);
  t->slots = slots;
  t->slot_mask = size - 1;
  for (uint32_t id = 1; id < t->n; ++id) put_slot(t, id);
  return true;
}

template <typename T> bool grow(T **p, uint64_t *cap, uint64_t need) {
  if (need <= *cap) return true;
  uint64_t c = *cap ? *cap : 64;
  while (c < need) c *= 2;
  T *q = static_cast<T *>(realloc(*p, c * sizeof(T)));
  if (!q) return false;
  *p = q;
  *cap = c;
  return true;
}

// A new node under parent; A_OOM or A_LIMIT.
result add_node(tree *t, uint32_t parent, const char *name, size_t len, uint8_t kind, uint32_t *out,
                const char **why) {
  if (t->n >= k_max_nodes) {
    *why = "more than 20000000 paths";
    return A_LIMIT;
  }
  if (t->names_len + len + 1 > k_max_name_bytes) {
    *why = "more than 2 GiB of names";
    return A_LIMIT;
  }
  uint64_t cap = t->cap;
  if (!grow(&t->nodes, &cap, static_cast<uint64_t>(t->n) + 1)) return A_OOM;
  t->cap = static_cast<uint32_t>(cap);
  if (!grow(&t->names, &t->names_cap, t->names_len + len + 1)) return A_OOM;
  if ((static_cast<uint64_t>(t->n) + 1) * 2 > t->slot_mask + 1 && !grow_slots(t)) return A_OOM;
  const uint32_t id = t->n++;
  node &nd = t->nodes[id];
  nd = node{};
  nd.size = -1;
  nd.mtime_ms = -1;
  nd.name_off = t->names_len;
  nd.name_len = static_cast<uint16_t>(len);
  nd.parent = parent;
  nd.kind = kind;
  memcpy(t->names + t->names_len, name, len);
  t->names[t->names_len + len] = '\0';
  t->names_len += len + 1;
  put_slot(t, id);
  *out = id;
  return A_OK;
}

// While the table is read, a link node's first holds its link record
// (index + 1); a node that stops being a link drops its record.
void drop_link(tree *t, node *nd) {
  if ((nd->kind == K_LINK || nd->kind == K_SYMLINK) && nd->first) t->links[nd->first - 1].node = k_none;
  set_where(nd, 0);
}

bool is_dot(const char *s, size_t n) { return n == 1 && s[0] == '.'; }
bool is_dotdot(const char *s, size_t n) { return n == 2 && s[0] == '.' && s[1] == '.'; }

// Walks the segments of a raw path: calls seg(start, length, last) for each
// segment that counts ("" and "." do not). False when a segment is "..".
template <typename F> bool each_segment(const char *raw, size_t len, F seg) {
  size_t i = 0;
  // Segments that count, found first so that the last one is known.
  size_t last_start = 0;
  bool any = false;
  while (i < len) {
    while (i < len && raw[i] == '/') ++i;
    const size_t s = i;
    while (i < len && raw[i] != '/') ++i;
    const size_t n = i - s;
    if (n == 0 || is_dot(raw + s, n)) continue;
    if (is_dotdot(raw + s, n)) return false;
    last_start = s;
    any = true;
  }
  if (!any) return true;
  for (i = 0; i < len;) {
    while (i < len && raw[i] == '/') ++i;
    const size_t s = i;
    while (i < len && raw[i] != '/') ++i;
    const size_t n = i - s;
    if (n == 0 || is_dot(raw + s, n)) continue;
    if (!seg(raw + s, n, s == last_start)) return true;
  }
  return true;
}

// The node of a raw path while the table is read (hard-link targets).
uint32_t find_raw(const tree *t, const char *raw, size_t len) {
  uint32_t at = 0;
  char shown[k_max_path];
  bool ok = each_segment(raw, len, [&](const char *s, size_t n, bool) {
    if (at == k_none) return false;
    if (bk_name_shown_len(s, n) > sizeof shown) {
      at = k_none;
      return false;
    }
    const size_t k = bk_name_show(s, n, shown);
    at = find_child(t, at, shown, k);
    return at != k_none;
  });
  return ok ? at : k_none;
}

// A link with data of its own whose file has none (cpio writes a
// hard-linked file's data with its last name only) gives the file its size
// and data.
void give_data_to_targets(tree *t) {
  for (uint32_t i = 0; i < t->nlinks; ++i) {
    const link &l = t->links[i];
    if (l.node == k_none) continue;
    const node &nd = t->nodes[l.node];
    if (nd.kind != K_LINK || !(nd.bits & F_SIZE) || nd.size <= 0) continue;
    const uint32_t target = find_raw(t, t->link_text + l.off, l.len);
    if (target == k_none) continue;
    node &tg = t->nodes[target];
    if (tg.kind != K_FILE || ((tg.bits & F_SIZE) && tg.size > 0)) continue;
    tg.bits |= F_SIZE;
    tg.size = nd.size;
    set_where(&tg, l.where);
  }
}

void resolve_links(tree *t) {
  give_data_to_targets(t);
  // A link may name another link that is resolved in a later round.
  for (int round = 0; round < 8; ++round) {
    bool progress = false, pending = false;
    for (uint32_t i = 0; i < t->nlinks; ++i) {
      if (t->links[i].node == k_none) continue;
      node &nd = t->nodes[t->links[i].node];
      if (nd.kind != K_LINK) continue;
      const uint32_t target = find_raw(t, t->link_text + t->links[i].off, t->links[i].len);
      const node *tg = target == k_none ? nullptr : &t->nodes[target];
      if (tg && tg->kind == K_LINK) {
        pending = true;
        continue;
      }
      progress = true;
      if (!tg || tg->kind != K_FILE) {
        nd.kind = K_GONE;
        continue;
      }
      nd.kind = K_FILE;
      if ((nd.bits & F_SIZE) && nd.size > 0) {
        set_where(&nd, t->links[i].where);
      } else {
        set_where(&nd, node_where(*tg));
        nd.bits &= static_cast<uint8_t>(~F_SIZE);
        if (tg->bits & F_SIZE) {
          nd.bits |= F_SIZE;
          nd.size = tg->size;
        }
      }
      if (!(nd.bits & F_MTIME) && (tg->bits & F_MTIME)) {
        nd.bits |= F_MTIME;
        nd.mtime_ms = tg->mtime_ms;
      }
    }
    if (!pending || !progress) break;
  }
  for (uint32_t id = 0; id < t->n; ++id)
    if (t->nodes[id].kind == K_LINK) t->nodes[id].kind = K_GONE;
}

// Following symbolic links: each lookup of a target counts the links it
// follows (nested ones too) and stops past k_max_symlinks, which also ends
// every loop.
const char *const k_loop = "a loop of links (or more than 40 links on the way)";
const char *const k_outside = "a link that leads out of the archive";
const char *const k_dangling = "a link that points to no member";
const char *const k_holder = "a link that leads back to a folder that holds it (a loop)";

struct follower {
  tree *t;
  char *shown; // room for one shown name
  unsigned followed;
};

// The file or folder the symbolic link of record rec leads to, or k_none
// with *why.
uint32_t follow(follower *f, uint32_t rec, const char **why) {
  tree *t = f->t;
  if (++f->followed > k_max_symlinks) {
    *why = k_loop;
    return k_none;
  }
  const link &l = t->links[rec];
  const char *p = t->link_text + l.off;
  const size_t len = l.len;
  if (len == 0) {
    *why = k_dangling;
    return k_none;
  }
  if (p[0] == '/') {
    *why = k_outside;
    return k_none;
  }
  uint32_t at = t->nodes[l.node].parent;
  for (size_t i = 0; i < len;) {
    while (i < len && p[i] == '/') ++i;
    const size_t s = i;
    while (i < len && p[i] != '/') ++i;
    const size_t n = i - s;
    if (n == 0 || is_dot(p + s, n)) continue;
    if (t->nodes[at].kind != K_FOLDER) {
      *why = k_dangling;
      return k_none;
    }
    if (is_dotdot(p + s, n)) {
      at = t->nodes[at].parent;
      if (at == k_none) {
        *why = k_outside;
        return k_none;
      }
      continue;
    }
    if (bk_name_shown_len(p + s, n) > k_max_path) {
      *why = k_dangling;
      return k_none;
    }
    const size_t k = bk_name_show(p + s, n, f->shown);
    uint32_t c = find_child(t, at, f->shown, k);
    if (c != k_none && t->nodes[c].kind == K_SYMLINK) c = follow(f, t->nodes[c].first - 1, why);
    else if (c == k_none || (t->nodes[c].kind != K_FILE && t->nodes[c].kind != K_FOLDER)) *why = k_dangling;
    if (c == k_none) return k_none;
    at = c;
  }
  return at;
}

// The shown path of node id, for the notice (cut to fit).
void shown_path(const tree *t, uint32_t id, char *out, size_t cap) {
  uint32_t chain[64];
  size_t n = 0;
  for (uint32_t at = id; at != 0 && at != k_none && n < 64; at = t->nodes[at].parent) chain[n++] = at;
  size_t used = 0;
  out[0] = '\0';
  while (n > 0 && used + 2 < cap) {
    const node &nd = t->nodes[chain[--n]];
    size_t k = nd.name_len;
    if (used + 1 + k >= cap) k = cap - used - 2;
    out[used++] = '/';
    memcpy(out + used, t->names + nd.name_off, k);
    used += k;
    out[used] = '\0';
  }
}

// Resolves every symbolic link: a link to a file becomes a file (the
// target's size, time and data), a link to a folder is put in *aliases
// with the folder (pairs of ids) to share its children once they are
// sorted, and the rest are left out and counted.
result resolve_symlinks(tree *t, uint32_t **aliases, uint32_t *naliases) {
  *aliases = nullptr;
  *naliases = 0;
  uint32_t count = 0;
  for (uint32_t i = 0; i < t->nlinks; ++i)
    if (t->links[i].node != k_none && t->nodes[t->links[i].node].kind == K_SYMLINK) ++count;
  if (count == 0) return A_OK;
  // Every target first, then the changes, so that no lookup sees a link
  // already turned into what it leads to.
  uint32_t *targets = static_cast<uint32_t *>(malloc(static_cast<size_t>(t->nlinks) * sizeof *targets));
  const char **whys = static_cast<const char **>(malloc(static_cast<size_t>(t->nlinks) * sizeof *whys));
  char *shown = static_cast<char *>(malloc(k_max_path));
  *aliases = static_cast<uint32_t *>(malloc(static_cast<size_t>(count) * 2 * sizeof **aliases));
  if (!targets || !whys || !shown || !*aliases) {
    free(targets);
    free(whys);
    free(shown);
    free(*aliases);
    *aliases = nullptr;
    return A_OOM;
  }
  for (uint32_t i = 0; i < t->nlinks; ++i) {
    targets[i] = k_none;
    whys[i] = nullptr;
    if (t->links[i].node == k_none || t->nodes[t->links[i].node].kind != K_SYMLINK) continue;
    follower f = {t, shown, 0};
    targets[i] = follow(&f, i, &whys[i]);
    if (targets[i] != k_none && t->nodes[targets[i]].kind == K_FOLDER) {
      // A folder that holds the link would make an endless tree.
      for (uint32_t at = t->nodes[t->links[i].node].parent; at != k_none; at = t->nodes[at].parent) {
        if (at == targets[i]) {
          targets[i] = k_none;
          whys[i] = k_holder;
          break;
        }
      }
    }
  }
  for (uint32_t i = 0; i < t->nlinks; ++i) {
    if (t->links[i].node == k_none) continue;
    const uint32_t id = t->links[i].node;
    node &nd = t->nodes[id];
    if (nd.kind != K_SYMLINK) continue;
    if (targets[i] == k_none) {
      if (t->skipped_links++ == 0) {
        shown_path(t, id, t->skipped_path, sizeof t->skipped_path);
        t->skipped_why = whys[i];
      }
      nd.kind = K_GONE;
      continue;
    }
    const node &tg = t->nodes[targets[i]];
    nd.mtime_ms = tg.mtime_ms;
    if (tg.kind == K_FILE) {
      nd.kind = K_FILE;
      nd.size = tg.size;
      nd.bits = static_cast<uint8_t>(tg.bits & (F_SIZE | F_MTIME));
      set_where(&nd, node_where(tg));
    } else {
      nd.bits = static_cast<uint8_t>(tg.bits & F_MTIME);
      (*aliases)[2 * *naliases] = id;
      (*aliases)[2 * *naliases + 1] = targets[i];
      ++*naliases;
    }
  }
  free(targets);
  free(whys);
  free(shown);
  return A_OK;
}

int compare_names(const tree *t, uint32_t a, uint32_t b) {
  const node &x = t->nodes[a];
  const node &y = t->nodes[b];
  const size_t n = x.name_len < y.name_len ? x.name_len : y.name_len;
  if (const int c = memcmp(t->names + x.name_off, t->names + y.name_off, n)) return c;
  return x.name_len < y.name_len ? -1 : x.name_len > y.name_len;
}

// The first eight bytes of a name, big-endian, zero-padded: a name holds
// no NUL, so these keys order as the names do as far as they reach.
uint64_t prefix_key(const tree *t, uint32_t id) {
  const node &nd = t->nodes[id];
  const unsigned char *p = reinterpret_cast<const unsigned char *>(t->names + nd.name_off);
  uint64_t k = 0;
  for (size_t i = 0; i < 8; ++i) k = (k << 8) | (i < nd.name_len ? p[i] : 0);
  return k;
}

struct keyed {
  uint64_t key;
  uint32_t id;
};

} // namespace

result tree_init(tree *t) {
  *t = tree{};
  t->slot_mask = 63;
  t->slots = static_cast<uint64_t *>(malloc(64 * sizeof *t->slots));
  if (!t->slots) return A_OOM;
  memset(t->slots, 0xff, 64 * sizeof *t->slots);
  uint64_t cap = 0;
  if (!grow(&t->nodes, &cap, 64) || !grow(&t->names, &t->names_cap, 4096)) {
    tree_free(t);
    return A_OOM;
  }
  t->cap = static_cast<uint32_t>(cap);
  t->n = 1;
  node &root = t->nodes[0];
  root = node{};
  root.size = -1;
  root.mtime_ms = -1;
  root.parent = k_none;
  root.kind = K_FOLDER;
  root.bits = b_has_child;
  t->names[0] = '\0';
  t->names_len = 1;
  return A_OK;
}

namespace {

// The member's own node, under folder at (shown name of k bytes).
result add_last(tree *t, uint32_t at, const char *shown, size_t k, uint8_t kind, uint32_t fields, int64_t size,
                int64_t mtime_ms, uint64_t where, const char *target, size_t target_len, const char **why) {
  uint32_t id = find_child(t, at, shown, k);
  if (id == k_none) {
    if (const result r = add_node(t, at, shown, k, kind, &id, why)) return r;
  }
  node *nd = &t->nodes[id];
  t->nodes[at].bits |= b_has_child;
  // The last member of a path wins, but a path with members under it
  // stays a folder (and takes a folder member's time).
  if (nd->bits & b_has_child) {
    if (kind == K_FOLDER) {
      nd->bits = static_cast<uint8_t>(b_has_child | (fields & F_MTIME));
      nd->mtime_ms = mtime_ms;
    }
    return A_OK;
  }
  drop_link(t, nd);
  nd->kind = kind;
  nd->bits = static_cast<uint8_t>(fields & (kind == K_FOLDER ? F_MTIME : (F_SIZE | F_MTIME)));
  nd->size = size;
  nd->mtime_ms = mtime_ms;
  if (kind == K_FILE) set_where(nd, where);
  if (kind == K_LINK || kind == K_SYMLINK) {
    uint64_t cap = t->links_cap;
    if (!grow(&t->links, &cap, static_cast<uint64_t>(t->nlinks) + 1) ||
        !grow(&t->link_text, &t->link_text_cap, t->link_text_len + target_len)) {
      nd->kind = K_GONE;
      return A_OOM;
    }
    t->links_cap = static_cast<uint32_t>(cap);
    if (target_len) memcpy(t->link_text + t->link_text_len, target, target_len);
    t->links[t->nlinks++] = link{id, static_cast<uint32_t>(target_len), t->link_text_len, where};
    nd->first = t->nlinks;
    t->link_text_len += target_len;
  }
  return A_OK;
}

} // namespace

result tree_add(tree *t, const char *raw, size_t len, uint8_t kind, uint32_t fields, int64_t size, int64_t mtime_ms,
                uint64_t where, const char *target, size_t target_len, const char **why) {
  if (++t->members > k_max_members) {
    *why = "more than 10000000 members";
    return A_LIMIT;
  }
  // The last raw segment, and the bytes before it.
  size_t end = len;
  while (end > 0 && raw[end - 1] == '/') --end;
  size_t start = end;
  while (start > 0 && raw[start - 1] != '/') --start;
  const size_t last_len = end - start;
  const bool plain_last = last_len > 0 && !is_dot(raw + start, last_len) && !is_dotdot(raw + start, last_len);
  char shown[k_max_path];
  if (plain_last && t->prev_valid && start == t->prev_len && memcmp(raw, t->prev, start) == 0) {
    const size_t k = bk_name_shown_len(raw + start, last_len);
    if (t->prev_shown + 1 + k > k_max_path) {
      *why = "a member path longer than 4096 bytes";
      return A_LIMIT;
    }
    bk_name_show(raw + start, last_len, shown);
    return add_last(t, t->prev_folder, shown, k, kind, fields, size, mtime_ms, where, target, target_len, why);
  }
  // The whole shown path must fit the limit before anything is added.
  size_t total = 0, last_shown = 0;
  const bool counted = each_segment(raw, len, [&](const char *s, size_t n, bool) {
    last_shown = bk_name_shown_len(s, n);
    total += 1 + last_shown;
    return total <= k_max_path;
  });
  if (!counted || total == 0) return A_OK; // a ".." member, or the root itself
  if (total > k_max_path) {
    *why = "a member path longer than 4096 bytes";
    return A_LIMIT;
  }
  result r = A_OK;
  uint32_t at = 0;
  each_segment(raw, len, [&](const char *s, size_t n, bool last) {
    const size_t k = bk_name_show(s, n, shown);
    if (last) {
      t->prev_folder = at;
      r = add_last(t, at, shown, k, kind, fields, size, mtime_ms, where, target, target_len, why);
      return r == A_OK;
    }
    uint32_t id = find_child(t, at, shown, k);
    if (id == k_none && (r = add_node(t, at, shown, k, K_FOLDER, &id, why)) != A_OK) return false;
    node *nd = &t->nodes[id];
    t->nodes[at].bits |= b_has_child;
    if (nd->kind != K_FOLDER) {
      // A file (or link) with members under it becomes their folder.
      drop_link(t, nd);
      nd->kind = K_FOLDER;
      nd->bits = 0;
      nd->size = -1;
      nd->mtime_ms = -1;
    }
    at = id;
    return true;
  });
  t->prev_valid = r == A_OK && plain_last && start <= sizeof t->prev;
  if (t->prev_valid) {
    // The member's folder (prev_folder, set above), for the next member
    // with the same bytes before its last segment.
    memcpy(t->prev, raw, start);
    t->prev_len = start;
    t->prev_shown = total - 1 - last_shown;
  }
  return r;
}

result tree_finish(tree *t) {
  resolve_links(t);
  uint32_t *aliases, naliases;
  if (resolve_symlinks(t, &aliases, &naliases) != A_OK) return A_OOM;
  free(t->slots);
  t->slots = nullptr;
  free(t->links);
  t->links = nullptr;
  t->nlinks = t->links_cap = 0;
  free(t->link_text);
  t->link_text = nullptr;
  t->link_text_len = t->link_text_cap = 0;

  // Children grouped by folder: counts, then starts, then the ids.
  uint32_t shown = 0;
  // first and count of a file say where its data is; only folders' are
  // set here.
  for (uint32_t id = 0; id < t->n; ++id) {
    t->nodes[id].bits &= static_cast<uint8_t>(F_SIZE | F_MTIME);
    if (t->nodes[id].kind == K_FOLDER) t->nodes[id].count = 0;
  }
  for (uint32_t id = 1; id < t->n; ++id) {
    if (t->nodes[id].kind == K_GONE) continue;
    ++t->nodes[t->nodes[id].parent].count;
    ++shown;
  }
  keyed *sorted = static_cast<keyed *>(malloc((static_cast<size_t>(shown) + 1) * sizeof *sorted));
  t->children = static_cast<uint32_t *>(malloc((static_cast<size_t>(shown) + 1) * sizeof *t->children));
  if (!sorted || !t->children) {
    free(sorted);
    free(aliases);
    return A_OOM;
  }
  uint32_t start = 0;
  for (uint32_t id = 0; id < t->n; ++id) {
    node &nd = t->nodes[id];
    if (nd.kind != K_FOLDER) continue;
    nd.first = start;
    start += nd.count;
    nd.count = 0;
  }
  for (uint32_t id = 1; id < t->n; ++id) {
    if (t->nodes[id].kind == K_GONE) continue;
    node &p = t->nodes[t->nodes[id].parent];
    sorted[p.first + p.count++] = keyed{prefix_key(t, id), id};
  }
  for (uint32_t id = 0; id < t->n; ++id) {
    const node &nd = t->nodes[id];
    if (nd.kind != K_FOLDER || nd.count < 2) continue;
    std::sort(sorted + nd.first, sorted + nd.first + nd.count, [t](const keyed &a, const keyed &b) {
      if (a.key != b.key) return a.key < b.key;
      return compare_names(t, a.id, b.id) < 0;
    });
  }
  for (uint32_t i = 0; i < shown; ++i) t->children[i] = sorted[i].id;
  free(sorted);
  // A link to a folder lists the folder's children (under its own path).
  for (uint32_t i = 0; i < naliases; ++i) {
    node &nd = t->nodes[aliases[2 * i]];
    const node &tg = t->nodes[aliases[2 * i + 1]];
    nd.kind = K_FOLDER;
    nd.first = tg.first;
    nd.count = tg.count;
  }
  free(aliases);
  // Give back what growth left over.
  if (node *fit = static_cast<node *>(realloc(t->nodes, static_cast<size_t>(t->n) * sizeof *fit))) {
    t->nodes = fit;
    t->cap = t->n;
  }
  if (char *fit = static_cast<char *>(realloc(t->names, t->names_len))) {
    t->names = fit;
    t->names_cap = t->names_len;
  }
  return A_OK;
}

void tree_free(tree *t) {
  free(t->nodes);
  free(t->names);
  free(t->children);
  free(t->slots);
  free(t->links);
  free(t->link_text);
  *t = tree{};
}

uint32_t tree_find(const tree *t, const char *canon) {
  uint32_t at = 0;
  for (const char *p = canon; *p;) {
    while (*p == '/') ++p;
    const char *seg = p;
    while (*p && *p != '/') ++p;
    const size_t len = static_cast<size_t>(p - seg);
    if (len == 0) break;
    const node &folder = t->nodes[at];
    if (folder.kind != K_FOLDER) return k_none;
    // Binary search among the folder's sorted children.
    uint32_t lo = folder.first, hi = folder.first + folder.count;
    uint32_t found = k_none;
    while (lo < hi) {
      const uint32_t mid = lo + (hi - lo) / 2;
      const node &c = t->nodes[t->children[mid]];
      const size_t n = c.name_len < len ? c.name_len : len;
      int cmp = memcmp(t->names + c.name_off, seg, n);
      if (cmp == 0) cmp = c.name_len < len ? -1 : c.name_len > len;
      if (cmp == 0) {
        found = t->children[mid];
        break;
      }
      if (cmp < 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    if (found == k_none) return k_none;
    at = found;
  }
  return at;
}

uint64_t tree_bytes(const tree *t) {
  uint64_t shown = 0;
  for (uint32_t id = 0; id < t->n; ++id)
    if (t->nodes[id].kind == K_FOLDER) shown += t->nodes[id].count;
  return static_cast<uint64_t>(t->cap) * sizeof(node) + t->names_cap + shown * sizeof(uint32_t);
}

} // namespace arc
