// SPDX-License-Identifier: MIT
#include "locator.h"

#include <stdlib.h>
#include <string.h>

#include "fail.h"
#include "paths.h"

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

} // namespace

size_t bk_percent_encode(const char *s, size_t n, const char *keep, char *w) {
  static const char hex[] = "0123456789ABCDEF";
  size_t k = 0;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // strchr also finds the NUL that ends keep, so a zero byte is excluded first and comes out as
    // "%00".
    if (unreserved(c) || (c != 0 && keep && strchr(keep, c))) {
      if (w) w[k] = static_cast<char>(c);
      k += 1;
    } else {
      if (w) {
        w[k] = '%';
        w[k + 1] = hex[c >> 4];
        w[k + 2] = hex[c & 15];
      }
      k += 3;
    }
  }
  return k;
}

size_t bk_percent_decode(const char *s, size_t n, char *w) {
  size_t k = 0;
  for (size_t i = 0; i < n;) {
    // The length test comes first, so the digits are never read past the end: "%4" at the end of s
    // is copied as it stands.
    if (s[i] == '%' && n - i >= 3 && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      w[k++] = static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 3;
    } else {
      w[k++] = s[i++];
    }
  }
  return k;
}

void bk_out_put(bk_out *o, const char *s, size_t n) {
  // While overflow is false, len is below cap and the subtraction cannot wrap. The >= leaves a
  // byte for the NUL: with cap 8 and len 5, two bytes fit and three do not. Once set, overflow
  // makes later calls do nothing, so no text with a gap is built.
  if (o->overflow || n >= o->cap - o->len) {
    o->overflow = true;
    return;
  }
  memcpy(o->buf + o->len, s, n);
  o->len += n;
}

void bk_out_encode(bk_out *o, const char *s, size_t n, const char *keep) {
  if (o->overflow) return;
  // Measured first, since bk_percent_encode knows no bound; either the whole encoded text is
  // written or none of it.
  const size_t need = bk_percent_encode(s, n, keep, nullptr);
  if (need >= o->cap - o->len) {
    o->overflow = true;
    return;
  }
  o->len += bk_percent_encode(s, n, keep, o->buf + o->len);
}

int bk_out_finish(bk_out *o, const char *backend, const char *path) {
  if (o->overflow || o->len >= o->cap) {
    // The host gets an empty text, not a cut one; with cap 0 there is no byte to write.
    if (o->cap > 0) o->buf[0] = '\0';
    return bk_fail(TARNU_INVALID_ARG, "%s: locator '%s': longer than the buffer", backend, path);
  }
  o->buf[o->len] = '\0';
  return 0;
}

char *bk_url_of(const char *origin, const bk_segments &root, const bk_segments &rel, bool folder) {
  size_t need = strlen(origin) + 2;
  const bk_segments *parts[2] = {&root, &rel};
  for (const bk_segments *g : parts) {
    const char *b = g->bytes;
    // bytes holds the segments back to back, so b moves on by each length. This count must match
    // the writing loop below, which has no bound of its own.
    for (size_t i = 0; i < g->n; b += g->lens[i++]) need += 1 + bk_percent_encode(b, g->lens[i], "", nullptr);
  }
  char *url = static_cast<char *>(malloc(need));
  if (!url) return nullptr;
  size_t k = strlen(origin);
  memcpy(url, origin, k);
  for (const bk_segments *g : parts) {
    const char *b = g->bytes;
    for (size_t i = 0; i < g->n; b += g->lens[i++]) {
      url[k++] = '/';
      // With an empty keep, a "/" inside a segment becomes "%2F" and cannot pass for a separator.
      k += bk_percent_encode(b, g->lens[i], "", url + k);
    }
  }
  if (folder || root.n + rel.n == 0) url[k++] = '/';
  url[k] = '\0';
  return url;
}
