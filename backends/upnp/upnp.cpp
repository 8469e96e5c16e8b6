// SPDX-License-Identifier: MIT
// The "upnp" backend: a media server's content directory. Containers are
// folders and items files, named by their titles (made unique in their
// container, in the server's order), with the title, year and object id
// of each. A listing Browses at least 1,000 children at a time from the
// server's own index and serves pages from them; stat
// walks from the root by names, reading each container on the way once
// and keeping what it learned.
#include "tarnu_backend_upnp.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "alloc_watch.h"
#include "config.h"
#include "didl.h"
#include "fail.h"
#include "folder_limit.h"
#include "lookup.h"
#include "names.h"
#include "paths.h"
#include "session.h"
#include "snapshot.h"
#include "texts.h"
#include "tree.h"

namespace upnp {
namespace {

constexpr uint64_t k_walk_page = 1000;     // children asked for at a time while walking
constexpr uint64_t k_list_batch = 1000;    // children a listing's Browse asks for at least
constexpr size_t k_tree_max = 500000;      // nodes kept before the tree is read anew
constexpr uint64_t k_default_timeout_ms = 30000;
constexpr uint64_t k_default_request_timeout_ms = 30000;

struct held_child {
  char *path;
  uint64_t place;
};

struct state {
  bool open;
  session sess;
  tree known;
  bool stale;             // a container changed: the tree is dropped at the next call
  bk_folder_limit limit;
  // The listing under way: its folder, the names given so far, the index
  // of the next child and the token its cursors carry.
  char *list_path;
  namer list_names;
  uint64_t list_next, list_token, tokens;
  // The children of the listing's last Browse not given in a page yet,
  // by path (their nodes are in the tree) and place in the server's index
  // (before list_next). list_more: whether the server has children after
  // list_next.
  held_child *batch;
  size_t batch_n, batch_cap;
  bool list_more;
  bool list_has_update; // the UpdateID of the listing's last Browse
  uint64_t list_update;
  bk_texts page;
  char cursor[80];
  const node *last; // what the last describe found
  bk_texts call;
};

state s_state = {};
bool s_curl_ready = false;

state *state_of(void *ctx) { return static_cast<state *>(ctx); }

char *dup_n(const char *s, size_t n) {
  char *d = static_cast<char *>(malloc(n + 1));
  if (d) {
    if (n) memcpy(d, s, n);
    d[n] = '\0';
  }
  return d;
}

int oom(const char *word, const char *path) { return bk_fail(TARNU_OOM, "upnp: %s '%s': out of memory", word, path); }

void batch_clear(state *s) {
  for (size_t i = 0; i < s->batch_n; ++i) free(s->batch[i].path);
  free(s->batch);
  s->batch = nullptr;
  s->batch_n = s->batch_cap = 0;
}

// Called at the start of each operation: a tree grown past its bound, or
// one of which a container changed, is read anew (only here, so that no
// page's texts point into a dropped node).
int refresh(state *s) {
  bk_alloc_watch_reset();
  if (!s->stale && s->known.n < k_tree_max) return 0;
  tree_clear(&s->known);
  // The listing's held children were nodes of the dropped tree: a cursor
  // into them reads the names again.
  batch_clear(s);
  s->stale = false;
  s->last = nullptr;
  node *root = tree_node_new(1, 1, false, 0, false, 0);
  if (!root) return TARNU_OOM;
  root->path[0] = '/';
  root->id[0] = '0';
  root->folder = true;
  return tree_put(&s->known, root) ? 0 : TARNU_OOM;
}

// One reading of a container's children: each is named, kept in the tree
// and, for a list page, filled into the next record.
struct reading {
  state *s;
  const char *word;
  const char *canon; // the container's path
  const char *asked; // the path the call was asked for, which messages name
  namer *names;
  uint64_t want;     // children to take from this answer
  uint64_t taken;
  uint64_t used;     // places of the server's index this answer covered (at most want)
  tarnu_list_request *req; // NULL: names and the tree only
  uint64_t first, room;    // the page's records from items[first], at most room; the rest go to the batch
  uint64_t start;          // the server's index the answer starts at
  bool held_full;          // the batch ended at place held_end (the folder limits)
  uint64_t held_end;
};

bool batch_add(state *s, const char *path, uint64_t place) {
  if (s->batch_n == s->batch_cap) {
    const size_t cap = s->batch_cap ? s->batch_cap * 2 : 64;
    held_child *b = static_cast<held_child *>(realloc(s->batch, cap * sizeof *b));
    if (!b) return false;
    s->batch = b;
    s->batch_cap = cap;
  }
  if (!(s->batch[s->batch_n].path = strdup(path))) return false;
  s->batch[s->batch_n++].place = place;
  return true;
}

// Fills a page's record from a kept node (plen: the length of its
// folder's path, 0 for the root).
void fill_item(tarnu_item *it, const node *kept, size_t plen) {
  it->name = kept->path + plen + 1;
  it->path = kept->path;
  it->is_folder = kept->folder ? 1 : 0;
  if (kept->size >= 0) {
    it->fields |= F_SIZE;
    it->size = kept->size;
  }
  if (kept->title) {
    it->fields |= F_TITLE;
    it->title = kept->title;
  }
  if (kept->year) {
    it->fields |= F_YEAR;
    it->year = kept->year;
  }
  if (bk_utf8_valid(kept->id, strlen(kept->id))) {
    it->fields |= F_ID;
    it->id = kept->id;
  }
}

// What one child holds in memory while its folder is read: its name as
// given (in the namer), its node's path, id, title and resource URL (each
// with its NUL), and k_entry_overhead for the records and their places in
// the tables. title and res are 0 when not kept, else their length + 1.
constexpr uint64_t k_entry_overhead = 256;

uint64_t entry_bytes(size_t name, size_t path, size_t id, size_t title, size_t res) {
  return k_entry_overhead + (name + 1) + (path + 1) + (id + 1) + title + res;
}

// The folder limits with every byte an entry holds counted (not its name
// alone): a server's long URLs and ids cannot grow a folder past
// max_folder_bytes.
int count_entry(bk_folder_count *count, const bk_folder_limit *limit, uint64_t held, const char *path) {
  const uint64_t max_entries = limit->max_entries ? limit->max_entries : BK_FOLDER_MAX_ENTRIES;
  const uint64_t max_bytes = limit->max_bytes ? limit->max_bytes : BK_FOLDER_MAX_BYTES;
  if (count->entries >= max_entries)
    return bk_fail(TARNU_TRANSPORT, "upnp: list '%s': the folder holds more than %llu entries (max_folder_entries)",
                   path, static_cast<unsigned long long>(max_entries));
  if (held > max_bytes - count->bytes)
    return bk_fail(TARNU_TRANSPORT,
                   "upnp: list '%s': the folder holds more than %llu bytes of entries (max_folder_bytes)", path,
                   static_cast<unsigned long long>(max_bytes));
  ++count->entries;
  count->bytes += held;
  return 0;
}

int on_child(void *ctx, const object *o) {
  reading *r = static_cast<reading *>(ctx);
  if (o->place >= r->want || r->held_full) return 0; // more than was asked for, or than the batch holds
  state *s = r->s;
  if (r->req && r->taken >= r->room) {
    // A child past the page is held only while it surely fits the folder
    // limits (its name is at most its title and a " (N)", shown escaped
    // at most three times as long): the batch ends before one that might
    // not, and the page after asks the server from there, where the limit
    // is counted exactly.
    const uint64_t name = (o->title_len ? o->title_len : 8) + 24;
    const uint64_t most = entry_bytes(name, (r->canon[1] ? strlen(r->canon) : 0) + 1 + 3 * name, o->id_len,
                                      o->title_len + 1, o->res_len + 1);
    const bk_folder_count &n = r->names->count;
    const uint64_t max_entries = s->limit.max_entries ? s->limit.max_entries : BK_FOLDER_MAX_ENTRIES;
    const uint64_t max_bytes = s->limit.max_bytes ? s->limit.max_bytes : BK_FOLDER_MAX_BYTES;
    if (n.entries + 1 >= max_entries || most > max_bytes - n.bytes) {
      r->held_full = true;
      r->held_end = o->place;
      return 0;
    }
  }
  const char *raw;
  size_t raw_len;
  if (namer_give(r->names, o->title, o->title_len, &raw, &raw_len)) return oom(r->word, r->asked);
  const size_t shown = bk_name_shown_len(raw, raw_len);
  const size_t plen = strcmp(r->canon, "/") == 0 ? 0 : strlen(r->canon);
  // The resource's URL is kept as the server gave it: its origin is
  // checked when a locator or a read asks for it, not for every child.
  const bool has_title = o->title_len && bk_utf8_valid(o->title, o->title_len);
  const bool has_res = o->res_len && !o->container;
  const uint64_t held = entry_bytes(raw_len, plen + 1 + shown, o->id_len, has_title ? o->title_len + 1 : 0,
                                    has_res ? o->res_len + 1 : 0);
  if (const int rc = count_entry(&r->names->count, &s->limit, held, r->asked)) return rc;
  node *n = tree_node_new(plen + 1 + shown, o->id_len, has_title, o->title_len, has_res, o->res_len);
  if (!n) return oom(r->word, r->asked);
  memcpy(n->path, r->canon, plen);
  n->path[plen] = '/';
  bk_name_show(raw, raw_len, n->path + plen + 1);
  memcpy(n->id, o->id, o->id_len);
  if (has_title) memcpy(n->title, o->title, o->title_len);
  if (has_res) memcpy(n->res, o->res, o->res_len);
  n->folder = o->container;
  n->size = !o->container && o->has_size ? o->size : -1;
  n->year = year_of(o->year, o->year_len);
  if (!n->year) n->year = year_of(o->date, o->date_len);
  const node *kept = tree_put(&s->known, n);
  if (!kept) return oom(r->word, r->asked);
  if (r->req && r->taken < r->room) {
    fill_item(&r->req->items[r->first + r->taken], kept, plen);
  } else if (r->req && !batch_add(s, kept->path, r->start + o->place)) {
    return oom(r->word, r->asked);
  }
  ++r->taken;
  return 0;
}

// One Browse of dir from start, at most want children taken; counts out.
int browse_page(state *s, node *dir, reading *r, uint64_t start, browse_counts *counts, const volatile int *cancel) {
  browse_parser *p;
  if (browse_create(&p, on_child, r)) return oom(r->word, r->asked);
  r->taken = 0;
  r->start = start;
  r->held_full = false;
  int rc = browse(&s->sess, dir->id, start, r->want, p, r->word, r->asked, cancel);
  *counts = *browse_result(p);
  // An object passed over (without an id) still takes its place: the next
  // page starts after it, so that no child is given twice.
  r->used = counts->objects < r->want ? counts->objects : r->want;
  if (r->held_full && r->held_end < r->used) r->used = r->held_end;
  browse_free(p);
  if (rc == 0 && counts->has_update) {
    if (dir->has_update && dir->update != counts->update_id) s->stale = true;
    dir->has_update = true;
    dir->update = counts->update_id;
  }
  return rc;
}

// Whether children remain after next, by what the answer said (used: the
// places it covered).
bool more_after(const browse_counts &c, uint64_t used, uint64_t asked, uint64_t next) {
  if (used == 0) return false; // a server that gives nothing more ends the folder
  if (c.has_total && c.total > 0) return next < c.total;
  return used == asked;
}

// Names the first upto children of dir in m (the tree learns them too);
// upto UINT64_MAX reads the whole container and marks it complete.
int read_names(state *s, node *dir, const char *canon, const char *asked, namer *m, uint64_t upto, const char *word,
               const volatile int *cancel) {
  uint64_t index = 0;
  for (;;) {
    const uint64_t want = upto - index < k_walk_page ? upto - index : k_walk_page;
    if (want == 0) return 0;
    reading r = {s, word, canon, asked, m, want, 0, 0, nullptr, 0, 0, 0, false, 0};
    browse_counts c;
    if (const int rc = browse_page(s, dir, &r, index, &c, cancel)) return rc;
    index += r.used;
    if (!more_after(c, r.used, want, index)) break;
  }
  if (upto == UINT64_MAX) dir->complete = true;
  return 0;
}

// The node at a canonical path, walking from the deepest folder known.
// Every failure names asked, the path the call was for, not the container
// on the way.
int walk_to(state *s, const char *canon, const char *asked, const char *word, node **out, const volatile int *cancel) {
  const size_t len = strlen(canon);
  if ((*out = tree_find(&s->known, canon, len))) return 0;
  const char *slash = static_cast<const char *>(memrchr(canon, '/', len));
  char *parent = slash == canon ? dup_n("/", 1) : dup_n(canon, static_cast<size_t>(slash - canon));
  if (!parent) return oom(word, asked);
  node *dir;
  int rc = walk_to(s, parent, asked, word, &dir, cancel);
  if (rc == 0 && !dir->folder) rc = bk_fail(TARNU_NOT_FOUND, "upnp: %s '%s': no such entry", word, asked);
  if (rc == 0 && !dir->complete) {
    namer m = {};
    rc = read_names(s, dir, parent, asked, &m, UINT64_MAX, word, cancel);
    namer_clear(&m);
  }
  free(parent);
  if (rc) return rc;
  if (!(*out = tree_find(&s->known, canon, len))) return bk_fail(TARNU_NOT_FOUND, "upnp: %s '%s': no such entry", word, asked);
  return 0;
}

int walk(state *s, const char *canon, const char *word, node **out, const volatile int *cancel) {
  return walk_to(s, canon, canon, word, out, cancel);
}

void list_forget(state *s) {
  batch_clear(s);
  s->list_more = false;
  namer_clear(&s->list_names);
  free(s->list_path);
  s->list_path = nullptr;
  s->list_next = 0;
}

// "TOKEN:INDEX:UPDATEID" (the UpdateID "-" when the server gives none).
bool read_cursor(const char *c, uint64_t *token, uint64_t *index, bool *has_update, uint64_t *update) {
  if (!bk_parse_u64(&c, token) || *c++ != ':' || !bk_parse_u64(&c, index) || *c++ != ':') return false;
  *has_update = *c != '-';
  if (!*has_update) return c[1] == '\0';
  return bk_parse_u64(&c, update) && *c == '\0';
}

int upnp_list(void *ctx, const char *path, tarnu_list_request *req) {
  state *s = state_of(ctx);
  if (!s->open) return bk_fail(TARNU_NOT_OPEN, "upnp: list: not open");
  if (refresh(s)) return oom("list", path);
  bk_texts_reset(&s->page);
  char *canon;
  if (const int rc = bk_canonical(k_id, "list", path, &canon)) return rc;
  node *dir;
  int rc = walk(s, canon, "list", &dir, req->cancel);
  if (rc == 0 && !dir->folder) rc = bk_fail(TARNU_INVALID_ARG, "upnp: list '%s': not a folder", canon);
  uint64_t token = 0, index = 0, update = 0;
  bool has_update = false;
  if (rc == 0 && req->cursor && !read_cursor(req->cursor, &token, &index, &has_update, &update))
    rc = bk_fail(TARNU_INVALID_ARG, "upnp: list '%s': a cursor this backend did not give", canon);
  // A first page, or a cursor of another listing than the one held (or
  // of a place no longer held): the names given before the cursor's index
  // are given again.
  const bool held = rc == 0 && req->cursor && token == s->list_token && s->list_path &&
                    strcmp(s->list_path, canon) == 0 &&
                    (index == s->list_next || (s->batch_n && index >= s->batch[0].place && index < s->list_next));
  bool fresh = !held;
  const size_t plen = strcmp(canon, "/") == 0 ? 0 : strlen(canon);
  uint64_t served = 0; // records of the page from the held batch
  reading r = {s, "list", canon, canon, &s->list_names, 0, 0, 0, req, 0, 0, 0, false, 0};
  bool more = false;
  uint64_t next = index; // the server's index the next page starts at
  for (int round = 0; rc == 0 && round < 2; ++round) {
    if (fresh) {
      list_forget(s);
      s->list_token = ++s->tokens;
      if (!(s->list_path = dup_n(canon, strlen(canon)))) rc = oom("list", canon);
      if (rc == 0 && index) rc = read_names(s, dir, canon, canon, &s->list_names, index, "list", req->cancel);
      s->list_next = index;
      s->list_more = true;
    }
    if (rc) break;
    // The page's first records from the children held, then from a Browse
    // after them asking for at least k_list_batch (the surplus is held for
    // the pages after).
    size_t j = 0;
    while (j < s->batch_n && s->batch[j].place < index) ++j;
    for (; j < s->batch_n && served < req->cap; ++j) {
      const node *kept = tree_find(&s->known, s->batch[j].path, strlen(s->batch[j].path));
      if (!kept) {
        rc = bk_fail(TARNU_NOT_FOUND, "upnp: list '%s': no such entry", canon);
        break;
      }
      fill_item(&req->items[served++], kept, plen);
    }
    next = j < s->batch_n ? s->batch[j].place : s->list_next;
    r.taken = 0;
    if (rc || served == req->cap || !s->list_more) break;
    const uint64_t room = req->cap - served;
    batch_clear(s);
    r.want = room > k_list_batch ? room : k_list_batch;
    r.first = served;
    r.room = room;
    browse_counts c = {};
    rc = browse_page(s, dir, &r, s->list_next, &c, req->cancel);
    // The container changed since the page before: its names are given
    // again from the start in its new order, and the page read once more.
    if (rc == 0 && !fresh && has_update && c.has_update && c.update_id != update) {
      for (uint64_t i = 0; i < served + (r.taken < room ? r.taken : room); ++i) req->items[i].fields = 0;
      served = 0;
      fresh = true;
      continue;
    }
    if (rc) break;
    s->list_next += r.used;
    s->list_more = r.held_full || more_after(c, r.used, r.want, s->list_next);
    served += r.taken < room ? r.taken : room;
    next = s->batch_n ? s->batch[0].place : s->list_next;
    if (c.has_update) {
      s->list_has_update = true;
      s->list_update = c.update_id;
    } else {
      s->list_has_update = false;
    }
    break;
  }
  more = next < s->list_next || s->list_more;
  if (rc == 0) {
    req->count = served;
    if (more) {
      if (s->list_has_update)
        snprintf(s->cursor, sizeof s->cursor, "%llu:%llu:%llu", static_cast<unsigned long long>(s->list_token),
                 static_cast<unsigned long long>(next), static_cast<unsigned long long>(s->list_update));
      else
        snprintf(s->cursor, sizeof s->cursor, "%llu:%llu:-", static_cast<unsigned long long>(s->list_token),
                 static_cast<unsigned long long>(next));
      req->more = 1;
      req->next_cursor = s->cursor;
    }
  } else {
    for (uint64_t i = 0; i < req->cap; ++i) req->items[i].fields = 0;
    req->count = 0;
    list_forget(s);
  }
  free(canon);
  return rc;
}

int upnp_describe(void *ctx, const bk_path *p, bk_found *out) {
  state *s = state_of(ctx);
  node *n;
  if (const int rc = walk(s, p->canon, p->word, &n, nullptr)) return rc;
  s->last = n;
  *out = bk_found{n->folder ? 1 : 0, n->size >= 0 ? F_SIZE : 0u, n->size, -1};
  return 0;
}

// The normalized URL of n's resource (free it) when it lies on the
// device's own origin without credentials; else NULL with the failure's
// code in *rc (code, when the URL is of another origin or none; out of
// memory as such).
char *own_resource(state *s, const node *n, int code, const char *word, const char *canon, int *rc) {
  char *url = nullptr;
  bool oom = false;
  *rc = 0;
  if (n->res && same_origin(&s->sess, n->res, strlen(n->res), &url, &oom)) return url;
  if (oom || bk_alloc_watch_failed()) {
    *rc = bk_fail(TARNU_OOM, "upnp: %s '%s': out of memory", word, canon);
  } else {
    *rc = bk_fail(code, "upnp: %s '%s': the item has no resource on the device's own origin", word, canon);
  }
  return nullptr;
}

int upnp_locate(void *ctx, const bk_path *p, const bk_found *, bk_out *o) {
  state *s = state_of(ctx);
  if (!s->last) return bk_fail(TARNU_INVALID_ARG, "upnp: locator '%s': no such file", p->canon);
  int rc;
  char *url = own_resource(s, s->last, TARNU_INVALID_ARG, "locator", p->canon, &rc);
  if (!url) return rc;
  // Without the query: a token may ride in it (reads still send it).
  bk_out_put(o, url, strcspn(url, "?"));
  free(url);
  return 0;
}

const bk_lookup k_lookup = {k_id, true, upnp_describe, upnp_locate};

int upnp_stat(void *ctx, const char *path, tarnu_item *out) {
  state *s = state_of(ctx);
  if (s->open && refresh(s)) return oom("stat", path);
  s->last = nullptr;
  const int rc = bk_stat(&k_lookup, s, s->open, path, out, &s->call);
  if (rc == 0 && s->last) {
    const node *n = s->last;
    if (n->title) {
      out->fields |= F_TITLE;
      out->title = n->title;
    }
    if (n->year) {
      out->fields |= F_YEAR;
      out->year = n->year;
    }
    if (bk_utf8_valid(n->id, strlen(n->id))) {
      out->fields |= F_ID;
      out->id = n->id;
    }
  }
  return rc;
}

int upnp_locator(void *ctx, const char *path, char *out, uint64_t out_len) {
  state *s = state_of(ctx);
  if (s->open && refresh(s)) return oom("locator", path);
  s->last = nullptr;
  return bk_locator(&k_lookup, ctx, s->open, path, out, out_len);
}

int upnp_read(void *ctx, tarnu_read_request *req) {
  state *s = state_of(ctx);
  if (!s->open) return bk_fail(TARNU_NOT_OPEN, "upnp: read: not open");
  if (refresh(s)) return oom("read", req->path);
  char *canon;
  if (const int rc = bk_canonical(k_id, "read", req->path, &canon)) return rc;
  node *n;
  int rc = walk(s, canon, "read", &n, req->cancel);
  if (rc == 0 && n->folder) rc = bk_fail(TARNU_INVALID_ARG, "upnp: read '%s': a folder", canon);
  char *url = nullptr;
  if (rc == 0) url = own_resource(s, n, TARNU_UNSUPPORTED, "read", canon, &rc);
  // A range past the end of a resource of known size is not asked for:
  // servers differ in how they answer one.
  uint64_t len = req->len;
  if (rc == 0 && n->size >= 0) {
    const uint64_t size = static_cast<uint64_t>(n->size);
    len = req->offset >= size ? 0 : len < size - req->offset ? len : size - req->offset;
  }
  if (rc == 0 && len > 0) rc = read_range(&s->sess, url, req->offset, req->buf, len, n->size, &req->got, canon, req->cancel);
  free(url);
  free(canon);
  return rc;
}

void upnp_close(void *ctx) {
  state *s = state_of(ctx);
  session_close(&s->sess);
  tree_clear(&s->known);
  list_forget(s);
  bk_texts_free(&s->page);
  bk_texts_free(&s->call);
  *s = state{};
}

int upnp_open(void *ctx, const char *config) {
  static const char *const k_keys[] = {"url", "timeout_ms", "request_timeout_ms", BK_FOLDER_LIMIT_KEYS, nullptr};
  state *s = state_of(ctx);
  upnp_close(ctx);
  bk_alloc_watch_reset();
  if (!s_curl_ready) {
    // Once per process: curl's global state (and its TLS library's) stays.
    // Its allocations go through the watch, so that a refusal it reports
    // as another failure is still out of memory.
    const CURLcode g = curl_global_init_mem(CURL_GLOBAL_DEFAULT, bk_watch_malloc, bk_watch_free, bk_watch_realloc,
                                            bk_watch_strdup, bk_watch_calloc);
    if (g != CURLE_OK)
      return bk_fail(g == CURLE_OUT_OF_MEMORY || bk_alloc_watch_failed() ? TARNU_OOM : TARNU_TRANSPORT,
                     "upnp: open: %s", curl_easy_strerror(g));
    s_curl_ready = true;
  }
  bk_config c;
  if (const int rc = bk_config_read(&c, k_id, config, k_keys)) return rc;
  const char *url = nullptr;
  uint64_t timeout = 0, request_timeout = 0;
  int rc = bk_config_string(&c, "url", true, &url);
  if (rc == 0) rc = bk_config_uint(&c, "timeout_ms", k_default_timeout_ms, 1, 3600000, &timeout);
  if (rc == 0)
    rc = bk_config_uint(&c, "request_timeout_ms", k_default_request_timeout_ms, 1, 3600000, &request_timeout);
  if (rc == 0) rc = bk_config_folder_limit(&c, &s->limit);
  if (rc == 0) rc = session_open(&s->sess, url, timeout, request_timeout);
  bk_config_free(&c);
  if (rc == 0) {
    s->stale = true;
    if (refresh(s)) rc = bk_fail(TARNU_OOM, "upnp: open: out of memory");
  }
  if (rc == 0) {
    s->open = true;
  } else {
    upnp_close(ctx);
  }
  return rc;
}

const tarnu_backend k_backend = {
    sizeof(tarnu_backend), k_id, CAP_STAT | CAP_KNOWN_META | CAP_STABLE_ID | CAP_READ, &s_state, upnp_open,
    upnp_list, upnp_stat, upnp_locator, upnp_close, upnp_read,
};

} // namespace
} // namespace upnp

extern "C" const tarnu_backend *tarnu_backend_upnp(void) { return &upnp::k_backend; }
