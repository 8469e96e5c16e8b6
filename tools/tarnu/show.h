// SPDX-License-Identifier: MIT
// How the command shows items and listings to a person.
#ifndef TARNU_TOOL_SHOW_H
#define TARNU_TOOL_SHOW_H

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "tarnu.h"

// 1536 -> "1.5 KiB"; below 1024 "N B".
std::string human_size(int64_t size);
// Milliseconds since the epoch -> "2023-11-14T22:13:20Z" (UTC).
std::string iso_time(int64_t mtime_ms);
// The length of the valid UTF-8 sequence at p (1..4), or 0 for a byte that
// starts none; a NUL is a sequence of 1.
size_t utf8_sequence_length(const unsigned char *p);
// True when the whole text is valid UTF-8 without a NUL.
bool utf8_valid(const std::string &text);
// The text with every control byte (C0 and DEL), every byte that is not
// part of a valid UTF-8 sequence, and each byte of the characters that steer
// a terminal or the order it shows text in (the C1 controls U+0080 to
// U+009F, the bidirectional controls U+202A to U+202E and U+2066 to U+2069,
// and the marks U+061C, U+200E and U+200F) written as \xHH, so that names
// and messages can neither steer the terminal nor show themselves reversed.
std::string printable(const char *text);

// A listing as a table, one line per entry: kind, size ("-" without),
// modification time ("-" without), name, and title and year when present.
// Rows are printed as they are added, once the first k_layout_rows of them
// (or all, for a shorter listing) have set the column widths; a later row
// that is wider widens its column from that row on. So the layout depends
// only on the entries and their order, never on where pages end.
class table_printer {
 public:
  static constexpr size_t k_layout_rows = 256;
  table_printer(FILE *f, bool bytes) : f_(f), bytes_(bytes) {}
  void add(const tarnu_item *item);
  // Prints the rows still held back for the layout.
  void finish();
  int rows() const { return rows_; }

 private:
  struct row {
    const char *kind;
    std::string size, mtime, name, meta;
  };
  void print(const row &r);
  FILE *f_;
  bool bytes_;
  bool settled_ = false;
  int rows_ = 0;
  size_t size_w_ = 1, name_w_ = 0;
  std::vector<row> pending_;
};

// The whole listing held by the library as a table.
void print_listing_table(FILE *f, bool bytes);

// "N entries" (n), then the rejected count and the notice of the last
// rejected entry when there were any, then note (e.g. "incomplete:
// cancelled") when not empty.
void print_listing_footer(FILE *f, int n, const std::string &notice, const std::string &note);

// The item's fields, one per line.
void print_item(FILE *f, const tarnu_item *item);

#endif
