// The fake backend's tree: the node store, its path index and the loader.
#pragma once

#include <stddef.h>
#include <stdint.h>

// One folder or file. Texts point into the store's text blocks; kids is the
// node's own allocation. A node is known by its index, never by its address:
// the array moves when it grows.
struct fake_node {
  const char *name;
  const char *path;   // key of the path index
  const char *title;  // with F_TITLE
  const char *id;     // with F_ID
  int32_t is_folder;  // as the tree gave it; nonzero counts as a folder
  int32_t year;       // with F_YEAR
  uint32_t fields;    // F_SIZE, F_MTIME, F_TITLE, F_YEAR, F_ID
  int64_t size;       // -1 until read
  int64_t mtime_ms;   // -1 until read
  int32_t *kids;      // children's indices in load order
  size_t kid_count;
  size_t kid_cap;
};

// The store: s_nn nodes in use, the root at index 0 when any.
extern fake_node *s_nodes;
extern size_t s_nn;

// Index of the first node entered with the normalised path (trailing slashes
// dropped; nothing left means "/"), or -1. A normalised key longer than
// 4096 bytes finds nothing.
int find_node(const char *path);

// tarnu_fake_load_tree without the refusal inside a backend's operation, for
// the fake's own open, which loads the default tree.
int fake_load_tree(const char *json);
