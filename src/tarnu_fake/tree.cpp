// SPDX-License-Identifier: MIT
// The fake tree: node store, text blocks, path index, loader and generator.
#include "tree.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <yyjson.h>

#include "errors.h"
#include "tarnu.h"

fake_node *s_nodes;
size_t s_nn;

namespace {

constexpr int k_max_depth = 64;
constexpr uint32_t k_max_generate = 1000000;
constexpr size_t k_key_max = 4096;
// Indices stay below INT32_MAX so that an index slot (index + 1) still fits.
constexpr size_t k_max_nodes = INT32_MAX;
constexpr uint64_t k_hash_start = 1469598103u;
constexpr uint64_t k_hash_mult = 16777619u;

size_t s_ncap;
int32_t *s_hash;  // node index + 1 per slot; 0 is empty
size_t s_hcap;
char s_norm[k_key_max + 2];

// Every text of the store lives in these blocks, bump-allocated and released
// together: a node costs no allocation of its own for its texts.
struct text_block {
  text_block *next;
  size_t used;
  size_t cap;
};
constexpr size_t k_block_bytes = 64 * 1024;
constexpr size_t k_own_block_over = 4 * 1024;  // longer texts get a block of their own
text_block *s_blocks;                          // the block being filled comes first

char *block_data(text_block *b) { return reinterpret_cast<char *>(b + 1); }

text_block *block_new(size_t cap) {
  if (cap > SIZE_MAX - sizeof(text_block)) return nullptr;
  auto *b = static_cast<text_block *>(malloc(sizeof(text_block) + cap));
  if (b) {
    b->used = 0;
    b->cap = cap;
  }
  return b;
}

char *text_alloc(size_t n) {
  text_block *cur = s_blocks;
  if (cur && cur->cap - cur->used >= n) {
    char *p = block_data(cur) + cur->used;
    cur->used += n;
    return p;
  }
  bool own = n > k_own_block_over;
  text_block *b = block_new(own ? n : k_block_bytes - sizeof(text_block));
  if (!b) return nullptr;
  b->used = n;
  if (own && cur) {  // keep filling the current block
    b->next = cur->next;
    cur->next = b;
  } else {
    b->next = cur;
    s_blocks = b;
  }
  return block_data(b);
}

const char *text_copy(const char *s, size_t len) {
  char *p = text_alloc(len + 1);
  if (p) {
    memcpy(p, s, len);
    p[len] = '\0';
  }
  return p;
}

// The child path rule: "/" + name under "/", else parent + "/" + name. The
// node's name is the tail of its path, so one text serves both.
bool set_child_texts(fake_node *n, const char *parent_path, const char *name, size_t len) {
  size_t plen = strcmp(parent_path, "/") == 0 ? 0 : strlen(parent_path);
  char *p = text_alloc(plen + 1 + len + 1);
  if (!p) return false;
  memcpy(p, parent_path, plen);
  p[plen] = '/';
  memcpy(p + plen + 1, name, len);
  p[plen + 1 + len] = '\0';
  n->path = p;
  n->name = p + plen + 1;
  return true;
}

// Appends a fresh node and returns its index, or -1 when out of memory.
int append_node() {
  if (s_nn >= k_max_nodes) return -1;
  if (s_nn == s_ncap) {
    size_t cap = s_ncap ? s_ncap * 2 : 256;
    if (cap > k_max_nodes) cap = k_max_nodes;
    auto *grown = static_cast<fake_node *>(realloc(s_nodes, cap * sizeof(fake_node)));
    if (!grown) return -1;
    s_nodes = grown;
    s_ncap = cap;
  }
  fake_node *n = &s_nodes[s_nn];
  memset(n, 0, sizeof *n);
  n->size = -1;
  n->mtime_ms = -1;
  return static_cast<int>(s_nn++);
}

uint64_t hash_path(const char *s) {
  uint64_t h = k_hash_start;
  for (; *s; ++s) h = (h ^ static_cast<unsigned char>(*s)) * k_hash_mult;
  return h;
}

// The slot that holds key, or the empty slot where the probe for it ends.
size_t probe(const char *key) {
  size_t mask = s_hcap - 1;
  size_t i = hash_path(key) & mask;
  while (s_hash[i] && strcmp(s_nodes[s_hash[i] - 1].path, key) != 0) i = (i + 1) & mask;
  return i;
}

bool hash_grow() {
  size_t cap = s_hcap ? s_hcap * 2 : 1024;
  auto *table = static_cast<int32_t *>(calloc(cap, sizeof(int32_t)));
  if (!table) return false;
  for (size_t i = 0; i < s_hcap; ++i) {
    if (!s_hash[i]) continue;
    size_t j = hash_path(s_nodes[s_hash[i] - 1].path) & (cap - 1);
    while (table[j]) j = (j + 1) & (cap - 1);
    table[j] = s_hash[i];
  }
  free(s_hash);
  s_hash = table;
  s_hcap = cap;
  return true;
}

// Enters the node under its path unless a node with that path is in already.
int hash_insert(int index) {
  if (2 * s_nn + 2 > s_hcap && !hash_grow()) return TARNU_OOM;
  size_t i = probe(s_nodes[index].path);
  if (!s_hash[i]) s_hash[i] = index + 1;
  return TARNU_OK;
}

int add_kid(int parent, int child) {
  fake_node *p = &s_nodes[parent];
  if (p->kid_count == p->kid_cap) {
    size_t cap = p->kid_cap ? p->kid_cap * 2 : 8;
    auto *grown = static_cast<int32_t *>(realloc(p->kids, cap * sizeof(int32_t)));
    if (!grown) return TARNU_OOM;
    p->kids = grown;
    p->kid_cap = cap;
  }
  p->kids[p->kid_count++] = child;
  return TARNU_OK;
}

// Enters a new node in the index and its parent's child list.
int link_node(int parent, int index) {
  if (hash_insert(index) != TARNU_OK) return TARNU_OOM;
  if (parent >= 0 && add_kid(parent, index) != TARNU_OK) return TARNU_OOM;
  return TARNU_OK;
}

void tree_free() {
  for (size_t i = 0; i < s_nn; ++i) free(s_nodes[i].kids);
  free(s_nodes);
  free(s_hash);
  while (s_blocks) {
    text_block *next = s_blocks->next;
    free(s_blocks);
    s_blocks = next;
  }
  s_nodes = nullptr;
  s_hash = nullptr;
  s_nn = 0;
  s_ncap = 0;
  s_hcap = 0;
}

// Length of path without its trailing slashes; 0 stands for "/".
size_t norm_len(const char *path) {
  size_t len = strlen(path);
  while (len && path[len - 1] == '/') --len;
  return len;
}

int fail_oom() { return tarnu__fail(TARNU_OOM, "out of memory"); }

// A JSON integer's 64 bits, whether the reader classed it signed or not.
int64_t int_bits(yyjson_val *v) { return yyjson_get_sint(v); }
int32_t low32(yyjson_val *v) { return static_cast<int32_t>(static_cast<uint32_t>(int_bits(v))); }

// Reads the optional members of a node into n; false when a copy failed.
bool read_meta(yyjson_val *obj, fake_node *n) {
  yyjson_val *v = yyjson_obj_get(obj, "size");
  if (yyjson_is_int(v)) {
    n->size = int_bits(v);
    if (n->size >= 0 || yyjson_obj_get(obj, "raw_size")) n->fields |= F_SIZE;
  }
  v = yyjson_obj_get(obj, "mtime_ms");
  if (yyjson_is_int(v) && int_bits(v) >= 0) {
    n->mtime_ms = int_bits(v);
    n->fields |= F_MTIME;
  }
  v = yyjson_obj_get(obj, "year");
  if (yyjson_is_int(v)) {
    n->year = low32(v);
    n->fields |= F_YEAR;
  }
  v = yyjson_obj_get(obj, "title");
  if (yyjson_is_str(v)) {
    if (!(n->title = text_copy(yyjson_get_str(v), yyjson_get_len(v)))) return false;
    n->fields |= F_TITLE;
  }
  v = yyjson_obj_get(obj, "id");
  if (yyjson_is_str(v)) {
    if (!(n->id = text_copy(yyjson_get_str(v), yyjson_get_len(v)))) return false;
    n->fields |= F_ID;
  }
  // A file's content given as text; without a "size" of its own the file
  // lists with the content's length.
  v = yyjson_obj_get(obj, "content");
  if (yyjson_is_str(v)) {
    n->content_len = yyjson_get_len(v);
    if (!(n->content = text_copy(yyjson_get_str(v), n->content_len))) return false;
    if (!(n->fields & F_SIZE)) {
      n->size = static_cast<int64_t>(n->content_len);
      n->fields |= F_SIZE;
    }
  }
  return true;
}

int load_node(yyjson_val *value, int parent, int depth) {
  if (depth > k_max_depth) return tarnu__fail(TARNU_BAD_CONFIG, "fake tree deeper than %d", k_max_depth);
  if (!yyjson_is_obj(value)) return tarnu__fail(TARNU_BAD_CONFIG, "fake tree: node is not an object");
  yyjson_val *name = yyjson_obj_get(value, "name");
  if (!yyjson_is_str(name)) return tarnu__fail(TARNU_BAD_CONFIG, "fake tree: node without string name");

  int index = append_node();
  if (index < 0) return fail_oom();
  fake_node *n = &s_nodes[index];  // valid until the children are appended
  yyjson_val *path = yyjson_obj_get(value, "path");
  yyjson_val *children = yyjson_obj_get(value, "children");
  yyjson_val *folder = yyjson_obj_get(value, "folder");

  bool texts_ok;
  if (yyjson_is_str(path) || parent < 0) {
    n->name = text_copy(yyjson_get_str(name), yyjson_get_len(name));
    n->path = yyjson_is_str(path) ? text_copy(yyjson_get_str(path), yyjson_get_len(path)) : text_copy("/", 1);
    texts_ok = n->name && n->path;
  } else {
    texts_ok = set_child_texts(n, s_nodes[parent].path, yyjson_get_str(name), yyjson_get_len(name));
  }
  n->is_folder = parent < 0 || children || yyjson_is_true(folder);
  if (yyjson_is_int(folder)) n->is_folder = low32(folder);
  if (!texts_ok || !read_meta(value, n)) return fail_oom();
  if (link_node(parent, index) != TARNU_OK) return fail_oom();

  if (!children) return TARNU_OK;
  if (!yyjson_is_arr(children)) return tarnu__fail(TARNU_BAD_CONFIG, "fake tree: children is not an array");
  size_t i, max;
  yyjson_val *child;
  yyjson_arr_foreach(children, i, max, child) {
    int rc = load_node(child, index, depth + 1);
    if (rc != TARNU_OK) return rc;
  }
  return TARNU_OK;
}

// Creates the missing generate target one level below its parent.
int create_target(const char *path, int *out) {
  size_t len = norm_len(path);
  if (!len) {
    path = "/";
    len = 1;
  }
  // The new node's path, in the store; the parent lookup below reuses s_norm.
  char *key = text_alloc(len + 1);
  if (!key) return fail_oom();
  memcpy(key, path, len);
  key[len] = '\0';

  char *slash = strrchr(key, '/');
  int parent = 0;
  if (slash && slash > key) {
    *slash = '\0';
    parent = find_node(key);
    *slash = '/';
    if (parent < 0) return tarnu__fail(TARNU_BAD_CONFIG, "fake generate: parent of '%s' missing", key);
  }
  int index = append_node();
  if (index < 0) return fail_oom();
  s_nodes[index].path = key;
  s_nodes[index].name = slash ? slash + 1 : key;
  s_nodes[index].is_folder = 1;
  if (link_node(parent, index) != TARNU_OK) return fail_oom();
  *out = index;
  return TARNU_OK;
}

// Appends count numbered children to the folder target: folders d%06d
// first, then files f%06d.bin, one running number.
int fill_target(int target, uint32_t count, int32_t folders, int64_t size) {
  const char *tpath = s_nodes[target].path;  // a store text: it does not move
  size_t prefix = strcmp(tpath, "/") == 0 ? 1 : strlen(tpath) + 1;
  for (uint32_t i = 0; i < count; ++i) {
    bool folder = static_cast<int64_t>(i) < folders;
    size_t name_len = folder ? 7 : 11;
    int index = append_node();
    char *p = index < 0 ? nullptr : text_alloc(prefix + name_len + 1);
    if (!p) return fail_oom();
    memcpy(p, tpath, prefix - 1);
    p[prefix - 1] = '/';
    char *name = p + prefix;
    name[0] = folder ? 'd' : 'f';
    for (uint32_t k = 6, v = i; k >= 1; --k, v /= 10) name[k] = static_cast<char>('0' + v % 10);
    memcpy(name + 7, folder ? "" : ".bin", folder ? 1 : 5);

    fake_node *n = &s_nodes[index];
    n->path = p;
    n->name = name;
    n->is_folder = folder;
    if (!folder && size >= 0) {
      n->size = size;
      n->fields = F_SIZE;
    }
    if (link_node(target, index) != TARNU_OK) return fail_oom();
  }
  return TARNU_OK;
}

int generate_entry(yyjson_val *entry) {
  yyjson_val *path = yyjson_obj_get(entry, "path");
  yyjson_val *count = yyjson_obj_get(entry, "count");
  if (!yyjson_is_obj(entry) || yyjson_obj_size(entry) == 0 || !yyjson_is_str(path) || !yyjson_is_int(count))
    return tarnu__fail(TARNU_BAD_CONFIG, "fake generate: need path + count");
  uint32_t n = static_cast<uint32_t>(int_bits(count));
  if (n > k_max_generate)
    return tarnu__fail(TARNU_BAD_CONFIG, "fake generate: count 0..%d", static_cast<int>(k_max_generate));
  yyjson_val *size = yyjson_obj_get(entry, "size");
  yyjson_val *folders = yyjson_obj_get(entry, "folders");

  int target = find_node(yyjson_get_str(path));
  if (target < 0) {
    int rc = create_target(yyjson_get_str(path), &target);
    if (rc != TARNU_OK) return rc;
  }
  if (s_nodes[target].is_folder == 0) return tarnu__fail(TARNU_BAD_CONFIG, "fake generate: not a folder");
  return fill_target(target, n, yyjson_is_int(folders) ? low32(folders) : 0,
                     yyjson_is_int(size) ? int_bits(size) : -1);
}

int run_generator(yyjson_val *generate) {
  if (!yyjson_is_arr(generate)) return tarnu__fail(TARNU_BAD_CONFIG, "fake generate: not an array");
  size_t i, max;
  yyjson_val *entry;
  yyjson_arr_foreach(generate, i, max, entry) {
    int rc = generate_entry(entry);
    if (rc != TARNU_OK) return rc;
  }
  return TARNU_OK;
}

}  // namespace

