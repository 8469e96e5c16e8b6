// SPDX-License-Identifier: MIT
// A sorted snapshot of one folder, served page by page.
//
// A backend's list operation reads a folder once into a snapshot (its
// entries sorted by the bytes of their shown names), then serves that
// snapshot's pages: page k costs time in proportion to its own length. A
// cursor is "<generation>:<position>"; a cursor of an older snapshot, or of
// another folder, makes the folder be read again, and its position is then
// kept within the new snapshot.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "folder_limit.h"
#include "tarnu.h"
#include "texts.h"

struct bk_entry {
  const char *name; // shown name, in the snapshot's texts
  uint32_t name_len;
  uint32_t seq;     // order of arrival: the first of equal names wins
  uint32_t fields;  // F_SIZE, F_MTIME
  int32_t is_folder;
  int64_t size;
  int64_t mtime_ms;
};

struct bk_snapshot {
  bk_entry *entries;
  size_t n, cap;
  bk_texts names;
  // Set by bk_list before the folder is read: for messages and the limit.
  const char *backend, *folder;
  const bk_folder_limit *limit; // NULL: the defaults
  bk_folder_count count;
};

// Adds one entry under its raw name (shown escaped where names.h says);
// "", "." and ".." are skipped. fields may hold F_SIZE and F_MTIME; a
// negative size or time drops its bit. 0, TARNU_OOM, or TARNU_TRANSPORT
// past the folder limit, each with its message naming the folder.
int bk_snapshot_add(bk_snapshot *s, const char *raw, size_t len, int is_folder, uint32_t fields, int64_t size,
                    int64_t mtime_ms);
// Sorts by shown name and drops every later entry of a name already held.
void bk_snapshot_sort(bk_snapshot *s);
void bk_snapshot_free(bk_snapshot *s);

// Reads the folder at canon (a canonical shown path) into snap, which is
// empty. Returns 0 or a status code, its message given with bk_fail. Polls
// cancel where the read takes time (TARNU_CANCELLED).
typedef int (*bk_read_folder)(void *ctx, const char *canon, bk_snapshot *snap, const volatile int *cancel);

// The paging state of one backend: the snapshot served last and the texts
// of the last page.
struct bk_lister {
  const char *backend;       // for messages
  char *folder;              // canonical path of the snapshot; NULL when none
  uint64_t generation;       // of the snapshot held
  uint64_t last_generation;  // the last one given out
  bk_snapshot snap;
  bk_texts page;
  char cursor[48];
  bk_folder_limit limit;     // of every folder read; zeros: the defaults
};

// A whole list operation: the path made canonical, the cursor read, the
// folder read through read when the cursor names no snapshot held, and the
// page served. Item paths live until the next call of bk_list or
// bk_lister_free; names live with the snapshot.
int bk_list(bk_lister *l, const char *path, tarnu_list_request *req, bk_read_folder read, void *ctx);
// Drops the snapshot and the page texts (the backend's close).
void bk_lister_free(bk_lister *l);

// Reads a run of decimal digits at *p and moves *p past it; false for none
// or a value above UINT64_MAX. For backends with cursors of their own.
bool bk_parse_u64(const char **p, uint64_t *out);

// Fills a preset item record from an entry: the item's path is folder
// joined with the entry's name, stored in texts. 0 or TARNU_OOM.
int bk_fill_item(tarnu_item *it, const char *folder, const bk_entry *e, bk_texts *texts);
