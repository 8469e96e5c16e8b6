// SPDX-License-Identifier: MIT
#include "names.h"

#include <stdint.h>
#include <string.h>

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_escape(const char *p, size_t left) {
  return left >= 3 && p[0] == '%' && hex_value(p[1]) >= 0 && hex_value(p[2]) >= 0;
}

// The length of the valid UTF-8 character at p (at most left bytes), or 0
// when the bytes there start none.
size_t utf8_char(const unsigned char *p, size_t left) {
  const unsigned b = p[0];
  if (b < 0x80) return 1;
  size_t more;
  unsigned lo = 0x80, hi = 0xBF;
  if (b < 0xC2) return 0;
  if (b < 0xE0) {
    more = 1;
  } else if (b < 0xF0) {
    more = 2;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b < 0xF5) {
    more = 3;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (left < more + 1 || p[1] < lo || p[1] > hi) return 0;
  for (size_t i = 2; i <= more; ++i)
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  return more + 1;
}

// Walks raw: for each unit (one valid character, or one byte to escape)
// calls out(bytes, length, escaped).
template <typename F> void each_unit(const char *raw, size_t n, F out) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(raw);
  for (size_t i = 0; i < n;) {
    size_t len = utf8_char(p + i, n - i);
    const bool esc = len == 0 || p[i] == '/' || p[i] == '%' || p[i] == '\0';
    if (esc) len = 1;
    out(p + i, len, esc);
    i += len;
  }
}

} // namespace

bool bk_utf8_valid(const char *s, size_t n) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
  for (size_t i = 0; i < n;) {
    const size_t len = utf8_char(p + i, n - i);
    if (len == 0 || p[i] == '\0') return false;
    i += len;
  }
  return true;
}

namespace {

constexpr uint64_t k_ones = 0x0101010101010101ull;
constexpr uint64_t k_highs = 0x8080808080808080ull;

// Non-zero when one of the eight bytes of x is zero.
constexpr uint64_t zero_byte(uint64_t x) { return (x - k_ones) & ~x & k_highs; }

// None of the eight bytes at p is NUL, '/', '%' or above 0x7F.
bool plain8(const unsigned char *p) {
  uint64_t w;
  memcpy(&w, p, 8);
  return !((w & k_highs) | zero_byte(w) | zero_byte(w ^ (k_ones * '/')) | zero_byte(w ^ (k_ones * '%')));
}

} // namespace

bool bk_name_needs_escape(const char *raw, size_t n) {
  bool needs = false;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(raw);
  for (size_t i = 0; i < n && !needs;) {
    if (n - i >= 8 && plain8(p + i)) {
      i += 8;
      continue;
    }
    // Most names are mostly plain ASCII: such a byte is its own character
    // and starts no escape.
    if (p[i] != 0 && p[i] < 0x80 && p[i] != '/' && p[i] != '%') {
      ++i;
      continue;
    }
    const size_t len = utf8_char(p + i, n - i);
    needs = len == 0 || p[i] == '/' || p[i] == '\0' || is_escape(raw + i, n - i);
    i += len ? len : 1;
  }
  return needs;
}

size_t bk_name_shown_len(const char *raw, size_t n) {
  if (!bk_name_needs_escape(raw, n)) return n;
  size_t total = 0;
  each_unit(raw, n, [&](const unsigned char *, size_t len, bool esc) { total += esc ? 3 : len; });
  return total;
}

size_t bk_name_show(const char *raw, size_t n, char *w) {
  if (!bk_name_needs_escape(raw, n)) {
    memcpy(w, raw, n);
    return n;
  }
  static const char hex[] = "0123456789ABCDEF";
  size_t k = 0;
  each_unit(raw, n, [&](const unsigned char *p, size_t len, bool esc) {
    if (esc) {
      w[k++] = '%';
      w[k++] = hex[p[0] >> 4];
      w[k++] = hex[p[0] & 15];
    } else {
      memcpy(w + k, p, len);
      k += len;
    }
  });
  return k;
}

size_t bk_name_read(const char *shown, size_t n, char *w) {
  bool escaped = false;
  for (size_t i = 0; i < n && !escaped; ++i) escaped = is_escape(shown + i, n - i);
  if (!escaped) {
    memcpy(w, shown, n);
    return n;
  }
  size_t k = 0;
  for (size_t i = 0; i < n;) {
    if (is_escape(shown + i, n - i)) {
      w[k++] = static_cast<char>(hex_value(shown[i + 1]) * 16 + hex_value(shown[i + 2]));
      i += 3;
    } else {
      w[k++] = shown[i++];
    }
  }
  return k;
}
