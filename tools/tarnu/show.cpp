// SPDX-License-Identifier: MIT
#include "show.h"

#include <inttypes.h>
#include <stdarg.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <vector>

namespace {

// Starts at KiB because human_size has already divided by 1024 once when it first uses the index.
constexpr const char *k_units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// Output beyond 127 bytes is cut, so this serves numbers and other short pieces; names and titles
// are appended to strings directly.
std::string format(const char *fmt, ...) {
  char buf[128];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// Characters a terminal shows, for padding; a UTF-8 text counts its lead bytes.
size_t columns(const std::string &s) {
  size_t n = 0;
  // Bytes of the form 10xxxxxx continue a character and are not counted, so a two-byte letter
  // takes one column. Double-width characters still count as one.
  for (unsigned char ch : s) n += (ch & 0xC0) != 0x80;
  return n;
}

// A text already wider than width gets no padding and is never cut.
void pad(FILE *f, const std::string &s, size_t width, bool right) {
  const size_t w = columns(s);
  if (right)
    for (size_t i = w; i < width; ++i) fputc(' ', f);
  fputs(s.c_str(), f);
  if (!right)
    for (size_t i = w; i < width; ++i) fputc(' ', f);
}

std::string size_text(const tarnu_item *it, bool bytes) {
  if (!tarnu_item_has(it, F_SIZE)) return "-";
  if (bytes) return format("%" PRId64, tarnu_item_size(it));
  return human_size(tarnu_item_size(it));
}

std::string time_text(const tarnu_item *it) {
  return tarnu_item_has(it, F_MTIME) ? iso_time(tarnu_item_mtime_ms(it)) : "-";
}

// Either part may be absent: a title and a year give "Title (1999)", a year alone "(1999)",
// neither an empty string, which print takes as no last column.
std::string meta_text(const tarnu_item *it) {
  std::string s;
  if (tarnu_item_has(it, F_TITLE)) s = printable(tarnu_item_title(it));
  if (tarnu_item_has(it, F_YEAR)) {
    if (!s.empty()) s += ' ';
    s += format("(%d)", tarnu_item_year(it));
  }
  return s;
}

} // namespace

// Negative sizes also take the plain "B" form. For 1048575 the first division gives 1023.999,
// which would print as "1024.0 KiB"; the loop divides again and the result is "1.0 MiB".
std::string human_size(int64_t size) {
  if (size < 1024) return format("%" PRId64 " B", size);
  double v = static_cast<double>(size);
  size_t unit = 0;
  // Move up a unit whenever one decimal would round to 1024.0.
  for (v /= 1024; v >= 1023.95 && unit + 1 < sizeof k_units / sizeof *k_units; ++unit) v /= 1024;
  return format("%.1f %s", v, k_units[unit]);
}

// The division drops the milliseconds toward zero, so -1500 becomes -1 second. A time the calendar
// functions cannot express is shown as the raw number, as in "@123ms".
std::string iso_time(int64_t mtime_ms) {
  const time_t secs = static_cast<time_t>(mtime_ms / 1000);
  struct tm tm;
  char buf[64];
  if (!gmtime_r(&secs, &tm) || strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0)
    return format("@%" PRId64 "ms", mtime_ms);
  return buf;
}

// Needs a NUL-terminated text: the bytes are checked in order and a NUL fails as a continuation
// byte, so a sequence cut off by the end returns 0 without reading past it.
size_t utf8_sequence_length(const unsigned char *p) {
  const unsigned char c = p[0];
  size_t n;
  unsigned lo = 0x80, hi = 0xBF;
  if (c < 0x80) return 1;
  // C0 and C1 could only start overlong forms, and F5 upward would pass U+10FFFF, so these fall
  // through to 0.
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c >= 0xE0 && c <= 0xEF) n = 3;
  else if (c >= 0xF0 && c <= 0xF4) n = 4;
  else return 0;
  // The second byte's range is narrowed after some lead bytes: E0 and F0 need a higher minimum to
  // rule out overlong forms, F4 a lower maximum to stay within U+10FFFF.
  if (c == 0xE0) lo = 0xA0;
  if (c == 0xED) hi = 0x9F; // no surrogates
  if (c == 0xF0) lo = 0x90;
  if (c == 0xF4) hi = 0x8F;
  if (p[1] < lo || p[1] > hi) return 0;
  for (size_t i = 2; i < n; ++i)
    if ((p[i] & 0xC0) != 0x80) return 0;
  return n;
}

bool utf8_valid(const std::string &text) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text.c_str());
  for (const unsigned char *end = p + text.size(); p < end;) {
    // utf8_sequence_length accepts a NUL as a sequence of 1, so it is refused here. The loop runs
    // to the string's size, which is how an embedded NUL gets noticed.
    const size_t n = *p ? utf8_sequence_length(p) : 0;
    if (n == 0) return false;
    p += n;
  }
  return true;
}

