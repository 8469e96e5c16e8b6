// SPDX-License-Identifier: MIT
#include "config.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "fail.h"
#include "folder_limit.h"

namespace {

bool allowed_key(const char *key, const char *const *allowed) {
  for (; *allowed; ++allowed)
    if (strcmp(key, *allowed) == 0) return true;
  return false;
}

yyjson_val *member(const bk_config *c, const char *key) { return yyjson_obj_get(c->root, key); }

int bad(const bk_config *c, const char *key, const char *what) {
  return bk_fail(TARNU_BAD_CONFIG, "%s: open: configuration key '%s' %s", c->backend, key, what);
}

int hex_digit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  return -1;
}

} // namespace

// A list node with its text in the same block: text[1] already has room for the NUL, so a text of
// n bytes needs n more than the struct's size.
struct bk_held_text {
  bk_held_text *next;
  char text[1];
};

namespace {

// The bytes that the escaped form of {"escaped": ...} stands for, in a text
// held by c until bk_config_free.
int decode_escaped(const bk_config *c, const char *key, yyjson_val *escaped, const char **out) {
  const char *s = yyjson_get_str(escaped);
  const size_t n = yyjson_get_len(escaped);
  // Decoding only shortens, so the escaped length n bounds the decoded one.
  bk_held_text *h = static_cast<bk_held_text *>(malloc(sizeof(bk_held_text) + n));
  if (!h) return bk_fail(TARNU_OOM, "%s: open: out of memory", c->backend);
  size_t w = 0;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] != '%') {
      h->text[w++] = s[i];
      continue;
    }
    // Both digits must lie inside the text: in "%4" i + 2 is 2, not below n = 2, so hi becomes -1
    // and lo is never read from the text.
    const int hi = i + 2 < n ? hex_digit(s[i + 1]) : -1;
    const int lo = hi >= 0 ? hex_digit(s[i + 2]) : -1;
    // A decoded NUL is refused because callers get a C text without a length, and it would end
    // there.
    if (lo < 0 || (hi == 0 && lo == 0)) {
      free(h);
      return bad(c, key, lo < 0 ? "has a '%' without two hex digits in its escaped form"
                                : "holds %00 in its escaped form");
    }
    // For "%E9" hi is 14 and lo is 9, giving byte 233.
    h->text[w++] = static_cast<char>(hi * 16 + lo);
    // Steps over the digits, so a decoded '%' is not decoded again: "%2541" gives "%41".
    i += 2;
  }
  h->text[w] = '\0';
  // From here c owns the text. held is mutable, so a getter that takes a const config can still
  // add to the list.
  h->next = c->held;
  c->held = h;
  *out = h->text;
  return 0;
}

} // namespace

// A missing text counts as "{}". c gets doc and root only after each key has passed, and the
// failure paths free the document themselves, so bk_config_free after a failure finds only nulls.
int bk_config_read(bk_config *c, const char *backend, const char *text, const char *const *allowed) {
  c->backend = backend;
  c->doc = nullptr;
  c->root = nullptr;
  c->held = nullptr;
  yyjson_read_err err;
  yyjson_doc *doc =
      yyjson_read_opts(const_cast<char *>(text ? text : "{}"), strlen(text ? text : "{}"), 0, nullptr, &err);
  if (!doc) {
    if (err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION)
      return bk_fail(TARNU_OOM, "%s: open: out of memory", backend);
    return bk_fail(TARNU_BAD_CONFIG, "%s: open: configuration is not JSON", backend);
  }
  yyjson_val *root = yyjson_doc_get_root(doc);
  if (!yyjson_is_obj(root)) {
    yyjson_doc_free(doc);
    return bk_fail(TARNU_BAD_CONFIG, "%s: open: configuration must be a JSON object", backend);
  }
  yyjson_obj_iter it = yyjson_obj_iter_with(root);
  for (yyjson_val *k; (k = yyjson_obj_iter_next(&it)) != nullptr;) {
    if (!allowed_key(yyjson_get_str(k), allowed)) {
      // The message quotes the key, whose text belongs to the document, so it is made before the
      // document is freed.
      const int rc = bk_fail(TARNU_BAD_CONFIG, "%s: open: unknown configuration key '%s'", backend,
                             yyjson_get_str(k));
      yyjson_doc_free(doc);
      return rc;
    }
  }
  c->doc = doc;
  c->root = root;
  return 0;
}

// The pointers are cleared as they are released, so a second call does nothing. Texts handed out
// by bk_config_string end here, both the document's own and the decoded ones.
void bk_config_free(bk_config *c) {
  yyjson_doc_free(c->doc);
  c->doc = nullptr;
  c->root = nullptr;
  while (bk_held_text *h = c->held) {
    c->held = h->next;
    free(h);
  }
}

