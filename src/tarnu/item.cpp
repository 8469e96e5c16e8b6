// SPDX-License-Identifier: MIT
// Item records: strict UTF-8, validation in a fixed rule order, deep copy,
// and the accessors.
#include "item.h"

#include <stdlib.h>
#include <string.h>

#include "errors.h"

namespace {

// For each lead byte: how many continuation bytes follow and the range the
// first of them must lie in (the others are always 0x80..0xBF). A length of
// -1 marks a byte that cannot start a sequence; 0 is the terminating NUL.
struct lead_rule {
  signed char more;
  unsigned char lo, hi;
};

constexpr lead_rule lead_of(unsigned b) {
  if (b == 0) return {0, 0, 0};
  if (b < 0x80) return {0, 0, 0};
  if (b < 0xC2) return {-1, 0, 0};
  if (b < 0xE0) return {1, 0x80, 0xBF};
  if (b == 0xE0) return {2, 0xA0, 0xBF};
  if (b == 0xED) return {2, 0x80, 0x9F};
  if (b < 0xF0) return {2, 0x80, 0xBF};
  if (b == 0xF0) return {3, 0x90, 0xBF};
  if (b < 0xF4) return {3, 0x80, 0xBF};
  if (b == 0xF4) return {3, 0x80, 0x8F};
  return {-1, 0, 0};
}

struct lead_table {
  lead_rule r[256];
  constexpr lead_table() : r() {
    for (unsigned b = 0; b < 256; ++b) r[b] = lead_of(b);
  }
};

constexpr lead_table k_lead;

// Equal apart from trailing slashes: past the longest common prefix, both
// rests must consist of slashes only.
int path_eq(const char *a, const char *b) {
  while (*a && *a == *b) ++a, ++b;
  while (*a == '/') ++a;
  while (*b == '/') ++b;
  return *a == '\0' && *b == '\0';
}

int is_dot_name(const char *s) {
  return s[0] == '.' && (s[1] == '\0' || (s[1] == '.' && s[2] == '\0'));
}

const char *text_or_empty(const char *s) { return s ? s : ""; }

// The class of each byte for scan_text: the NUL, '/', any other ASCII byte,
// and a byte of a multi-byte character (or of none).
enum : unsigned char { B_NUL, B_SLASH, B_ASCII, B_HIGH };
struct byte_classes {
  unsigned char c[256];
  constexpr byte_classes() : c() {
    for (unsigned b = 0; b < 256; ++b) c[b] = b == 0 ? B_NUL : b == '/' ? B_SLASH : b < 0x80 ? B_ASCII : B_HIGH;
  }
};
constexpr byte_classes k_class;

// One walk over s: its length into *len, and into *slash whether it holds a
// '/'. Returns false (length and slash unset) when s is not valid UTF-8.
// Runs of ASCII, the common case, cost one table look-up a byte.
bool scan_text(const char *s, size_t *len, bool *slash) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
  bool seen = false;
  for (;;) {
    unsigned c;
    while ((c = k_class.c[*p]) == B_ASCII) ++p;
    if (c == B_NUL) break;
    if (c == B_SLASH) {
      seen = true;
      ++p;
      continue;
    }
    const int n = tarnu__utf8_char_len(reinterpret_cast<const char *>(p));
    if (n < 0) return false;
    p += n;
  }
  *len = static_cast<size_t>(p - reinterpret_cast<const unsigned char *>(s));
  *slash = seen;
  return true;
}

// Puts the len bytes of s and its NUL at *at and moves *at past them.
const char *put_text(char **at, const char *s, size_t len) {
  char *d = *at;
  memcpy(d, s, len);
  d[len] = '\0';
  *at = d + len + 1;
  return d;
}

}  // namespace

int tarnu__utf8_char_len(const char *s) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
  unsigned b = *p;
  if (b < 0x80) return b == 0 ? 0 : 1;
  const lead_rule &r = k_lead.r[b];
  if (r.more < 0) return -1;
  if (p[1] < r.lo || p[1] > r.hi) return -1;
  for (int i = 2; i <= r.more; ++i)
    if (p[i] < 0x80 || p[i] > 0xBF) return -1;
  return 1 + r.more;
}

