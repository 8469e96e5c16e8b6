// SPDX-License-Identifier: MIT
#include "tree.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tarnu.h"

namespace upnp {
namespace {

// Two chained hash tables, one from shown paths to nodes and one for the names already given in a
// container, share one hash and one growth routine. Bucket counts are zero or a power of two, so a
// hash is masked with the count less one to pick its bucket. Growth relinks entries without moving
// them, so pointers to nodes and names outlive it. Nodes end when replaced or when their tree is
// cleared, names when their namer is cleared.
uint64_t hash_of(const char *s, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(s[i])) * 1099511628211ull;
  return h;
}

void node_free(node *n) { free(n); }

// Doubles the bucket array when it is full; false when memory ran out.
template <typename T> bool grow(T ***buckets, size_t *nb, size_t n, size_t (*key)(const T *, uint64_t *)) {
  if (n < *nb) return true;
  const size_t nb2 = *nb ? *nb * 2 : 64;
  // Allocated before anything is relinked, so a failure leaves the old table whole and usable.
  T **b = static_cast<T **>(calloc(nb2, sizeof *b));
  if (!b) return false;
  for (size_t i = 0; i < *nb; ++i)
    for (T *e = (*buckets)[i], *next; e; e = next) {
      // Saved first, because relinking overwrites e->next.
      next = e->next;
      uint64_t h;
      key(e, &h);
      e->next = b[h & (nb2 - 1)];
      b[h & (nb2 - 1)] = e;
    }
  free(*buckets);
  *buckets = b;
  *nb = nb2;
  return true;
}

size_t node_key(const node *n, uint64_t *h) {
  const size_t len = strlen(n->path);
  *h = hash_of(n->path, len);
  return len;
}

} // namespace

struct name_rec {
  name_rec *next;
  uint32_t more; // the number to try next for another child of this name
  size_t len;
  char raw[1];
};

namespace {

size_t name_key(const name_rec *r, uint64_t *h) {
  *h = hash_of(r->raw, r->len);
  return r->len;
}

name_rec *name_find(const namer *m, const char *s, size_t n) {
  if (!m->nb) return nullptr;
  for (name_rec *r = m->buckets[hash_of(s, n) & (m->nb - 1)]; r; r = r->next)
    if (r->len == n && memcmp(r->raw, s, n) == 0) return r;
  return nullptr;
}

// Does not look for duplicates: callers run name_find first.
name_rec *name_add(namer *m, const char *s, size_t n) {
  if (!grow(&m->buckets, &m->nb, m->n, name_key)) return nullptr;
  name_rec *r = static_cast<name_rec *>(malloc(sizeof *r + n));
  if (!r) return nullptr;
  memcpy(r->raw, s, n);
  r->raw[n] = '\0';
  r->len = n;
  // The bare title counts as the first, so the next child of that name tries " (2)".
  r->more = 2;
  const size_t b = hash_of(s, n) & (m->nb - 1);
  r->next = m->buckets[b];
  m->buckets[b] = r;
  ++m->n;
  return r;
}

} // namespace

node *tree_find(const tree *t, const char *path, size_t len) {
  // An empty table has no buckets, and nb - 1 would wrap round.
  if (!t->nb) return nullptr;
  for (node *n = t->buckets[hash_of(path, len) & (t->nb - 1)]; n; n = n->next)
    if (strncmp(n->path, path, len) == 0 && n->path[len] == '\0') return n;
  return nullptr;
}

node *tree_node_new(size_t path_len, size_t id_len, bool has_title, size_t title_len, bool has_res, size_t res_len) {
  // With path_len 5, id_len 2, no title and res_len 10 this is 6 + 3 + 0 + 11 = 20 bytes after the
  // node.
  const size_t texts = path_len + 1 + id_len + 1 + (has_title ? title_len + 1 : 0) + (has_res ? res_len + 1 : 0);
  node *n = static_cast<node *>(malloc(sizeof *n + texts));
  if (!n) return nullptr;
  *n = node{};
  char *w = reinterpret_cast<char *>(n + 1);
  n->path = w;
  w[path_len] = '\0';
  w += path_len + 1;
  n->id = w;
  w[id_len] = '\0';
  w += id_len + 1;
  if (has_title) {
    n->title = w;
    w[title_len] = '\0';
    w += title_len + 1;
  }
  if (has_res) {
    n->res = w;
    w[res_len] = '\0';
  }
  // 0 would pass for a known size of an empty file.
  n->size = -1;
  return n;
}

// The path must be written before this call, since it is hashed here. A replacement needs no
// memory and leaves the count as it was, but pointers to the node it drops become invalid.
node *tree_put(tree *t, node *n) {
  const size_t len = strlen(n->path);
  if (t->nb) {
    const size_t b = hash_of(n->path, len) & (t->nb - 1);
    for (node **at = &t->buckets[b]; *at; at = &(*at)->next)
      if (strcmp((*at)->path, n->path) == 0) {
        node *had = *at;
        n->next = had->next;
        *at = n;
        node_free(had);
        return n;
      }
  }
  if (!grow(&t->buckets, &t->nb, t->n, node_key)) {
    node_free(n);
    return nullptr;
  }
  uint64_t h;
  node_key(n, &h);
  // The bucket is worked out after grow, which may have changed the mask.
  n->next = t->buckets[h & (t->nb - 1)];
  t->buckets[h & (t->nb - 1)] = n;
  ++t->n;
  return n;
}

void tree_clear(tree *t) {
  for (size_t i = 0; i < t->nb; ++i)
    for (node *n = t->buckets[i], *next; n; n = next) {
      next = n->next;
      node_free(n);
    }
  free(t->buckets);
  *t = tree{};
}

int namer_give(namer *m, const char *title, size_t n, const char **raw, size_t *raw_len) {
  if (n == 0 || (n == 1 && title[0] == '.') || (n == 2 && title[0] == '.' && title[1] == '.')) {
    title = "untitled";
    n = 8;
  }
  name_rec *r = name_find(m, title, n);
  if (!r) {
    if (!(r = name_add(m, title, n))) return TARNU_OOM;
  } else {
    // "Title (k)" for the first k not given yet.
    name_rec *first = r;
    char *buf = static_cast<char *>(malloc(n + 24));
    if (!buf) return TARNU_OOM;
    memcpy(buf, title, n);
    for (;;) {
      const size_t k = n + static_cast<size_t>(snprintf(buf + n, 24, " (%u)", first->more++));
      // With "Song" and a real "Song (2)" already given, another "Song" finds (2) taken and gets
      // "Song (3)"; the counter then stands at 4, so later ones don't search from 2 again.
      if (!name_find(m, buf, k)) {
        r = name_add(m, buf, k);
        break;
      }
    }
    free(buf);
    if (!r) return TARNU_OOM;
  }
  *raw = r->raw;
  *raw_len = r->len;
  return 0;
}

// Also resets the folder count kept in the namer.
void namer_clear(namer *m) {
  for (size_t i = 0; i < m->nb; ++i)
    for (name_rec *r = m->buckets[i], *next; r; r = next) {
      next = r->next;
      free(r);
    }
  free(m->buckets);
  *m = namer{};
}

} // namespace upnp