int bk_config_string(const bk_config *c, const char *key, bool required, const char **out) {
  yyjson_val *v = member(c, key);
  *out = nullptr;
  if (!v) return required ? bad(c, key, "is required") : 0;
  // Only an object with exactly one member, a text under "escaped", counts as the escaped form;
  // another object falls through to the "must be a string" failure.
  if (yyjson_is_obj(v) && yyjson_obj_size(v) == 1 && yyjson_is_str(yyjson_obj_get(v, "escaped")))
    return decode_escaped(c, key, yyjson_obj_get(v, "escaped"), out);
  if (!yyjson_is_str(v)) return bad(c, key, "must be a string");
  *out = yyjson_get_str(v);
  return 0;
}

int bk_config_bool(const bk_config *c, const char *key, bool fallback, bool *out) {
  yyjson_val *v = member(c, key);
  *out = fallback;
  if (!v) return 0;
  if (!yyjson_is_bool(v)) return bad(c, key, "must be true or false");
  *out = yyjson_get_bool(v);
  return 0;
}

int bk_config_uint(const bk_config *c, const char *key, uint64_t fallback, uint64_t min, uint64_t max,
                   uint64_t *out) {
  yyjson_val *v = member(c, key);
  *out = fallback;
  if (!v) return 0;
  // yyjson_is_uint comes first: it turns away negative numbers and reals such as 5.0, so the range
  // is compared on a true unsigned value.
  if (!yyjson_is_uint(v) || yyjson_get_uint(v) < min || yyjson_get_uint(v) > max) {
    return bk_fail(TARNU_BAD_CONFIG, "%s: open: configuration key '%s' must be a whole number in %llu..%llu",
                   c->backend, key, static_cast<unsigned long long>(min), static_cast<unsigned long long>(max));
  }
  *out = yyjson_get_uint(v);
  return 0;
}

// The key's value is a file name, read through bk_config_string, so it may be given in escaped
// form too. A null *out with result 0 means the key is absent; an empty file gives an empty text
// instead.
int bk_config_secret(const bk_config *c, const char *key, char **out) {
  const char *file;
  *out = nullptr;
  if (const int rc = bk_config_string(c, key, false, &file)) return rc;
  if (!file) return 0;
  FILE *f = fopen(file, "re");
  if (!f) {
    const int e = errno;
    return bk_fail(e == ENOMEM ? TARNU_OOM : TARNU_BAD_CONFIG, "%s: open: cannot read %s '%s': %s", c->backend,
                   key, file, strerror(e));
  }
  char *line = nullptr;
  size_t cap = 0;
  // getline returns -1 both at the end of the file and on an error. Clearing errno first tells
  // them apart: still 0 afterwards means the file was empty.
  errno = 0;
  const ssize_t n = getline(&line, &cap, f);
  // Saved before fclose, which may change errno.
  const int e = errno;
  fclose(f);
  if (n < 0) {
    // getline may have allocated the buffer even though it failed.
    free(line);
    if (e == ENOMEM) return bk_fail(TARNU_OOM, "%s: open: out of memory", c->backend);
    if (e != 0) return bk_fail(TARNU_BAD_CONFIG, "%s: open: cannot read %s '%s': %s", c->backend, key, file, strerror(e));
    line = static_cast<char *>(calloc(1, 1)); // an empty file: an empty secret
    if (!line) return bk_fail(TARNU_OOM, "%s: open: out of memory", c->backend);
  } else {
    // Strips the whole run of line ends: "pw\r\n" has n = 4 and ends with len 2.
    size_t len = static_cast<size_t>(n);
    while (len > 0 && (line[len - 1] == '\n' || line[len - 1] == '\r')) line[--len] = '\0';
  }
  *out = line;
  return 0;
}

void bk_secret_free(char *secret) {
  if (!secret) return;
  // The writes go through a volatile pointer because a compiler may drop plain writes to memory
  // that is about to be freed.
  volatile char *p = secret;
  while (*p) *p++ = '\0';
  free(secret);
}

int bk_config_folder_limit(const bk_config *c, bk_folder_limit *out) {
  *out = bk_folder_limit{};
  uint64_t entries, bytes;
  // The minimum is 1 because 0 in bk_folder_limit stands for the default.
  if (const int rc = bk_config_uint(c, "max_folder_entries", BK_FOLDER_MAX_ENTRIES, 1, UINT32_MAX - 1ull, &entries))
    return rc;
  if (const int rc = bk_config_uint(c, "max_folder_bytes", BK_FOLDER_MAX_BYTES, 1, 1ull << 40, &bytes)) return rc;
  // Stored only after both keys were read, so a failure leaves *out all zero.
  out->max_entries = entries;
  out->max_bytes = bytes;
  return 0;
}