uint64_t fake_content_len(const fake_node &n) {
  if (n.content) return n.content_len;
  return (n.fields & F_SIZE) && n.size > 0 ? static_cast<uint64_t>(n.size) : 0;
}

namespace {

uint64_t mix64(uint64_t z) {
  z += 0x9E3779B97F4A7C15u;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  return z ^ (z >> 31);
}

}  // namespace

void fake_generate(const char *path, uint64_t offset, unsigned char *out, uint64_t n) {
  uint64_t seed = 14695981039346656037u;  // 64-bit FNV-1a of the path
  for (const char *c = path; *c; ++c) seed = (seed ^ static_cast<unsigned char>(*c)) * 1099511628211u;
  uint64_t word = mix64(seed + offset / 8);
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t at = offset + i;
    if (i > 0 && at % 8 == 0) word = mix64(seed + at / 8);
    out[i] = static_cast<unsigned char>(word >> (8 * (at % 8)));
  }
}

int find_node(const char *path) {
  if (!path || !s_hcap) return -1;
  size_t len = norm_len(path);
  if (len > k_key_max) return -1;  // no cut: a longer key would find its prefix
  if (!len) {
    path = "/";
    len = 1;
  }
  memcpy(s_norm, path, len);
  s_norm[len] = '\0';
  size_t slot = probe(s_norm);
  return s_hash[slot] ? s_hash[slot] - 1 : -1;
}

int fake_load_tree(const char *json) {
  if (!json) return tarnu__fail(TARNU_INVALID_ARG, "fake tree: NULL");
  yyjson_read_err err;
  yyjson_doc *doc = yyjson_read_opts(const_cast<char *>(json), strlen(json),
                                     YYJSON_READ_ALLOW_INVALID_UNICODE, nullptr, &err);
  if (!doc) {
    if (err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION) return fail_oom();
    return tarnu__fail(TARNU_BAD_CONFIG, "fake tree: not JSON");
  }
  tree_free();
  yyjson_val *root = yyjson_doc_get_root(doc);
  int rc = load_node(root, -1, 0);
  if (rc == TARNU_OK) {
    yyjson_val *generate = yyjson_obj_get(root, "generate");
    if (generate) rc = run_generator(generate);
  }
  yyjson_doc_free(doc);
  if (rc != TARNU_OK) {
    tree_free();
    return rc;
  }
  tarnu__clear_error();
  return TARNU_OK;
}

extern "C" int tarnu_fake_load_tree(const char *json) {
  if (tarnu__refused_in_op()) return TARNU_INVALID_ARG;
  return fake_load_tree(json);
}
