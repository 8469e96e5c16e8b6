// SPDX-License-Identifier: MIT
// stat and locator, written once for every shipped backend.
//
// A backend supplies what only it knows: describe (what is at this
// canonical path) and locate (the locator text of this file). Everything
// else happens here, alike for every backend: the not-open and NULL
// checks, the path made canonical (and refused over bk_path_max bytes),
// its raw segments, "a trailing slash after a file names nothing"
// (TARNU_NOT_FOUND), "a folder has no locator" (TARNU_INVALID_ARG), the
// stat record's path, name, size and time, and a locator that never
// writes at or past the end of the host's buffer. Every failure names the
// backend, the operation and the path.
#pragma once

#include <stdint.h>

#include "locator.h"
#include "paths.h"
#include "tarnu.h"
#include "texts.h"

// One request path, made ready for the backend.
struct bk_path {
  const char *word;  // the operation, for messages: "stat", "locator", ...
  const char *given; // the path as the host passed it
  char *canon;       // its canonical shown form, "/" or "/a/b"
  bk_segments raw;   // its raw segments (each shown name read back)
  char *raw_text;    // "/" or "/a/b" of the raw segments; NULL when a
                     // segment holds "/" or a NUL (only where names may
                     // hold one)
};

// What a backend found at a path. fields may hold F_SIZE and F_MTIME; a
// negative size or time drops its bit, and a folder never has a size.
struct bk_found {
  int is_folder;
  uint32_t fields;
  int64_t size;
  int64_t mtime_ms;
};

struct bk_lookup {
  const char *backend; // its id, for messages
  // True when a raw name may hold "/" (sent escaped); otherwise a path
  // whose segment reads back with a "/" names nothing.
  bool names_hold_slash;
  // Describes what is at p: 0, or a status code with its message given
  // through bk_fail (TARNU_NOT_FOUND for anything the backend does not
  // show). A backend's own open may call it too.
  int (*describe)(void *ctx, const bk_path *p, bk_found *out);
  // Writes the locator of the file at p (described as found) into o; the
  // text is ended and checked for room here. 0 or a status code with its
  // message.
  int (*locate)(void *ctx, const bk_path *p, const bk_found *found, bk_out *o);
  // True when a raw name may hold a NUL (an archive's member names);
  // raw_text is then NULL for a path holding one.
  bool names_hold_nul = false;
};

// Makes p from a request path: canonical form and raw segments. 0, or a
// status code with its message; p then holds nothing to free.
int bk_path_make(const bk_lookup *lk, const char *word, const char *path, bk_path *p);
void bk_path_free(bk_path *p);

// The whole stat operation. open says whether the backend is open; the
// item's path lives in texts (reset here) until the backend's next stat.
int bk_stat(const bk_lookup *lk, void *ctx, bool open, const char *path, tarnu_item *out, bk_texts *texts);
// The whole locator operation.
int bk_locator(const bk_lookup *lk, void *ctx, bool open, const char *path, char *out, uint64_t out_len);
