// SPDX-License-Identifier: MIT
// The lines of an FTP folder listing, read without the network: MLSD and
// MLST fact lines, and the LIST forms servers commonly send (Unix "ls -l"
// and the DOS form). Nothing here guesses: a line that does not fit a form
// is reported as such, and the caller skips and counts it.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace ftpl {

struct entry {
  const char *name; // inside the line given
  size_t name_len;
  bool folder;
  int64_t size;     // -1: not given (always for folders)
  int64_t mtime_ms; // -1: not given
};

enum kind {
  ENTRY, // *e holds an entry
  SKIP,  // a line that names nothing to show: the folder itself, its parent, "total N", an empty line
  BAD,   // unparsable, or neither a file nor a folder (a link, a device)
};

// One MLSD line, or the fact line of an MLST answer (without its leading
// space): "fact=value;...; name". Facts are matched without regard to
// case; type, size and modify are read, every other fact is ignored.
// name_required false reads a fact line whose name may be absent.
kind parse_mlsx(const char *line, size_t n, entry *e, bool name_required = true);

// One LIST line in the Unix or the DOS form. now_s (seconds since 1970)
// places Unix dates that carry a time instead of a year: in the year that
// puts them at most a day after now.
kind parse_list(const char *line, size_t n, int64_t now_s, entry *e);

// Splits a stream of listing bytes into lines (ended by LF, a CR before it
// dropped). A line longer than max_line is dropped whole and counted in
// too_long.
struct splitter {
  char *buf;
  size_t n, cap;
  bool dropping;
  uint64_t too_long;
};
constexpr size_t max_line = 64 * 1024;

// Calls on_line(ud, line, n) for each whole line in data; the last
// unfinished line is kept for the next call. A nonzero return of on_line
// stops and is returned; -1 when memory ran out.
int split(splitter *s, const char *data, size_t n, int (*on_line)(void *, const char *, size_t), void *ud);
// The end of the stream: a last line without LF is handed on.
int split_end(splitter *s, int (*on_line)(void *, const char *, size_t), void *ud);
void splitter_free(splitter *s);

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
int64_t days_from_civil(int64_t y, unsigned m, unsigned d);

} // namespace ftpl
