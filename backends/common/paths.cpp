#include "paths.h"

#include <stdlib.h>
#include <string.h>

#include "fail.h"
#include "names.h"

namespace {

bool is_dot_segment(const char *seg, size_t n) {
  return (n == 1 && seg[0] == '.') || (n == 2 && seg[0] == '.' && seg[1] == '.');
}

} // namespace

int bk_canonical(const char *backend, const char *word, const char *path, char **out) {
  if (path[0] != '\0' && path[0] != '/')
    return bk_fail(TARNU_INVALID_ARG, "%s: %s '%s': a path must start with '/'", backend, word, path);
  char *canon = static_cast<char *>(malloc(strlen(path) + 2));
  if (!canon) return bk_fail(TARNU_OOM, "%s: %s: out of memory", backend, word);
  size_t w = 0;
  for (const char *p = path; *p;) {
    while (*p == '/') ++p;
    const char *seg = p;
    while (*p && *p != '/') ++p;
    const size_t n = static_cast<size_t>(p - seg);
    if (n == 0) break;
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

int bk_raw_path(const char *backend, const char *word, const char *canon, char **out) {
  const size_t len = strlen(canon);
  char *raw = static_cast<char *>(malloc(len + 2));
  if (!raw) return bk_fail(TARNU_OOM, "%s: %s: out of memory", backend, word);
  size_t w = 0;
  for (const char *p = canon; *p;) {
    while (*p == '/') ++p;
    const char *seg = p;
    while (*p && *p != '/') ++p;
    const size_t n = static_cast<size_t>(p - seg);
    if (n == 0) break;
    raw[w++] = '/';
    const size_t k = bk_name_read(seg, n, raw + w);
    if (k == 0 || is_dot_segment(raw + w, k) || memchr(raw + w, '/', k) || memchr(raw + w, '\0', k)) {
      free(raw);
      return bk_fail(TARNU_NOT_FOUND, "%s: %s '%s': no such entry", backend, word, canon);
    }
    w += k;
  }
  if (w == 0) raw[w++] = '/';
  raw[w] = '\0';
  *out = raw;
  return 0;
}

char *bk_show_path(bk_texts *texts, const char *raw) {
  size_t total = 0;
  for (const char *p = raw; *p == '/';) {
    const char *seg = ++p;
    while (*p && *p != '/') ++p;
    total += 1 + bk_name_shown_len(seg, static_cast<size_t>(p - seg));
  }
  char *w = bk_texts_room(texts, total ? total : 1);
  if (!w) return nullptr;
  size_t k = 0;
  for (const char *p = raw; *p == '/';) {
    const char *seg = ++p;
    while (*p && *p != '/') ++p;
    w[k++] = '/';
    k += bk_name_show(seg, static_cast<size_t>(p - seg), w + k);
  }
  if (k == 0) w[k++] = '/';
  w[k] = '\0';
  return w;
}

const char *bk_last_segment(const char *canon) {
  const char *slash = strrchr(canon, '/');
  return slash ? slash + 1 : canon;
}
