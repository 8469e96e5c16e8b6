// SPDX-License-Identifier: MIT
// Stat lookup: one path through the open backend's stat operation, validated
// and deep-copied into the single looked-up item.
#include "lookup.h"

#include <string.h>

#include "call.h"
#include "errors.h"
#include "item.h"
#include "open.h"
#include "result.h"

tarnu_item s_got;
unsigned char s_have_got;

namespace {

constexpr uint32_t k_item_v1_size = sizeof(tarnu_item);
static_assert(k_item_v1_size == 72, "tarnu_item version 1 is 72 bytes");

// Copies the held item into the caller's record, at most as many bytes as
// its struct_size names (0 or anything above the version-1 size means all of
// it), and writes back the size used. The texts stay the library's.
void copy_out(tarnu_item *out) {
  uint32_t n = out->struct_size;
  if (n == 0 || n > k_item_v1_size) n = k_item_v1_size;
  memcpy(out, &s_got, n);
  out->struct_size = n;
}

// The item released at the start of a lookup. Its texts are freed only when
// the lookup ends, so a path that points into it (a host looking up the held
// item's own path again) stays readable while the backend is asked.
class Released {
 public:
  Released() : item_(s_got), held_(s_have_got) {
    memset(&s_got, 0, sizeof s_got);
    s_have_got = 0;
  }
  ~Released() {
    if (held_) tarnu__item_free(&item_);
  }
  Released(const Released &) = delete;
  Released &operator=(const Released &) = delete;

 private:
  tarnu_item item_;
  unsigned char held_;
};

}  // namespace

void tarnu__got_clear(void) {
  if (s_have_got) tarnu__item_free(&s_got);
  memset(&s_got, 0, sizeof s_got);
  s_have_got = 0;
}

extern "C" {

int tarnu_get(const char *path, tarnu_item *out) {
  if (tarnu__refused_in_op()) return TARNU_INVALID_ARG;
  tarnu__notice_forget();
  const Released released;
  // From here on the lookup document describes this call, failed or not.
  s_res_kind = RES_GOT;
  tarnu__cancel_clear();

  const tarnu_backend *b = tarnu__open_backend();
  if (!b) return tarnu__fail(TARNU_NOT_OPEN, "no open backend");
  if (!path) return tarnu__fail(TARNU_INVALID_ARG, "path is NULL");
  if (!(b->caps & CAP_STAT) || !b->stat)
    return tarnu__fail(TARNU_UNSUPPORTED, "backend '%s' cannot stat", b->id);

  tarnu_item rec;
  tarnu__item_preset(&rec);
  int rc = tarnu__call({"stat", path, tarnu__cancel_flag()},
                       [&] { return b->stat(b->ctx, path, &rec); });
  if (rc != TARNU_OK) return rc;

  const char *reason = nullptr;
  item_lens lens;
  if (!tarnu__validate_measure(&rec, nullptr, 1, &reason, &lens))
    return tarnu__fail(TARNU_TRANSPORT, "stat returned an invalid item: %s",
                       reason ? reason : "?");
  rc = tarnu__item_copy_measured(&s_got, &rec, &lens);
  if (rc != TARNU_OK) return tarnu__fail(rc, "out of memory");
  s_have_got = 1;

  if (out) copy_out(out);
  tarnu__clear_error_on_success();
  return TARNU_OK;
}

const tarnu_item *tarnu_got(void) { return s_have_got ? &s_got : nullptr; }

}  // extern "C"
