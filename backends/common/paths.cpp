// SPDX-License-Identifier: MIT
#include "paths.h"

#include <stdlib.h>
#include <string.h>

#include "fail.h"
#include "names.h"

namespace {

// Turns request paths into a canonical shown form, and that form into raw segments or one raw
// path, and back. bk_canonical runs first, since bk_raw_segments expects its output; both walk the
// text with bk_next_segment and refuse dot segments. bk_raw_path chains bk_raw_segments and
// bk_segments_join. Texts returned through malloc belong to the caller, while bk_segments_show
// writes into the caller's bk_texts.
bool is_dot_segment(const char *seg, size_t n) {
  return (n == 1 && seg[0] == '.') || (n == 2 && seg[0] == '.' && seg[1] == '.');
}

} // namespace

const char *bk_next_segment(const char **p, size_t *n) {
  const char *q = *p;
  while (*q == '/') ++q;
  const char *seg = q;
  while (*q && *q != '/') ++q;
  *n = static_cast<size_t>(q - seg);
  *p = q;
  return seg;
}

int bk_canonical(const char *backend, const char *word, const char *path, char **out) {
  // Counting stops one byte past the limit, which is enough to tell a path that is too long
  // without scanning the rest.
  const size_t len = strnlen(path, bk_path_max + 1);
  if (len > bk_path_max)
    return bk_fail(TARNU_INVALID_ARG, "%s: %s '%.40s...': a path is at most %zu bytes", backend, word, path,
                   bk_path_max);
  if (path[0] != '\0' && path[0] != '/')
    return bk_fail(TARNU_INVALID_ARG, "%s: %s '%s': a path must start with '/'", backend, word, path);
  // The result never outgrows the input by more than one byte: "" becomes "/", which with its NUL
  // takes the two bytes allotted for len 0.
  char *canon = static_cast<char *>(malloc(len + 2));
  if (!canon) return bk_fail(TARNU_OOM, "%s: %s '%s': out of memory", backend, word, path);
  size_t w = 0, n;
  for (const char *p = path, *seg; (seg = bk_next_segment(&p, &n)), n > 0;) {
    if (is_dot_segment(seg, n)) {
      free(canon);
      return bk_fail(TARNU_INVALID_ARG, "%s: %s '%s': '.' and '..' are not allowed", backend, word,
                     path);
    }
    canon[w++] = '/';
    memcpy(canon + w, seg, n);
    w += n;
  }
  if (w == 0) canon[w++] = '/';
  canon[w] = '\0';
  *out = canon;
  return 0;
}

int bk_raw_segments(const char *backend, const char *word, const char *canon, bool slash_ok, bk_segments *out,
                    bool nul_ok) {
  // Decoding never lengthens a name, so len + 1 bytes hold all segments. Each segment takes at
  // least two bytes of canon, so "/a/b" (len 4) gets 3 slots for its 2 lengths.
  const size_t len = strlen(canon);
  *out = bk_segments{static_cast<char *>(malloc(len + 1)),
                     static_cast<size_t *>(malloc((len / 2 + 1) * sizeof(size_t))), 0};
  if (!out->bytes || !out->lens) {
    bk_segments_free(out);
    return bk_fail(TARNU_OOM, "%s: %s '%s': out of memory", backend, word, canon);
  }
  size_t w = 0, n;
  for (const char *p = canon, *seg; (seg = bk_next_segment(&p, &n)), n > 0;) {
    char *raw = out->bytes + w;
    const size_t k = bk_name_read(seg, n, raw);
    // Dot segments are checked again because "%2E%2E" passes bk_canonical and only becomes ".."
    // once decoded.
    if (k == 0 || is_dot_segment(raw, k) || (!nul_ok && memchr(raw, '\0', k)) || (!slash_ok && memchr(raw, '/', k))) {
      bk_segments_free(out);
      return bk_fail(TARNU_NOT_FOUND, "%s: %s '%s': no such entry", backend, word, canon);
    }
    out->lens[out->n++] = k;
    w += k;
  }
  return 0;
}

void bk_segments_free(bk_segments *s) {
  free(s->bytes);
  free(s->lens);
  *s = bk_segments{};
}

char *bk_segments_join(const bk_segments *s) {
  size_t total = 1;
  for (size_t i = 0; i < s->n; ++i) total += 1 + s->lens[i];
  char *raw = static_cast<char *>(malloc(total + 1));
  if (!raw) return nullptr;
  size_t w = 0;
  const char *b = s->bytes;
  // The segments lie in bytes with no separator, so b must advance by each length in step with i.
  for (size_t i = 0; i < s->n; b += s->lens[i++]) {
    raw[w++] = '/';
    memcpy(raw + w, b, s->lens[i]);
    w += s->lens[i];
  }
  if (w == 0) raw[w++] = '/';
  raw[w] = '\0';
  return raw;
}

char *bk_segments_show(bk_texts *texts, const bk_segments *s) {
  size_t total = 1;
  const char *b = s->bytes;
  for (size_t i = 0; i < s->n; b += s->lens[i++]) total += 1 + bk_name_shown_len(b, s->lens[i]);
  char *w = bk_texts_room(texts, total);
  if (!w) return nullptr;
  size_t k = 0;
  b = s->bytes;
  for (size_t i = 0; i < s->n; b += s->lens[i++]) {
    w[k++] = '/';
    k += bk_name_show(b, s->lens[i], w + k);
  }
  if (k == 0) w[k++] = '/';
  w[k] = '\0';
  return w;
}

int bk_raw_path(const char *backend, const char *word, const char *canon, char **out) {
  bk_segments segs;
  // A "/" inside a segment is refused because, once joined, it would look like a separator.
  if (int rc = bk_raw_segments(backend, word, canon, false, &segs)) return rc;
  *out = bk_segments_join(&segs);
  bk_segments_free(&segs);
  if (!*out) return bk_fail(TARNU_OOM, "%s: %s '%s': out of memory", backend, word, canon);
  return 0;
}

const char *bk_last_segment(const char *canon) {
  const char *slash = strrchr(canon, '/');
  // Points into canon, so it lives only as long as canon does.
  return slash ? slash + 1 : canon;
}
