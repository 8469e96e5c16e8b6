// SPDX-License-Identifier: MIT
// What the upnp backend has learned of the server's tree: each shown path
// with its object (id, title, year, size, resource), and the names given to
// the children of one container as they are read in the server's order.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "folder_limit.h"

namespace upnp {

struct node {
  node *next;  // in its bucket
  char *path;  // canonical shown path
  char *id;    // the object id
  char *title; // as the server gives it; NULL when it is not valid UTF-8
  char *res;   // the first resource's URL as the server gave it; NULL: none
  int32_t year;     // 0: none
  int64_t size;     // -1: none
  bool folder;
  bool complete;    // a folder whose every child is held
  bool has_update;  // the container's UpdateID as last read
  uint64_t update;
};

struct tree {
  node **buckets;
  size_t nb, n;
};

node *tree_find(const tree *t, const char *path, size_t len);
// A node in one allocation with room for its texts (path_len and id_len
// bytes, title_len and res_len bytes when has_title and has_res; each with
// its NUL, which is written here): the caller writes them. NULL when memory
// ran out.
node *tree_node_new(size_t path_len, size_t id_len, bool has_title, size_t title_len, bool has_res, size_t res_len);
// Adds n (from tree_node_new, taken over), dropping the node held for the
// same path. NULL when memory ran out (n then freed).
node *tree_put(tree *t, node *n);
void tree_clear(tree *t);

// The names given in one container so far: two children with one title
// get distinct names ("Title", "Title (2)", ...), alike on every reading
// of the container in the same order.
struct name_rec;
struct namer {
  name_rec **buckets;
  size_t nb, n;
  bk_folder_count count;
};

// The raw name of the next child titled title (n bytes): empty, "." and
// ".." titles are named "untitled". *raw lives until namer_clear. 0 or
// TARNU_OOM.
int namer_give(namer *m, const char *title, size_t n, const char **raw, size_t *raw_len);
void namer_clear(namer *m);

} // namespace upnp
