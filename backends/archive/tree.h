// SPDX-License-Identifier: MIT
// The archive's tree as a compact index: one 40-byte node per shown path
// (members and the folders their names imply), every name stored once in
// one text block, and per folder its children in one shared array sorted
// by the bytes of their shown names. While members arrive, a hash table
// finds (folder, name) pairs; once the table is read it is dropped, and
// paths are found by binary search in the sorted children.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace arc {

constexpr uint32_t k_none = UINT32_MAX;

// Limits: an archive beyond them is refused.
constexpr uint64_t k_max_members = 10000000;
constexpr uint32_t k_max_nodes = 20000000;
constexpr size_t k_max_path = 4096;               // bytes of a shown path
constexpr uint64_t k_max_name_bytes = 2ull << 30; // all shown names together

// K_SYMLINK: a symbolic link while the table is read; tree_finish makes it
// the file or folder it leads to, or K_GONE.
enum kind : uint8_t { K_FILE = 0, K_FOLDER = 1, K_LINK = 2, K_GONE = 3, K_SYMLINK = 4 };

// Symbolic links followed in one lookup of their target, as the kernel
// allows.
constexpr unsigned k_max_symlinks = 40;

struct node {
  int64_t size;
  int64_t mtime_ms;
  uint64_t name_off; // the shown name in names, NUL-terminated
  uint32_t parent;   // k_none for the root
  uint32_t first;    // folders: children[first .. first + count);
  uint32_t count;    // files: where the data is, low and high half (node_where)
  uint16_t name_len;
  uint8_t kind;
  uint8_t bits; // F_SIZE | F_MTIME; b_has_child while the table is read
};

// Where a file's data is: the archive's own record of it (for a zip read
// from its directory, the record's offset; else the member's position in
// the archive library's order of headers).
inline uint64_t node_where(const node &n) { return n.first | static_cast<uint64_t>(n.count) << 32; }
inline void set_where(node *n, uint64_t where) {
  n->first = static_cast<uint32_t>(where);
  n->count = static_cast<uint32_t>(where >> 32);
}

struct link;

struct tree {
  node *nodes;
  uint32_t n, cap;
  char *names;
  uint64_t names_len, names_cap;
  uint32_t *children;
  uint64_t members; // members read, shown or not
  // The folder of the member added last, by the raw bytes before its last
  // segment: members of one folder usually follow each other.
  bool prev_valid;
  uint32_t prev_folder;
  size_t prev_len, prev_shown;
  char prev[k_max_path];
  // While the table is read:
  uint64_t *slots;
  uint64_t slot_mask;
  link *links;
  uint32_t nlinks, links_cap;
  char *link_text;
  uint64_t link_text_len, link_text_cap;
  // Symbolic links left out by tree_finish (a loop, a dangling target, one
  // out of the archive), for the notice: how many, the first one's path
  // and why.
  uint64_t skipped_links;
  const char *skipped_why;
  char skipped_path[256];
};

enum result { A_OK = 0, A_OOM, A_LIMIT };

// An empty tree holding the root folder.
result tree_init(tree *t);
// Adds one member under its raw (decoded) path. kind is K_FILE, K_FOLDER,
// K_LINK (a hard link to target, a raw path) or K_SYMLINK (a symbolic link
// to target, relative to the member's folder); fields holds F_SIZE and
// F_MTIME; where says where its data is (node_where). A path with a ".."
// segment, or naming the root, is left out.
// On A_LIMIT, *why says which limit.
result tree_add(tree *t, const char *raw, size_t len, uint8_t kind, uint32_t fields, int64_t size, int64_t mtime_ms,
                uint64_t where, const char *target, size_t target_len, const char **why);
// Ends the read: hard links take their files' size, time and data (or are
// left out when they name no file), a file whose data came with a link to
// it (cpio's hard links carry it on their last name) takes the link's size
// and data, children are sorted, and the parts only the read needed are
// freed. A symbolic link becomes what its target is: a file with the
// target's size, time and data, or a folder that shares the target's
// children; one that leads nowhere, out of the archive, around a loop
// (more than k_max_symlinks links on the way) or to a folder holding it is
// left out and counted in skipped_links.
result tree_finish(tree *t);
void tree_free(tree *t);

// The node of a canonical shown path ("/" or "/a/b"), or k_none.
uint32_t tree_find(const tree *t, const char *canon);
inline const char *tree_name(const tree *t, uint32_t id) { return t->names + t->nodes[id].name_off; }
// Bytes the finished tree holds.
uint64_t tree_bytes(const tree *t);

} // namespace arc
