// SPDX-License-Identifier: MIT
// The upnp backend's XML readers on arbitrary bytes: the first byte picks
// the reader (a Browse answer with its DIDL-Lite Result, or a device
// description) and the size of the pieces it is fed in. Every object
// handed over has an id and texts within their bounds, every year is one
// the library takes, and every name given through the backend's namer is a
// valid entry of its folder, never given twice. No crash, no leak.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "didl.h"
#include "names.h"
#include "tarnu.h"
#include "tree.h"

namespace {

struct sink {
  upnp::namer names;
};

int on_object(void *ud, const upnp::object *o) {
  sink *s = static_cast<sink *>(ud);
  if (o->id_len == 0 || o->id_len > 1024 || o->title_len > 4096 || o->res_len > 8192) __builtin_trap();
  const int32_t y = upnp::year_of(o->date, o->date_len);
  if (y != 0 && (y < 1800 || y > 9999)) __builtin_trap();
  const char *raw;
  size_t raw_len;
  if (upnp::namer_give(&s->names, o->title, o->title_len, &raw, &raw_len) != 0) return TARNU_OOM;
  if (s->names.n > 4096) return 0;
  char path[4096 * 3 + 32];
  const size_t shown = bk_name_shown_len(raw, raw_len);
  if (shown + 4 > sizeof path) return 0;
  memcpy(path, "/a/", 3);
  bk_name_show(raw, raw_len, path + 3);
  path[3 + shown] = '\0';
  tarnu_item it = {};
  it.struct_size = sizeof it;
  it.name = path + 3;
  it.path = path;
  it.is_folder = o->container ? 1 : 0;
  if (tarnu_validate_item(&it, "/a") != 0) __builtin_trap();
  return 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const char *doc = reinterpret_cast<const char *>(data + 1);
  size_t left = size - 1;
  if (data[0] & 1) {
    char *base, *control, why[200];
    const int rc = upnp::parse_description(doc, left, &base, &control, why, sizeof why);
    if (rc == 0 && (!control || !control[0])) __builtin_trap(); // found means a control URL
    if (rc != 0 && strlen(why) == 0) __builtin_trap();
    free(base);
    free(control);
    return 0;
  }
  const size_t chunk = data[0] >> 1 ? data[0] >> 1 : size;
  sink s = {};
  upnp::browse_parser *p;
  if (upnp::browse_create(&p, on_object, &s) != 0) return 0;
  int rc = 0;
  while (rc == 0 && left > 0) {
    const size_t n = left < chunk ? left : chunk;
    rc = upnp::browse_feed(p, doc, n, false);
    doc += n;
    left -= n;
  }
  if (rc == 0) rc = upnp::browse_feed(p, nullptr, 0, true);
  if (rc != 0 && strlen(upnp::browse_error(p)) == 0) __builtin_trap(); // a failure always says why
  upnp::browse_free(p);
  upnp::namer_clear(&s.names);
  return 0;
}
