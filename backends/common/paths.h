// SPDX-License-Identifier: MIT
// Request paths. Every shipped backend reads a request path the same way:
// "" or "/" is its root, "/a/b" a path under it; doubled and trailing
// slashes are dropped; "." and ".." segments are refused, so no path can
// name anything above the root; a path longer than bk_path_max bytes is
// refused.
#pragma once

#include <stddef.h>

#include "texts.h"

// The longest request path taken, in bytes (the library's own limit).
constexpr size_t bk_path_max = 4096;

// The walk every path reader uses: skips the slashes at *p and returns the
// segment that follows, its length in *n, and moves *p past it. At the end
// *n is 0.
const char *bk_next_segment(const char **p, size_t *n);

// The canonical form of path ("/" or "/a/b") in a new text (free it).
// TARNU_INVALID_ARG for a path that is neither empty nor starts with "/",
// that holds a "." or ".." segment, or that is longer than bk_path_max;
// TARNU_OOM. The message names backend, word (the operation) and the path.
int bk_canonical(const char *backend, const char *word, const char *path, char **out);

// A path as raw segments: their bytes one after the other, and their
// lengths.
struct bk_segments {
  char *bytes;
  size_t *lens;
  size_t n;
};

// The raw segments a canonical shown path stands for: each segment read
// back from its shown form (see names.h). Segments that read back as "",
// ".", "..", or as a text holding a NUL (unless nul_ok) or a "/" (unless
// slash_ok) name nothing a backend shows: TARNU_NOT_FOUND. TARNU_OOM.
int bk_raw_segments(const char *backend, const char *word, const char *canon, bool slash_ok, bk_segments *out,
                    bool nul_ok = false);
void bk_segments_free(bk_segments *s);
// The segments as one raw path ("/" or "/a/b") in a new text; NULL when
// memory ran out. Only for segments that hold no "/".
char *bk_segments_join(const bk_segments *s);
// The shown form of raw segments ("/" for none), in texts; NULL when
// memory ran out.
char *bk_segments_show(bk_texts *texts, const bk_segments *s);

// The raw path of a canonical shown path ("/" or "/a/b"), in a new text
// (free it): bk_raw_segments without "/" inside a segment, joined.
int bk_raw_path(const char *backend, const char *word, const char *canon, char **out);

// The last segment of a canonical path ("" for "/").
const char *bk_last_segment(const char *canon);