namespace {

// The code point of the valid sequence of n bytes at p.
uint32_t code_point(const unsigned char *p, size_t n) {
  if (n == 1) return p[0];
  // The shift leaves the lead byte's payload bits: 0x1F for n = 2, 0x0F for 3, 0x07 for 4. E2 80
  // AE gives 2, then 0x80, then 0x202E.
  uint32_t cp = p[0] & (0x7Fu >> n);
  for (size_t i = 1; i < n; ++i) cp = (cp << 6) | (p[i] & 0x3Fu);
  return cp;
}

// Characters shown escaped although they are valid: the C1 controls, which
// a terminal takes as commands like the C0 ones, and the bidirectional
// controls and marks, with which a name would show its characters in
// another order (a name ending in "U+202E txt.exe" reads "exe.txt").
bool escaped_character(uint32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

} // namespace

// Bad bytes are escaped one at a time, so decoding resumes at the very next byte. ESC becomes \x1B
// and U+202E becomes \xE2\x80\xAE. A backslash in the text is left as it is, so the result cannot
// be turned back reliably.
std::string printable(const char *text) {
  std::string s;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p;) {
    const size_t n = *p < 0x20 || *p == 0x7F ? 0 : utf8_sequence_length(p);
    // A byte of no valid sequence, or each byte of an escaped character.
    const size_t escape = n == 0 ? 1 : escaped_character(code_point(p, n)) ? n : 0;
    for (size_t i = 0; i < escape; ++i) s += format("\\x%02X", p[i]);
    if (escape == 0) s.append(reinterpret_cast<const char *>(p), n);
    p += escape ? escape : n;
  }
  return s;
}

void table_printer::add(const tarnu_item *it) {
  row r{tarnu_item_is_folder(it) ? "folder" : "file", size_text(it, bytes_), time_text(it),
        printable(tarnu_item_name(it)), meta_text(it)};
  // Widths grow before the row is printed or held, so a wide row is aligned to its own width.
  size_w_ = std::max(size_w_, columns(r.size));
  name_w_ = std::max(name_w_, columns(r.name));
  if (settled_) {
    print(r);
    return;
  }
  pending_.push_back(std::move(r));
  if (pending_.size() >= k_layout_rows) finish();
}

// Also called by add when the 256th row arrives. Setting settled_ makes later rows print at once,
// and the cleared list makes a second call print nothing. A shorter listing shows no rows until
// the caller gets here.
void table_printer::finish() {
  settled_ = true;
  for (const row &r : pending_) print(r);
  pending_.clear();
}

// The fixed widths fit their texts: 6 for "folder", 20 for a time such as "2023-11-14T22:13:20Z".
// A name with nothing after it is not padded, which avoids trailing spaces.
void table_printer::print(const row &r) {
  pad(f_, r.kind, 6, false);
  fputs("  ", f_);
  pad(f_, r.size, size_w_, true);
  fputs("  ", f_);
  pad(f_, r.mtime, 20, false);
  fputs("  ", f_);
  if (r.meta.empty()) {
    fputs(r.name.c_str(), f_);
  } else {
    pad(f_, r.name, name_w_, false);
    fputs("  ", f_);
    fputs(r.meta.c_str(), f_);
  }
  fputc('\n', f_);
  // Counts printed rows only, so rows() leaves out those still held back until finish.
  ++rows_;
}

void print_listing_table(FILE *f, bool bytes) {
  table_printer table(f, bytes);
  for (int i = 0; i < tarnu_count(); ++i) table.add(tarnu_item_at(i));
  table.finish();
}

void print_listing_footer(FILE *f, int n, const std::string &notice, const std::string &note) {
  fprintf(f, "%d %s", n, n == 1 ? "entry" : "entries");
  // With rejected entries the notice is labelled as the last rejection's; without them it stands
  // alone in parentheses.
  if (const int rejected = tarnu_rejected()) {
    fprintf(f, ", %d rejected", rejected);
    if (!notice.empty()) fprintf(f, " (last: %s)", printable(notice.c_str()).c_str());
  } else if (!notice.empty()) {
    fprintf(f, " (%s)", printable(notice.c_str()).c_str());  // the backend's own notice
  }
  if (!note.empty()) fprintf(f, " (%s)", note.c_str());
  fputc('\n', f);
}

void print_item(FILE *f, const tarnu_item *it) {
  auto line = [f](const char *key, const std::string &value) { fprintf(f, "%-8s %s\n", key, value.c_str()); };
  line("name", printable(tarnu_item_name(it)));
  line("path", printable(tarnu_item_path(it)));
  line("kind", tarnu_item_is_folder(it) ? "folder" : "file");
  if (tarnu_item_has(it, F_SIZE))
    line("size", format("%" PRId64 " (%s)", tarnu_item_size(it), human_size(tarnu_item_size(it)).c_str()));
  if (tarnu_item_has(it, F_MTIME))
    line("mtime", format("%s (%" PRId64 " ms)", iso_time(tarnu_item_mtime_ms(it)).c_str(), tarnu_item_mtime_ms(it)));
  if (tarnu_item_has(it, F_TITLE)) line("title", printable(tarnu_item_title(it)));
  if (tarnu_item_has(it, F_YEAR)) line("year", format("%d", tarnu_item_year(it)));
  if (tarnu_item_has(it, F_ID)) line("id", printable(tarnu_item_backend_id(it)));
  if (tarnu_item_has(it, F_LOCATOR)) line("locator", printable(tarnu_item_locator(it)));
}
