// SPDX-License-Identifier: MIT
// The ftp backend's listing parser on arbitrary bytes: the first byte picks
// MLSD or LIST lines and the size of the chunks the stream arrives in;
// every line is parsed and every entry added to a snapshot as the backend
// does. No crash, no leak; an entry's name lies inside its line, is never
// empty, ".", or "..", and a folder has no size.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "listing.h"
#include "snapshot.h"
#include "tarnu.h"

namespace {

struct sink {
  bool mlsd;
  bk_snapshot snap;
};

int on_line(void *ud, const char *line, size_t n) {
  sink *s = static_cast<sink *>(ud);
  ftpl::entry e;
  const ftpl::kind k =
      s->mlsd ? ftpl::parse_mlsx(line, n, &e) : ftpl::parse_list(line, n, 1767225600 /* 2026-01-01 */, &e);
  if (k != ftpl::ENTRY) return 0;
  if (e.name < line || e.name + e.name_len > line + n || e.name_len == 0) __builtin_trap();
  if ((e.name_len == 1 && e.name[0] == '.') || (e.name_len == 2 && memcmp(e.name, "..", 2) == 0)) __builtin_trap();
  if (e.folder && e.size != -1) __builtin_trap();
  if (e.mtime_ms < -1) __builtin_trap();
  return bk_snapshot_add(&s->snap, e.name, e.name_len, e.folder, F_SIZE | F_MTIME, e.size, e.mtime_ms) ? 1 : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  sink s = {};
  s.mlsd = (data[0] & 0x80) != 0;
  const size_t chunk = (data[0] & 0x7f) == 0 ? size : (data[0] & 0x7f);
  const char *text = reinterpret_cast<const char *>(data + 1);
  size_t left = size - 1;
  ftpl::splitter sp = {};
  int rc = 0;
  while (rc == 0 && left > 0) {
    const size_t n = left < chunk ? left : chunk;
    rc = ftpl::split(&sp, text, n, on_line, &s);
    text += n;
    left -= n;
  }
  if (rc == 0) ftpl::split_end(&sp, on_line, &s);
  bk_snapshot_sort(&s.snap);
  ftpl::splitter_free(&sp);
  bk_snapshot_free(&s.snap);
  return 0;
}
