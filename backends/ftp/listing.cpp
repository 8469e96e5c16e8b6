// SPDX-License-Identifier: MIT
// FTP listing lines: MLSD/MLST facts and the Unix and DOS LIST forms.
#include "listing.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

namespace ftpl {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly k digits at p.
bool digits(const char *p, size_t k, int64_t *out) {
  int64_t v = 0;
  for (size_t i = 0; i < k; ++i) {
    if (!is_digit(p[i])) return false;
    v = v * 10 + (p[i] - '0');
  }
  *out = v;
  return true;
}

// A run of digits (at most 18) as a non-negative number.
bool number(const char *p, size_t n, int64_t *out) {
  if (n == 0 || n > 18) return false;
  return digits(p, n, out);
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// p[0..n) equals word without regard to ASCII case.
bool same_word(const char *p, size_t n, const char *word) {
  for (size_t i = 0; i < n; ++i, ++word)
    if (*word == '\0' || lower(p[i]) != lower(*word)) return false;
  return *word == '\0';
}

// The n bytes at p (n <= 8) with ASCII letters folded to lower case equal
// word, a lower-case word of letters. Setting bit 0x20 of a byte gives a
// lower-case letter only for that letter and its capital, so the one OR
// over all n bytes is an exact comparison without regard to case.
bool folded_is(const char *p, const char *word, size_t n) {
  uint64_t a = 0, b = 0, bits = 0;
  memcpy(&a, p, n);
  memcpy(&b, word, n);
  memset(&bits, 0x20, n);
  return (a | bits) == b;
}

int64_t time_ms(int64_t y, int64_t mo, int64_t d, int64_t h, int64_t mi, int64_t s) {
  if (y < 1970 || y > 9999 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return -1;
  const int64_t days = days_from_civil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  return ((days * 24 + h) * 60 + mi) * 60000 + s * 1000;
}

// "YYYYMMDDHHMMSS[.sss]", UTC.
int64_t mlsx_time(const char *v, size_t n) {
  int64_t y, mo, d, h, mi, s, frac = 0;
  if (n < 14 || !digits(v, 4, &y) || !digits(v + 4, 2, &mo) || !digits(v + 6, 2, &d) || !digits(v + 8, 2, &h) ||
      !digits(v + 10, 2, &mi) || !digits(v + 12, 2, &s))
    return -1;
  if (n > 14) {
    if (v[14] != '.' || n == 15) return -1;
    int64_t scale = 100;
    for (size_t i = 15; i < n; ++i, scale /= 10) {
      if (!is_digit(v[i])) return -1;
      frac += (v[i] - '0') * scale;
    }
  }
  const int64_t ms = time_ms(y, mo, d, h, mi, s);
  return ms < 0 ? -1 : ms + frac;
}

const char *const k_months[12] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};

int month_of(const char *p, size_t n) {
  if (n != 3) return 0;
  for (int i = 0; i < 12; ++i)
    if (strncasecmp(p, k_months[i], 3) == 0) return i + 1;
  return 0;
}

struct token {
  const char *p;
  size_t n;
};

// The Unix form: "drwxr-xr-x 2 owner group 4096 Jan  1 12:34 name" (the
// link count, owner and group may be missing; the date has a time within
// the last half year, else a year). A link "l... name -> target" is not
// shown: whether it leads to a file or a folder is not in the line.
kind parse_unix(const char *line, size_t n, int64_t now_s, entry *e) {
  if (n < 11 || !strchr("-dlbcpsD", line[0])) return BAD;
  for (size_t i = 1; i < 10; ++i)
    if (!strchr("rwxsStTl-", line[i])) return BAD;
  // Tokens after the permissions, up to the date: at most 8 of them.
  token t[8];
  size_t nt = 0, at = 10;
  for (;;) {
    while (at < n && line[at] == ' ') ++at;
    if (at >= n || nt == 8) return BAD;
    const size_t start = at;
    while (at < n && line[at] != ' ') ++at;
    t[nt++] = token{line + start, at - start};
    // The date is the month, the day and a time or a year, after the size.
    if (nt >= 4) {
      const token &sz = t[nt - 4], &mo = t[nt - 3], &dy = t[nt - 2], &ty = t[nt - 1];
      int64_t size, day, a = 0, b = 0;
      const int month = month_of(mo.p, mo.n);
      if (month && number(sz.p, sz.n, &size) && (dy.n == 1 || dy.n == 2) && digits(dy.p, dy.n, &day)) {
        const bool hm = ty.n == 5 && ty.p[2] == ':' && digits(ty.p, 2, &a) && digits(ty.p + 3, 2, &b);
        int64_t year = 0;
        const bool yr = ty.n == 4 && digits(ty.p, 4, &year);
        if (hm || yr) {
          // The name follows one space; a line that ends here names nothing.
          if (at + 1 >= n || line[at] != ' ') return BAD;
          const char *name = line + at + 1;
          size_t len = n - at - 1;
          if (line[0] == 'l' || (line[0] != '-' && line[0] != 'd')) return BAD;
          if (len == 1 && name[0] == '.') return SKIP;
          if (len == 2 && name[0] == '.' && name[1] == '.') return SKIP;
          int64_t ms;
          if (hm) {
            // The year that puts the date at most a day after now.
            const int64_t now_days = now_s / 86400;
            int64_t y = 1970 + now_days / 366;
            while (days_from_civil(y + 1, 1, 1) <= now_days) ++y;
            ms = time_ms(y, month, day, a, b, 0);
            if (ms > (now_s + 86400) * 1000) ms = time_ms(y - 1, month, day, a, b, 0);
          } else {
            ms = time_ms(year, month, day, 0, 0, 0);
          }
          const bool folder = line[0] == 'd';
          *e = entry{name, len, folder, folder ? -1 : size, ms};
          return ENTRY;
        }
      }
    }
  }
}

// The DOS form: "01-02-20  03:04PM  <DIR>  name" or "... 1234 name"
// (two- or four-digit years; a two-digit year below 70 is 20YY).
kind parse_dos(const char *line, size_t n, entry *e) {
  int64_t mo, d, y, h, mi;
  size_t at;
  if (n < 17 || !digits(line, 2, &mo) || line[2] != '-' || !digits(line + 3, 2, &d) || line[5] != '-') return BAD;
  if (digits(line + 6, 4, &y) && n > 10 && line[10] == ' ') {
    at = 10;
  } else if (digits(line + 6, 2, &y) && line[8] == ' ') {
    y += y < 70 ? 2000 : 1900;
    at = 8;
  } else {
    return BAD;
  }
  while (at < n && line[at] == ' ') ++at;
  if (at + 7 > n || !digits(line + at, 2, &h) || line[at + 2] != ':' || !digits(line + at + 3, 2, &mi)) return BAD;
  at += 5;
  const bool pm = (line[at] == 'P' || line[at] == 'p');
  if (!pm && line[at] != 'A' && line[at] != 'a') return BAD;
  if (line[at + 1] != 'M' && line[at + 1] != 'm') return BAD;
  if (h < 1 || h > 12) return BAD;
  h = h % 12 + (pm ? 12 : 0);
  at += 2;
  while (at < n && line[at] == ' ') ++at;
  const size_t start = at;
  while (at < n && line[at] != ' ') ++at;
  const token what = {line + start, at - start};
  bool folder = false;
  int64_t size = -1;
  if (same_word(what.p, what.n, "<DIR>")) {
    folder = true;
  } else if (!number(what.p, what.n, &size)) {
    return BAD;
  }
  // Columns of spaces, then the name (which keeps spaces of its own).
  while (at < n && line[at] == ' ') ++at;
  if (at >= n) return BAD;
  const char *name = line + at;
  const size_t len = n - at;
  if ((len == 1 && name[0] == '.') || (len == 2 && name[0] == '.' && name[1] == '.')) return SKIP;
  *e = entry{name, len, folder, size, time_ms(y, mo, d, h, mi, 0)};
  return ENTRY;
}

} // namespace

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

kind parse_mlsx(const char *line, size_t n, entry *e, bool name_required) {
  *e = entry{nullptr, 0, false, -1, -1};
  // Facts end at the first space; each is "name=value;". The name follows
  // the space, to the end of the line.
  const char *sp = static_cast<const char *>(memchr(line, ' ', n));
  const size_t facts_end = sp ? static_cast<size_t>(sp - line) : n;
  size_t at = 0;
  while (at < facts_end) {
    const char *fact = line + at;
    const char *semi = static_cast<const char *>(memchr(fact, ';', facts_end - at));
    if (!semi) return BAD;
    const char *eq = static_cast<const char *>(memchr(fact, '=', static_cast<size_t>(semi - fact)));
    if (!eq) return BAD;
    const char *v = eq + 1;
    const size_t fn = static_cast<size_t>(eq - fact), vn = static_cast<size_t>(semi - v);
    // Most facts a server sends (perm, unique, unix.*) are none of the
    // three read here: their length tells most of them apart at once.
    if (fn == 4 && folded_is(fact, "type", 4)) {
      if (vn == 3 && folded_is(v, "dir", 3)) {
        e->folder = true;
      } else if (vn != 4 || !folded_is(v, "file", 4)) {
        // The folder itself and its parent are not shown; a link or a
        // device is not shown either, and counted.
        return vn == 4 && (folded_is(v, "cdir", 4) || folded_is(v, "pdir", 4)) ? SKIP : BAD;
      }
    } else if (fn == 4 && folded_is(fact, "size", 4)) {
      if (!number(v, vn, &e->size)) return BAD;
    } else if (fn == 6 && folded_is(fact, "modify", 6)) {
      e->mtime_ms = mlsx_time(v, vn);
    }
    at = static_cast<size_t>(semi - line) + 1;
  }
  if (e->folder) e->size = -1;
  if (at >= n) return name_required ? BAD : ENTRY;
  // One space, then the name to the end of the line.
  e->name = line + at + 1;
  e->name_len = n - at - 1;
  if (e->name_len == 0) return name_required ? BAD : ENTRY;
  if ((e->name_len == 1 && e->name[0] == '.') || (e->name_len == 2 && e->name[0] == '.' && e->name[1] == '.'))
    return SKIP;
  return ENTRY;
}

kind parse_list(const char *line, size_t n, int64_t now_s, entry *e) {
  *e = entry{nullptr, 0, false, -1, -1};
  if (n == 0) return SKIP;
  if (n > 6 && strncmp(line, "total ", 6) == 0) {
    int64_t v;
    if (number(line + 6, n - 6, &v)) return SKIP;
  }
  if (is_digit(line[0])) return parse_dos(line, n, e);
  return parse_unix(line, n, now_s, e);
}

int split(splitter *s, const char *data, size_t n, int (*on_line)(void *, const char *, size_t), void *ud) {
  while (n > 0) {
    const char *lf = static_cast<const char *>(memchr(data, '\n', n));
    const size_t take = lf ? static_cast<size_t>(lf - data) : n;
    if (!s->dropping) {
      if (s->n + take > max_line) {
        s->dropping = true;
        s->n = 0;
        ++s->too_long;
      } else if (lf && s->n == 0) {
        // The whole line is in data: no copy.
        const size_t len = take > 0 && data[take - 1] == '\r' ? take - 1 : take;
        if (int rc = on_line(ud, data, len)) return rc;
        data += take + 1;
        n -= take + 1;
        continue;
      } else {
        if (s->n + take > s->cap) {
          size_t cap = s->cap ? s->cap : 256;
          while (cap < s->n + take) cap *= 2;
          char *more = static_cast<char *>(realloc(s->buf, cap));
          if (!more) return -1;
          s->buf = more;
          s->cap = cap;
        }
        memcpy(s->buf + s->n, data, take);
        s->n += take;
      }
    }
    if (!lf) return 0;
    if (!s->dropping) {
      const size_t len = s->n > 0 && s->buf[s->n - 1] == '\r' ? s->n - 1 : s->n;
      s->n = 0;
      if (int rc = on_line(ud, s->buf, len)) return rc;
    }
    s->dropping = false;
    data += take + 1;
    n -= take + 1;
  }
  return 0;
}

int split_end(splitter *s, int (*on_line)(void *, const char *, size_t), void *ud) {
  if (s->dropping || s->n == 0) return 0;
  const size_t len = s->buf[s->n - 1] == '\r' ? s->n - 1 : s->n;
  s->n = 0;
  return on_line(ud, s->buf, len);
}

void splitter_free(splitter *s) {
  free(s->buf);
  *s = splitter{};
}

} // namespace ftpl
