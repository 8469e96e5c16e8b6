// SPDX-License-Identifier: MIT
// Reading file content: one byte range of one file through the open
// backend's read operation, into the host's own buffer.
#include <stdint.h>

#include "call.h"
#include "errors.h"
#include "open.h"

namespace {

unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

// One request to the backend: len bytes at offset into buf. 0 with *got set,
// or the status code (the slot written).
int request(const tarnu_backend *b, const char *path, uint64_t offset, void *buf, uint64_t len,
            uint64_t *got) {
  tarnu_read_request req = {};
  req.struct_size = sizeof req;
  req.path = path;
  req.offset = offset;
  req.buf = buf;
  req.len = len;
  req.got = 0;
  req.cancel = tarnu__cancel_flag();
  const int r = tarnu__call({"read", path, req.cancel}, [&] { return b->read(b->ctx, &req); });
  if (r != TARNU_OK) return r;
  if (req.got > len)
    return tarnu__fail(TARNU_TRANSPORT, "backend read %llu bytes of '%s' for len %llu", ull(req.got),
                       path, ull(len));
  if (tarnu__cancelled()) return tarnu__fail(TARNU_CANCELLED, "cancelled during read");
  *got = req.got;
  return TARNU_OK;
}

}  // namespace

extern "C" {

int tarnu_read(const char *path, uint64_t offset, void *buf, uint64_t len, uint64_t *got) {
  if (tarnu__refused_in_op()) return TARNU_INVALID_ARG;
  tarnu__notice_forget();
  if (got) *got = 0;
  tarnu__cancel_clear();
  const tarnu_backend *b = tarnu__open_backend();
  if (!b) return tarnu__fail(TARNU_NOT_OPEN, "no open backend");
  if (!path) return tarnu__fail(TARNU_INVALID_ARG, "path is NULL");
  if (!got) return tarnu__fail(TARNU_INVALID_ARG, "got is NULL");
  if (len > 0 && !buf) return tarnu__fail(TARNU_INVALID_ARG, "buf is NULL");
  if (len > TARNU_READ_MAX)
    return tarnu__fail(TARNU_INVALID_ARG, "read of %llu bytes over the most per call, %u", ull(len),
                       TARNU_READ_MAX);
  if (!(b->caps & CAP_READ) || !b->read)
    return tarnu__fail(TARNU_UNSUPPORTED, "backend '%s' cannot read", b->id);

  uint64_t n = 0;
  int rc = request(b, path, offset, buf, len, &n);
  if (rc != TARNU_OK) return rc;
  // A short count claims the end of the file. It is held to that: the rest
  // of the range is asked for at once, into the rest of the buffer, and any
  // byte that comes back means the backend stopped short inside the file.
  if (n > 0 && n < len) {
    uint64_t more = 0;
    rc = request(b, path, offset + n, static_cast<char *>(buf) + n, len - n, &more);
    if (rc != TARNU_OK) return rc;
    if (more > 0)
      return tarnu__fail(TARNU_TRANSPORT,
                         "backend read %llu of %llu bytes of '%s' at %llu before the end of the file",
                         ull(n), ull(len), path, ull(offset));
  }
  *got = n;
  tarnu__clear_error_on_success();
  return TARNU_OK;
}

}  // extern "C"
