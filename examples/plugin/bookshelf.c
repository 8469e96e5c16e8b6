// SPDX-License-Identifier: MIT
/*
 * A backend in a shared object: a small, fixed bookshelf.
 *
 * It shows every part of the backend contract a plugin author writes:
 * the descriptor and its entry point, open with its configuration, list
 * page by page with a cursor and the cancel flag, stat, a locator that
 * never writes past its buffer, and close. Load it into the tarnu command:
 *
 *   tarnu --backend plugin:build/examples/plugin/tarnu-bookshelf.so ls /fiction
 *   tarnu --backend plugin:build/examples/plugin/tarnu-bookshelf.so conform
 *
 * It serves a static tree, so it needs no memory of its own: every text it
 * hands out lives as long as the plugin is loaded.
 */
#include <stdio.h>
#include <string.h>

#include "tarnu.h"

/* One folder or file of the shelf. Folders list their children in kids. */
struct node {
  const char *name;
  const char *path;
  int is_folder;
  int64_t size;     /* bytes, or -1 for none */
  int64_t mtime_ms; /* ms since 1970, or -1 for none */
  const char *title;
  int year;         /* 0 for none */
  const struct node *kids;
  size_t kid_count;
};

#define COUNT(a) (sizeof(a) / sizeof((a)[0]))

static const struct node k_fiction[] = {
    {"dune.epub", "/fiction/dune.epub", 0, 1843200, 1672531200000, "Dune", 1965, NULL, 0},
    {"emma.epub", "/fiction/emma.epub", 0, 716800, 1672617600000, "Emma", 1815, NULL, 0},
    {"solaris.epub", "/fiction/solaris.epub", 0, 921600, 1672704000000, "Solaris", 1961, NULL, 0},
};
static const struct node k_poetry[] = {
    {"odes.pdf", "/poetry/odes.pdf", 0, 4404019, 1675209600000, "Odes", 1819, NULL, 0},
};
static const struct node k_top[] = {
    {"fiction", "/fiction", 1, -1, 1672704000000, NULL, 0, k_fiction, COUNT(k_fiction)},
    {"poetry", "/poetry", 1, -1, 1675209600000, NULL, 0, k_poetry, COUNT(k_poetry)},
    {"reading-list.txt", "/reading-list.txt", 0, 2048, 1677628800000, NULL, 0, NULL, 0},
    {"unsorted", "/unsorted", 1, -1, -1, NULL, 0, NULL, 0},
};
static const struct node k_root = {"", "/", 1, -1, -1, NULL, 0, k_top, COUNT(k_top)};

/* The state of the open backend. A plugin serves one library, so it may
 * keep it in the descriptor's ctx (as here) or in static storage. */
struct shelf {
  int is_open;
  char cursor[24]; /* the next_cursor text of the last page */
};

static struct shelf s_shelf;

/* Finds the node at path: "/" or "" is the root, trailing slashes are
 * ignored, and each segment must match a child's name exactly. */
static const struct node *find(const char *path) {
  const struct node *at = &k_root;
  if (path[0] != '\0' && path[0] != '/') return NULL;
  while (*path) {
    while (*path == '/') ++path;
    size_t len = strcspn(path, "/");
    if (len == 0) break;
    const struct node *next = NULL;
    for (size_t i = 0; i < at->kid_count && !next; ++i) {
      const char *name = at->kids[i].name;
      if (strlen(name) == len && memcmp(name, path, len) == 0) next = &at->kids[i];
    }
    if (!next) return NULL;
    at = next;
    path += len;
  }
  return at;
}

/* Fills a preset record from a node. The texts stay the backend's; the
 * library copies what it keeps. */
static void describe(const struct node *n, tarnu_item *it) {
  it->name = n->name;
  it->path = n->path;
  it->is_folder = n->is_folder;
  if (n->size >= 0) {
    it->fields |= F_SIZE;
    it->size = n->size;
  }
  if (n->mtime_ms >= 0) {
    it->fields |= F_MTIME;
    it->mtime_ms = n->mtime_ms;
  }
  if (n->title) { /* allowed by CAP_KNOWN_META */
    it->fields |= F_TITLE;
    it->title = n->title;
  }
  if (n->year) {
    it->fields |= F_YEAR;
    it->year = n->year;
  }
}

