// SPDX-License-Identifier: MIT
// Locator resolution: the open backend's locator text for one path, in one
// bounded library buffer.
#include <stdint.h>

#include "call.h"
#include "errors.h"
#include "item.h"
#include "open.h"

namespace {

constexpr uint64_t k_locator_size = 8192;

// The last resolved locator; emptied at the start of every call and on every
// failure, so a host never reads a stale or rejected text.
char s_locator[k_locator_size];

const char *fail_empty(void) {
  s_locator[0] = '\0';
  return nullptr;
}

}  // namespace

extern "C" {

const char *tarnu_locator(const char *path) {
  if (tarnu__refused_in_op()) return nullptr;
  tarnu__notice_forget();
  s_locator[0] = '\0';
  const tarnu_backend *b = tarnu__open_backend();
  if (!b) {
    tarnu__fail(TARNU_NOT_OPEN, "no open backend");
    return nullptr;
  }
  if (!path) {
    tarnu__fail(TARNU_INVALID_ARG, "path is NULL");
    return nullptr;
  }

  // The flag may still be raised by an earlier cancelled listing: the
  // backend sees only a cancel raised during this call.
  // The backend's NUL is not trusted: the buffer is terminated as soon as the
  // backend returns, inside the bracket, because the bracket's failure
  // message quotes the path, and the path may be this buffer itself.
  const int r = tarnu__call({"locator", path, nullptr}, [&] {
    const int rc = b->locator(b->ctx, path, s_locator, k_locator_size);
    s_locator[k_locator_size - 1] = '\0';
    return rc;
  });
  if (r != TARNU_OK) return fail_empty();
  if (s_locator[0] == '\0' || !tarnu__utf8_valid(s_locator)) {
    tarnu__fail(TARNU_TRANSPORT, "backend returned an empty or non-UTF-8 locator");
    return fail_empty();
  }
  tarnu__clear_error_on_success();
  return s_locator;
}

}  // extern "C"
