#include "show.h"

#include <inttypes.h>
#include <stdarg.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <vector>

namespace {

constexpr const char *k_units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};

std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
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
  for (unsigned char ch : s) n += (ch & 0xC0) != 0x80;
  return n;
}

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

std::string meta_text(const tarnu_item *it) {
  std::string s;
  if (tarnu_item_has(it, F_TITLE)) s = printable(tarnu_item_title(it));
  if (tarnu_item_has(it, F_YEAR)) {
    if (!s.empty()) s += ' ';
    s += format("(%d)", tarnu_item_year(it));
  }
  return s;
}

struct row {
  const char *kind;
  std::string size, mtime, name, meta;
};

} // namespace

std::string human_size(int64_t size) {
  if (size < 1024) return format("%" PRId64 " B", size);
  double v = static_cast<double>(size);
  size_t unit = 0;
  // Move up a unit whenever one decimal would round to 1024.0.
  for (v /= 1024; v >= 1023.95 && unit + 1 < sizeof k_units / sizeof *k_units; ++unit) v /= 1024;
  return format("%.1f %s", v, k_units[unit]);
}

std::string iso_time(int64_t mtime_ms) {
  const time_t secs = static_cast<time_t>(mtime_ms / 1000);
  struct tm tm;
  char buf[64];
  if (!gmtime_r(&secs, &tm) || strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0)
    return format("@%" PRId64 "ms", mtime_ms);
  return buf;
}

std::string printable(const char *text) {
  std::string s;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p; ++p) {
    if (*p < 0x20 || *p == 0x7F) s += format("\\x%02X", *p);
    else s += static_cast<char>(*p);
  }
  return s;
}

void print_listing_table(FILE *f, bool bytes) {
  const int n = tarnu_count();
  std::vector<row> rows;
  rows.reserve(static_cast<size_t>(n));
  size_t size_w = 1, name_w = 0;
  for (int i = 0; i < n; ++i) {
    const tarnu_item *it = tarnu_item_at(i);
    rows.push_back(row{tarnu_item_is_folder(it) ? "folder" : "file", size_text(it, bytes), time_text(it),
                       printable(tarnu_item_name(it)), meta_text(it)});
    size_w = std::max(size_w, columns(rows.back().size));
    name_w = std::max(name_w, columns(rows.back().name));
  }
  for (const row &r : rows) {
    pad(f, r.kind, 6, false);
    fputs("  ", f);
    pad(f, r.size, size_w, true);
    fputs("  ", f);
    pad(f, r.mtime, 20, false);
    fputs("  ", f);
    if (r.meta.empty()) {
      fputs(r.name.c_str(), f);
    } else {
      pad(f, r.name, name_w, false);
      fputs("  ", f);
      fputs(r.meta.c_str(), f);
    }
    fputc('\n', f);
  }
}

void print_listing_footer(FILE *f, const std::string &notice, const std::string &note) {
  const int n = tarnu_count();
  fprintf(f, "%d %s", n, n == 1 ? "entry" : "entries");
  if (const int rejected = tarnu_rejected()) {
    fprintf(f, ", %d rejected", rejected);
    if (!notice.empty()) fprintf(f, " (last: %s)", printable(notice.c_str()).c_str());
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
