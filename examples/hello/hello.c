// SPDX-License-Identifier: MIT
/* A tiny host: registers a backend of its own that serves one fixed folder
 * from a static table, opens it, and prints what the library lists. */
#include <stdio.h>
#include <string.h>

#include "tarnu.h"

struct entry {
  const char *name;
  int is_folder;
  int64_t size;
};

// A size of -1 marks an entry without one; hello_list then leaves F_SIZE unset.
static const struct entry k_root[] = {
    {"music", 1, -1}, {"photos", 1, -1}, {"notes.txt", 0, 1234}, {"song.ogg", 0, 4500000},
};
enum { k_root_n = sizeof k_root / sizeof k_root[0] };

// Static, because the records point to these texts after hello_list has returned. Each entry has
// its own buffer, as one page can hold several paths at once.
static char s_paths[k_root_n][64];
static char s_cursor[24];

static int hello_open(void *ctx, const char *config) {
  (void)ctx;
  (void)config;
  return TARNU_OK;
}

/* Serves "/" from the table, page by page; the cursor is the next index. */
static int hello_list(void *ctx, const char *path, tarnu_list_request *req) {
  (void)ctx;
  if (strcmp(path, "/") != 0) return TARNU_NOT_FOUND;
  unsigned long pos = 0;
  // No cursor means the first page. With a cap of 3, that page serves indexes 0 to 2 and hands out
  // "3"; the next starts at 3, reaches the end and leaves more unset.
  if (req->cursor && sscanf(req->cursor, "%lu", &pos) != 1) return TARNU_INVALID_ARG;
  while (pos < k_root_n && req->count < req->cap) {
    if (*req->cancel) return TARNU_CANCELLED;
    tarnu_item *it = &req->items[req->count++];
    snprintf(s_paths[pos], sizeof s_paths[pos], "/%s", k_root[pos].name);
    it->name = k_root[pos].name;
    it->path = s_paths[pos];
    it->is_folder = k_root[pos].is_folder;
    if (k_root[pos].size >= 0) {
      it->fields |= F_SIZE;
      it->size = k_root[pos].size;
    }
    ++pos;
  }
  if (pos < k_root_n) {
    snprintf(s_cursor, sizeof s_cursor, "%lu", pos);
    req->more = 1;
    req->next_cursor = s_cursor;
  }
  return TARNU_OK;
}

static int hello_locator(void *ctx, const char *path, char *out, uint64_t out_len) {
  (void)ctx;
  int n = snprintf(out, (size_t)out_len, "hello:%s", path);
  // snprintf returns the length without the NUL: "hello:/song.ogg" gives 15 and needs out_len of
  // at least 16. A cut text is refused, not returned.
  return n < 0 || (uint64_t)n >= out_len ? TARNU_INVALID_ARG : TARNU_OK;
}

static void hello_close(void *ctx) { (void)ctx; }

int main(void) {
  tarnu_backend b;
  // Zeroing first leaves the operations not set below, such as stat, as null pointers and caps at
  // 0.
  memset(&b, 0, sizeof b);
  b.struct_size = sizeof b;
  b.id = "hello";
  b.open = hello_open;
  b.list = hello_list;
  b.locator = hello_locator;
  b.close = hello_close;

  // The chain stops at the first failure, so the error printed belongs to that step. A page size
  // of 3 spreads the four entries over two pages.
  if (tarnu_register(&b) || tarnu_open("hello", NULL) || tarnu_set_page_size(3) ||
      tarnu_list_all("/")) {
    fprintf(stderr, "hello: %s (%s)\n", tarnu_last_error(), tarnu_strerror(tarnu_last_code()));
    return 1;
  }
  for (int i = 0; i < tarnu_count(); ++i) {
    const tarnu_item *it = tarnu_item_at(i);
    printf("%-6s %10lld  %s\n", tarnu_item_is_folder(it) ? "folder" : "file",
           (long long)tarnu_item_size(it), tarnu_item_path(it));
  }
  printf("%d entries\n", tarnu_count());
  tarnu_reset();
  return 0;
}