/* The configuration is a JSON object the library has already checked; this
 * backend takes no settings and ignores its members. */
static int shelf_open(void *ctx, const char *config) {
  struct shelf *s = ctx;
  (void)config;
  s->is_open = 1;
  return TARNU_OK;
}

/* One page: at most cap entries from the position the cursor names. The
 * cursor is the decimal index of the next child, so every page starts
 * where the last one ended without a scan. */
static int shelf_list(void *ctx, const char *path, tarnu_list_request *req) {
  struct shelf *s = ctx;
  if (!s->is_open) return TARNU_NOT_OPEN;
  const struct node *folder = find(path);
  if (!folder) return TARNU_NOT_FOUND;
  if (!folder->is_folder) return TARNU_INVALID_ARG;
  size_t pos = 0;
  if (req->cursor && req->cursor[0]) {
    char extra;
    unsigned long v;
    if (sscanf(req->cursor, "%lu%c", &v, &extra) != 1 || v > folder->kid_count) return TARNU_INVALID_ARG;
    pos = v;
  }
  while (pos < folder->kid_count && req->count < req->cap) {
    if (req->cancel && *req->cancel) return TARNU_CANCELLED; /* the host pressed stop */
    describe(&folder->kids[pos], &req->items[req->count]);
    ++req->count;
    ++pos;
  }
  if (pos < folder->kid_count) {
    snprintf(s->cursor, sizeof s->cursor, "%lu", (unsigned long)pos);
    req->more = 1;
    req->next_cursor = s->cursor;
  }
  return TARNU_OK;
}

static int shelf_stat(void *ctx, const char *path, tarnu_item *out) {
  struct shelf *s = ctx;
  if (!s->is_open) return TARNU_NOT_OPEN;
  const struct node *n = find(path);
  /* The library finds tarnu_backend_error in the libtarnu.so that loaded
   * the plugin: the plugin does not link it. */
  if (!n) {
    char why[512];
    snprintf(why, sizeof why, "bookshelf: stat '%s': no book or shelf there", path);
    return tarnu_backend_error(TARNU_NOT_FOUND, why);
  }
  describe(n, out);
  return TARNU_OK;
}

/* "bookshelf:" and the file's path. Nothing is written unless the whole
 * text and its NUL fit into out_len bytes. */
static int shelf_locator(void *ctx, const char *path, char *out, uint64_t out_len) {
  static const char scheme[] = "bookshelf:";
  struct shelf *s = ctx;
  if (!s->is_open) return TARNU_NOT_OPEN;
  const struct node *n = find(path);
  if (!n) return TARNU_NOT_FOUND;
  if (n->is_folder) return TARNU_INVALID_ARG;
  const size_t len = strlen(scheme) + strlen(n->path);
  if (len >= out_len) return TARNU_INVALID_ARG;
  memcpy(out, scheme, strlen(scheme));
  memcpy(out + strlen(scheme), n->path, strlen(n->path) + 1);
  return TARNU_OK;
}

static void shelf_close(void *ctx) {
  struct shelf *s = ctx;
  s->is_open = 0;
}

/* The entry point the host looks up with dlsym. The library copies the
 * descriptor when the host registers it. */
TARNU_PLUGIN_EXPORT const tarnu_backend *tarnu_plugin_backend(void) {
  static const tarnu_backend descriptor = {
      .struct_size = sizeof(tarnu_backend),
      .id = "bookshelf",
      .caps = CAP_STAT | CAP_KNOWN_META,
      .ctx = &s_shelf,
      .open = shelf_open,
      .list = shelf_list,
      .stat = shelf_stat,
      .locator = shelf_locator,
      .close = shelf_close,
  };
  return &descriptor;
}
