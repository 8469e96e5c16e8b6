// SPDX-License-Identifier: MIT
// Building locator texts: percent-encoding and a writer that never writes
// at or past the end of the host's buffer.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Unreserved characters (A-Z a-z 0-9 - . _ ~) and the bytes of keep stay;
// every other byte is written as "%XX". Returns the encoded length; w may
// be NULL to measure only.
size_t bk_percent_encode(const char *s, size_t n, const char *keep, char *w);

// Decodes "%XX" escapes of s (n bytes) at w (room for n bytes); returns the
// decoded length. A "%" not followed by two hex digits stays as it is.
size_t bk_percent_decode(const char *s, size_t n, char *w);

struct bk_segments;
// origin ("scheme://host[:port]") followed by the segments of root and then
// of rel, each percent-encoded after a "/"; a folder's URL, and the URL of
// no segment at all, ends with "/". A new text (free it), or NULL when
// memory ran out.
char *bk_url_of(const char *origin, const bk_segments &root, const bk_segments &rel, bool folder);

struct bk_out {
  char *buf;
  uint64_t cap; // bytes of buf, the NUL included
  uint64_t len;
  bool overflow;
};

inline bk_out bk_out_on(char *buf, uint64_t cap) { return bk_out{buf, cap, 0, cap == 0}; }
// Appends n bytes, as they are or percent-encoded.
void bk_out_put(bk_out *o, const char *s, size_t n);
void bk_out_encode(bk_out *o, const char *s, size_t n, const char *keep);
// Ends the text with its NUL. 0, or TARNU_INVALID_ARG (message given) when
// it did not fit; nothing was then written at or past cap.
int bk_out_finish(bk_out *o, const char *backend, const char *path);
