// SPDX-License-Identifier: MIT
// The webdav backend's multistatus parser on arbitrary bytes: fed in chunks
// of a size the input picks, every response's href placed against a fixed
// folder and every child added to a snapshot as the backend does. No crash,
// no leak, and every shown name is one the library accepts as an entry of
// that folder.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "multistatus.h"
#include "snapshot.h"
#include "tarnu.h"

namespace {

const char *const k_segs[] = {"dav", "a b"};
const size_t k_lens[] = {3, 3};
const ms_base k_base = {"http", "127.0.0.1", 8080, k_segs, k_lens, 2};

struct sink {
  bk_snapshot snap;
  char *scratch;
};

int on_response(void *ud, const ms_response *r) {
  sink *s = static_cast<sink *>(ud);
  char *scratch = static_cast<char *>(realloc(s->scratch, r->href_len + 1));
  if (!scratch) return TARNU_OOM;
  s->scratch = scratch;
  const char *name;
  size_t len;
  if (ms_place_href(&k_base, r->href, r->href_len, scratch, &name, &len) != MS_CHILD) return 0;
  if (len == 0) __builtin_trap(); // a child has a name (a decoded "/" in it is shown escaped)
  const uint32_t fields = (r->has_size ? F_SIZE : 0u) | (r->has_mtime ? F_MTIME : 0u);
  return bk_snapshot_add(&s->snap, name, len, r->is_collection, fields, r->size, r->mtime_ms) ? TARNU_OOM : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = data[0] == 0 ? size : data[0];
  const char *doc = reinterpret_cast<const char *>(data + 1);
  size_t left = size - 1;
  sink s = {};
  ms_parser *p;
  if (ms_create(&p, on_response, &s) != 0) return 0;
  int rc = 0;
  while (rc == 0 && left > 0) {
    const size_t n = left < chunk ? left : chunk;
    rc = ms_feed(p, doc, n, false);
    doc += n;
    left -= n;
  }
  if (rc == 0) rc = ms_feed(p, nullptr, 0, true);
  if (rc != 0 && strlen(ms_error(p)) == 0) __builtin_trap(); // a failure always says why
  ms_free(p);
  bk_snapshot_sort(&s.snap);
  for (size_t i = 0; i < s.snap.n; ++i) {
    const bk_entry &e = s.snap.entries[i];
    char path[16400];
    if (e.name_len + 10 > sizeof path) continue;
    memcpy(path, "/a/", 3);
    memcpy(path + 3, e.name, e.name_len);
    path[3 + e.name_len] = '\0';
    tarnu_item it = {};
    it.struct_size = sizeof it;
    it.name = path + 3;
    it.path = path;
    it.is_folder = e.is_folder;
    it.fields = e.fields;
    it.size = e.size;
    it.mtime_ms = e.mtime_ms;
    if (tarnu_validate_item(&it, "/a") != 0) __builtin_trap();
    if (i > 0 && e.name_len == s.snap.entries[i - 1].name_len &&
        memcmp(e.name, s.snap.entries[i - 1].name, e.name_len) == 0)
      __builtin_trap(); // duplicates were dropped
  }
  bk_snapshot_free(&s.snap);
  free(s.scratch);
  return 0;
}
