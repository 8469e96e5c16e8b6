// Request paths. Every shipped backend reads a request path the same way:
// "" or "/" is its root, "/a/b" a path under it; doubled and trailing
// slashes are dropped; "." and ".." segments are refused, so no path can
// name anything above the root.
#pragma once

#include <stddef.h>

#include "texts.h"

// The canonical form of path ("/" or "/a/b") in a new text (free it).
// TARNU_INVALID_ARG for a path that is neither empty nor starts with "/",
// or that holds a "." or ".." segment; TARNU_OOM. The message names
// backend, word (the operation) and the path.
int bk_canonical(const char *backend, const char *word, const char *path, char **out);

// The raw path a canonical shown path stands for: each segment read back
// from its shown form (see names.h), in a new text (free it). Segments that
// read back as "", ".", "..", or as a text holding "/" or a NUL name
// nothing a backend shows: TARNU_NOT_FOUND. TARNU_OOM.
int bk_raw_path(const char *backend, const char *word, const char *canon, char **out);

// The shown form of a raw path ("/" or "/a/b", each segment shown as
// names.h says), in texts; NULL when memory ran out.
char *bk_show_path(bk_texts *texts, const char *raw);

// The last segment of a canonical path ("" for "/").
const char *bk_last_segment(const char *canon);
