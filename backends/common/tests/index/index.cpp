// SPDX-License-Identifier: MIT
// The "index" backend. The open reads the index file whole into a flat
// list of nodes (every implied folder made a node of its own); a folder is
// read into a snapshot by picking the nodes whose parent it is, and stat
// and locator find one node by its raw path. Everything else (paging,
// paths, the name scheme, the record fill, the locator's end) is common.
#include "tarnu_backend_index.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "config.h"
#include "fail.h"
#include "folder_limit.h"
#include "locator.h"
#include "lookup.h"
#include "paths.h"
#include "snapshot.h"
#include "texts.h"

namespace {

constexpr const char *k_id = "index";

struct node {
  char *path; // raw, "/a/b"
  size_t parent_len; // bytes of the parent's path ("" for the root's children)
  bool folder;
  int64_t size, mtime_ms; // -1: unknown
};

struct index_state {
  bool open;
  char *file; // the index's absolute path, for locators
  node *nodes;
  size_t n, cap;
  bk_lister lister;
  bk_texts call;
};

index_state s_state = {};

index_state *state_of(void *ctx) { return static_cast<index_state *>(ctx); }

const node *find(const index_state *s, const char *raw, size_t len) {
  for (size_t i = 0; i < s->n; ++i)
    if (strlen(s->nodes[i].path) == len && memcmp(s->nodes[i].path, raw, len) == 0) return &s->nodes[i];
  return nullptr;
}

// Adds the node at raw (len bytes) unless it is there; a folder above a
// file turns a file node of that path into a folder.
int add(index_state *s, const char *raw, size_t len, bool folder, int64_t size, int64_t mtime_ms) {
  if (const node *had = find(s, raw, len)) {
    if (folder) const_cast<node *>(had)->folder = true;
    return 0;
  }
  if (s->n == s->cap) {
    const size_t grown = s->cap ? s->cap * 2 : 16;
    node *more = static_cast<node *>(realloc(s->nodes, grown * sizeof *more));
    if (!more) return TARNU_OOM;
    s->nodes = more;
    s->cap = grown;
  }
  char *path = static_cast<char *>(malloc(len + 1));
  if (!path) return TARNU_OOM;
  memcpy(path, raw, len);
  path[len] = '\0';
  const char *slash = static_cast<const char *>(memrchr(path, '/', len));
  s->nodes[s->n++] = node{path, static_cast<size_t>(slash - path), folder, folder ? -1 : size, mtime_ms};
  return 0;
}

bool read_number(const char **p, int64_t *out) {
  if (**p == '-' && (*p)[1] == ' ') {
    *out = -1;
    *p += 2;
    return true;
  }
  uint64_t v;
  if (!bk_parse_u64(p, &v) || **p != ' ' || v > INT64_MAX) return false;
  *out = static_cast<int64_t>(v);
  ++*p;
  return true;
}

// One line: its numbers, then every folder on the way to its path and the
// path itself, each through the common path rules.
int add_line(index_state *s, const char *line, long number) {
  int64_t size, mtime;
  const char *p = line;
  if (!read_number(&p, &size) || !read_number(&p, &mtime) || *p != '/')
    return bk_fail(TARNU_TRANSPORT, "index: open: line %ld is not 'SIZE MTIME_MS /PATH'", number);
  const bool folder = p[strlen(p) - 1] == '/';
  char *clean = static_cast<char *>(malloc(strlen(p) + 1));
  if (!clean) return bk_fail(TARNU_OOM, "index: open: out of memory");
  size_t len = 0, n;
  int rc = 0;
  for (const char *q = p, *seg; rc == 0 && ((seg = bk_next_segment(&q, &n)), n > 0);) {
    if ((n == 1 && seg[0] == '.') || (n == 2 && seg[0] == '.' && seg[1] == '.')) {
      rc = bk_fail(TARNU_TRANSPORT, "index: open: line %ld holds a '.' or '..' segment", number);
      break;
    }
    clean[len++] = '/';
    memcpy(clean + len, seg, n);
    len += n;
    const bool last = q[strspn(q, "/")] == '\0';
    // An implied folder knows no time of its own.
    if (add(s, clean, len, !last || folder, size, last ? mtime : -1) != 0)
      rc = bk_fail(TARNU_OOM, "index: open: out of memory");
  }
  free(clean);
  return rc;
}

int read_index(index_state *s, const char *file) {
  FILE *f = fopen(file, "re");
  if (!f) {
    const int e = errno;
    return bk_fail(bk_status_of_errno(e), "index: open: file '%s': %s", file, strerror(e));
  }
  char *line = nullptr;
  size_t cap = 0;
  int rc = 0;
  long number = 0;
  for (ssize_t got; rc == 0;) {
    errno = 0;
    if ((got = getline(&line, &cap, f)) < 0) {
      // The end, or a read that failed (memory included): never half an
      // index.
      if (errno != 0) rc = bk_fail(bk_status_of_errno(errno), "index: open: file '%s': %s", file, strerror(errno));
      break;
    }
    ++number;
    if (got > 0 && line[got - 1] == '\n') line[--got] = '\0';
    if (got > 0) rc = add_line(s, line, number);
  }
  free(line);
  fclose(f);
  return rc;
}

int read_folder(void *ctx, const char *canon, bk_snapshot *snap, const volatile int *cancel) {
  const index_state *s = state_of(ctx);
  char *raw;
  if (int rc = bk_raw_path(k_id, "list", canon, &raw)) return rc;
  // The parent length of the root's children is 0, as is the root's own.
  const size_t len = strcmp(raw, "/") == 0 ? 0 : strlen(raw);
  const node *self = len ? find(s, raw, len) : nullptr;
  int rc = 0;
  if (len && !self) {
    rc = bk_fail(TARNU_NOT_FOUND, "index: list '%s': no such entry", canon);
  } else if (self && !self->folder) {
    rc = bk_fail(TARNU_INVALID_ARG, "index: list '%s': not a folder", canon);
  }
  for (size_t i = 0; rc == 0 && i < s->n; ++i) {
    if ((i & 63) == 0 && bk_cancelled(cancel)) rc = TARNU_CANCELLED;
    const node &nd = s->nodes[i];
    if (rc || nd.parent_len != len || memcmp(nd.path, raw, len) != 0) continue;
    const char *name = nd.path + len + 1;
    const uint32_t fields = F_SIZE | F_MTIME;
    if (bk_snapshot_add(snap, name, strlen(name), nd.folder, fields, nd.size, nd.mtime_ms) != 0)
      rc = bk_fail(TARNU_OOM, "index: list '%s': out of memory", canon);
  }
  free(raw);
  return rc;
}

// The node at p; the root is a folder of its own.
int index_describe(void *ctx, const bk_path *p, bk_found *out) {
  if (p->raw.n == 0) {
    out->is_folder = 1;
    return 0;
  }
  const node *nd = find(state_of(ctx), p->raw_text, strlen(p->raw_text));
  if (!nd) return bk_fail(TARNU_NOT_FOUND, "index: %s '%s': no such entry", p->word, p->canon);
  *out = bk_found{nd->folder ? 1 : 0, F_SIZE | F_MTIME, nd->size, nd->mtime_ms};
  return 0;
}

// "file://", the index's path, "#" and the entry's raw path.
int index_locate(void *ctx, const bk_path *p, const bk_found *, bk_out *o) {
  const index_state *s = state_of(ctx);
  bk_out_put(o, "file://", 7);
  bk_out_encode(o, s->file, strlen(s->file), "/");
  bk_out_put(o, "#", 1);
  bk_out_encode(o, p->raw_text, strlen(p->raw_text), "/");
  return 0;
}

const bk_lookup k_lookup = {k_id, false, index_describe, index_locate};

void index_close(void *ctx) {
  index_state *s = state_of(ctx);
  bk_lister_free(&s->lister);
  bk_texts_free(&s->call);
  for (size_t i = 0; i < s->n; ++i) free(s->nodes[i].path);
  free(s->nodes);
  free(s->file);
  *s = index_state{};
}

int index_open(void *ctx, const char *config) {
  static const char *const k_keys[] = {"index", BK_FOLDER_LIMIT_KEYS, nullptr};
  index_state *s = state_of(ctx);
  index_close(ctx);
  s->lister.backend = k_id;
  bk_config c;
  if (int rc = bk_config_read(&c, k_id, config, k_keys)) return rc;
  const char *file;
  int rc = bk_config_string(&c, "index", true, &file);
  if (rc == 0) rc = bk_config_folder_limit(&c, &s->lister.limit);
  if (rc == 0 && !(s->file = realpath(file, nullptr))) {
    const int e = errno;
    rc = bk_fail(bk_status_of_errno(e), "index: open: file '%s': %s", file, strerror(e));
  }
  if (rc == 0) rc = read_index(s, s->file);
  bk_config_free(&c);
  if (rc == 0) {
    s->open = true;
  } else {
    index_close(ctx);
  }
  return rc;
}

int index_list(void *ctx, const char *path, tarnu_list_request *req) {
  index_state *s = state_of(ctx);
  if (!s->open) return bk_fail(TARNU_NOT_OPEN, "index: list: not open");
  return bk_list(&s->lister, path, req, read_folder, s);
}

int index_stat(void *ctx, const char *path, tarnu_item *out) {
  index_state *s = state_of(ctx);
  return bk_stat(&k_lookup, s, s->open, path, out, &s->call);
}

int index_locator(void *ctx, const char *path, char *out, uint64_t out_len) {
  return bk_locator(&k_lookup, ctx, state_of(ctx)->open, path, out, out_len);
}

const tarnu_backend k_backend = {
    sizeof(tarnu_backend), k_id, CAP_STAT, &s_state, index_open, index_list, index_stat, index_locator, index_close,
    nullptr,
};

} // namespace

extern "C" const tarnu_backend *tarnu_backend_index(void) { return &k_backend; }
