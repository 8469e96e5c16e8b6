// SPDX-License-Identifier: MIT
// What the fuzz targets share: reading an input as the library's texts, a
// check that aborts with a readable account, an independent UTF-8 verdict,
// and a listing as comparable lines.
#pragma once

#include <iconv.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "tarnu.h"

// A finding: the account goes to stderr and the abort makes libFuzzer keep
// the input that caused it.
#define FUZZ_CHECK(cond, ...)                                             \
  do {                                                                    \
    if (!(cond)) {                                                        \
      fprintf(stderr, "fuzz check failed: %s (%s:%d)\n  ", #cond, __FILE__, __LINE__); \
      fprintf(stderr, __VA_ARGS__);                                       \
      fputc('\n', stderr);                                                \
      abort();                                                            \
    }                                                                     \
  } while (0)

// The bytes as the library reads a NUL-terminated text: up to the first NUL.
inline std::string text_of(const uint8_t *data, size_t size) {
  const void *nul = memchr(data, 0, size);
  size_t n = nul ? static_cast<size_t>(static_cast<const uint8_t *>(nul) - data) : size;
  return std::string(reinterpret_cast<const char *>(data), n);
}

// Well-formed UTF-8 as the C library's converter judges it: the text must
// convert to UTF-32 whole. It refuses overlong forms, surrogates, code points
// above U+10FFFF and cut sequences, as the Unicode standard does.
inline bool utf8_by_iconv(const std::string &s) {
  static iconv_t cd = iconv_open("UTF-32LE", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) abort();
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  std::vector<char> out(4 * s.size() + 4);
  char *in = const_cast<char *>(s.data());
  size_t in_left = s.size();
  char *o = out.data();
  size_t out_left = out.size();
  size_t r = iconv(cd, &in, &in_left, &o, &out_left);
  return r != static_cast<size_t>(-1) && in_left == 0;
}

inline std::string hex_of(const std::string &s) {
  std::string h;
  char b[4];
  for (unsigned char c : s) {
    snprintf(b, sizeof b, "%02x", c);
    h += b;
  }
  return h;
}

// Every field of an entry, optional ones only with their bit.
inline std::string line_of(const tarnu_item *it) {
  char nums[128];
  snprintf(nums, sizeof nums, "|%d|%lld|%lld|%u|%d|", tarnu_item_is_folder(it),
           static_cast<long long>(tarnu_item_size(it)), static_cast<long long>(tarnu_item_mtime_ms(it)),
           tarnu_item_fields(it), tarnu_item_year(it));
  return std::string(tarnu_item_name(it)) + "|" + tarnu_item_path(it) + nums + tarnu_item_title(it) + "|" +
         tarnu_item_backend_id(it) + "|" + tarnu_item_locator(it);
}

inline std::vector<std::string> listing_lines() {
  std::vector<std::string> lines;
  for (int i = 0; i < tarnu_count(); ++i) lines.push_back(line_of(tarnu_item_at(i)));
  return lines;
}