int tarnu__utf8_valid(const char *s) {
  if (!s) return 0;
  for (;;) {
    const int n = tarnu__utf8_char_len(s);
    if (n <= 0) return n == 0;
    s += n;
  }
}

void tarnu__item_preset(tarnu_item *it) {
  memset(it, 0, sizeof *it);
  it->struct_size = sizeof(tarnu_item);
  it->size = -1;
  it->mtime_ms = -1;
}

char *tarnu__strdup(const char *s) {
  if (!s) return nullptr;
  size_t n = strlen(s) + 1;
  char *d = static_cast<char *>(malloc(n));
  if (d) memcpy(d, s, n);
  return d;
}

int tarnu__validate(const tarnu_item *it, const char *listed_folder, int relaxed,
                    const char **reason) {
  item_lens lens;
  return tarnu__validate_measure(it, listed_folder, relaxed, reason, &lens);
}

int tarnu__validate_measure(const tarnu_item *it, const char *listed_folder, int relaxed,
                            const char **reason, item_lens *lens) {
  *lens = item_lens{};
  const char *why = nullptr;
  bool slash = false;
  if (!it)
    why = "null item";
  else if (!it->name)
    why = "name is NULL";
  else if (!it->name[0] && !relaxed)
    why = "empty name";
  else if (is_dot_name(it->name))
    why = "name is '.' or '..' (cycle)";
  else if (!scan_text(it->name, &lens->name, &slash))
    // A '/' after the first bad byte still comes first in the rule order.
    why = strchr(it->name, '/') ? "name contains '/'" : "name is not valid UTF-8";
  else if (slash)
    why = "name contains '/'";
  else if (!it->path || !it->path[0])
    why = "path is empty";
  else if (!scan_text(it->path, &lens->path, &slash))
    why = "path is not valid UTF-8";
  else if (listed_folder && !relaxed && path_eq(it->path, listed_folder))
    why = "path equals the listed folder (self-loop)";
  else if (it->is_folder != 0 && it->is_folder != 1)
    why = "is_folder not 0/1";
  else if ((it->fields & F_SIZE) && it->size < 0)
    why = "F_SIZE with negative size";
  else if ((it->fields & F_MTIME) && it->mtime_ms < 0)
    why = "F_MTIME with negative mtime";
  else if ((it->fields & F_YEAR) && (it->year < 1800 || it->year > 9999))
    why = "F_YEAR outside 1800..9999";
  else if ((it->fields & F_TITLE) && !it->title)
    why = "F_TITLE with NULL title";
  else if ((it->fields & F_TITLE) && !scan_text(it->title, &lens->title, &slash))
    why = "title is not valid UTF-8";
  else if ((it->fields & F_ID) && !it->id)
    why = "F_ID with NULL id";
  else if ((it->fields & F_ID) && !scan_text(it->id, &lens->id, &slash))
    why = "id is not valid UTF-8";
  else if ((it->fields & F_LOCATOR) && !it->locator)
    why = "F_LOCATOR with NULL locator";
  else if ((it->fields & F_LOCATOR) && !scan_text(it->locator, &lens->locator, &slash))
    why = "locator is not valid UTF-8";
  if (!why) return 1;
  if (reason) *reason = why;
  return 0;
}

int tarnu__item_copy(tarnu_item *dst, const tarnu_item *src) {
  // The record need not have been validated: a NULL text has no copy.
  auto len = [](const char *t) { return t ? strlen(t) : 0; };
  item_lens lens;
  lens.name = len(src->name);
  lens.path = len(src->path);
  lens.title = len(src->title);
  lens.id = len(src->id);
  lens.locator = len(src->locator);
  return tarnu__item_copy_measured(dst, src, &lens);
}

size_t tarnu__item_texts_size(const tarnu_item *src, const item_lens *lens) {
  const uint32_t f = src->fields;
  size_t n = lens->name + 1 + lens->path + 1;
  if (f & F_TITLE) n += lens->title + 1;
  if (f & F_ID) n += lens->id + 1;
  if (f & F_LOCATOR) n += lens->locator + 1;
  return n;
}

int tarnu__item_copyable(const tarnu_item *src) {
  const uint32_t f = src->fields;
  return src->name && src->path && (!(f & F_TITLE) || src->title) && (!(f & F_ID) || src->id) &&
         (!(f & F_LOCATOR) || src->locator);
}

void tarnu__item_copy_into(tarnu_item *dst, const tarnu_item *src, const item_lens *lens, char *texts) {
  const uint32_t f = src->fields & (F_SIZE | F_MTIME | F_TITLE | F_YEAR | F_ID | F_LOCATOR);
  dst->struct_size = sizeof(tarnu_item);
  dst->fields = f;
  dst->is_folder = src->is_folder;
  dst->size = (f & F_SIZE) ? src->size : -1;
  dst->mtime_ms = (f & F_MTIME) ? src->mtime_ms : -1;
  dst->year = (f & F_YEAR) ? src->year : 0;
  // The name comes first: its address is the block's.
  dst->name = put_text(&texts, src->name, lens->name);
  dst->path = put_text(&texts, src->path, lens->path);
  dst->title = (f & F_TITLE) ? put_text(&texts, src->title, lens->title) : nullptr;
  dst->id = (f & F_ID) ? put_text(&texts, src->id, lens->id) : nullptr;
  dst->locator = (f & F_LOCATOR) ? put_text(&texts, src->locator, lens->locator) : nullptr;
}

int tarnu__item_copy_measured(tarnu_item *dst, const tarnu_item *src, const item_lens *lens) {
  char *texts = tarnu__item_copyable(src) ? static_cast<char *>(malloc(tarnu__item_texts_size(src, lens))) : nullptr;
  if (!texts) {
    memset(dst, 0, sizeof *dst);
    return TARNU_OOM;
  }
  tarnu__item_copy_into(dst, src, lens, texts);
  return TARNU_OK;
}

void tarnu__item_free(tarnu_item *it) {
  // One block holds all five texts, and it starts with the name.
  free(const_cast<char *>(it->name));
  memset(it, 0, sizeof *it);
}

extern "C" {

int tarnu_validate_item(const tarnu_item *item, const char *listed_folder) {
  if (tarnu__refused_in_op()) return TARNU_INVALID_ARG;
  const char *why = nullptr;
  if (tarnu__validate(item, listed_folder, 0, &why)) return TARNU_OK;
  return tarnu__fail(TARNU_INVALID_ARG, "item rejected: %s", why ? why : "?");
}

const char *tarnu_item_name(const tarnu_item *it) { return it ? text_or_empty(it->name) : ""; }
const char *tarnu_item_path(const tarnu_item *it) { return it ? text_or_empty(it->path) : ""; }
int tarnu_item_is_folder(const tarnu_item *it) { return it ? it->is_folder : 0; }
int64_t tarnu_item_size(const tarnu_item *it) {
  return it && (it->fields & F_SIZE) ? it->size : -1;
}
int64_t tarnu_item_mtime_ms(const tarnu_item *it) {
  return it && (it->fields & F_MTIME) ? it->mtime_ms : -1;
}
int tarnu_item_has(const tarnu_item *it, unsigned mask) {
  return it && mask && (it->fields & mask) == mask;
}
unsigned tarnu_item_fields(const tarnu_item *it) { return it ? it->fields : 0; }
const char *tarnu_item_title(const tarnu_item *it) {
  return it && (it->fields & F_TITLE) ? text_or_empty(it->title) : "";
}
int tarnu_item_year(const tarnu_item *it) { return it && (it->fields & F_YEAR) ? it->year : 0; }
const char *tarnu_item_backend_id(const tarnu_item *it) {
  return it && (it->fields & F_ID) ? text_or_empty(it->id) : "";
}
const char *tarnu_item_locator(const tarnu_item *it) {
  return it && (it->fields & F_LOCATOR) ? text_or_empty(it->locator) : "";
}

}  // extern "C"
