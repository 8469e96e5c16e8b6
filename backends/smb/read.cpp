// SPDX-License-Identifier: MIT
// Reading. The handle of the file read last is kept, so that a host
// reading a file in pieces opens it once: a read at another offset only
// moves the handle's position (the client does that without a round trip),
// and each piece is one call of the client's read, which splits it into
// the requests the server takes and keeps several of them in flight. The
// handle is closed at the close, when another file is read, and when its
// connection is gone (the watch shut it down, or a read on it failed: the
// file is then opened once more and the read tried again).
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>

#include "fail.h"
#include "paths.h"
#include "session.h"

namespace smb_backend {
namespace {

constexpr uint64_t k_piece = 16u << 20; // the most one read of the client asks for

void close_handle(smb_state *s, SMBCFILE *h) {
  smb_watch_end end;
  watched(s, &end, [&] { return smbc_getFunctionClose(s->ctx)(s->ctx, h); }, k_goodbye_ms);
}

// Opens the file at url for s->file. The client opens files only: a
// folder fails with EISDIR (TARNU_INVALID_ARG). A file named with a
// trailing slash names nothing.
int open_file(smb_state *s, const char *canon, char *url, bool slash) {
  errno = 0;
  smb_watch_end end;
  SMBCFILE *h = watched(s, &end, [&] { return smbc_getFunctionOpen(s->ctx)(s->ctx, url, O_RDONLY, 0); });
  if (!h) {
    const int e = errno;
    if (end == SMB_WATCH_DONE && e == EISDIR) return bk_fail(TARNU_INVALID_ARG, "smb: read '%s': a folder", canon);
    return call_failure(s, end, e, "read", canon);
  }
  if (slash) {
    close_handle(s, h);
    return bk_fail(TARNU_NOT_FOUND, "smb: read '%s/': not a folder", canon);
  }
  s->file = {h, url, 0, s->conn};
  return 0;
}

// Reads from the kept handle into req from req->offset. *broken: the
// failure came from the connection, not from the host or the watch.
int read_kept(smb_state *s, const char *canon, tarnu_read_request *req, bool *broken) {
  *broken = false;
  char *buf = static_cast<char *>(req->buf);
  if (s->file.pos != req->offset) {
    errno = 0;
    if (smbc_getFunctionLseek(s->ctx)(s->ctx, s->file.handle, static_cast<off_t>(req->offset), SEEK_SET) < 0)
      return client_failure(errno, "read", canon);
    s->file.pos = req->offset;
  }
  uint64_t got = 0;
  while (got < req->len) {
    if (bk_cancelled(req->cancel)) return bk_fail(TARNU_CANCELLED, "smb: read '%s': cancelled", canon);
    const uint64_t want = req->len - got < k_piece ? req->len - got : k_piece;
    errno = 0;
    smb_watch_end end;
    const ssize_t n = watched(s, &end, [&] {
      return smbc_getFunctionRead(s->ctx)(s->ctx, s->file.handle, buf + got, static_cast<size_t>(want));
    });
    if (n < 0 || static_cast<uint64_t>(n) > want) {
      const int e = errno;
      *broken = end == SMB_WATCH_DONE && got == 0 && !bk_cancelled(req->cancel);
      return call_failure(s, end, n < 0 ? e : EIO, "read", canon);
    }
    if (n == 0) break; // the end of the file
    got += static_cast<uint64_t>(n);
    s->file.pos += static_cast<uint64_t>(n);
  }
  req->got = got;
  return 0;
}

} // namespace

void drop_file(smb_state *s) {
  if (s->file.handle && s->ctx) close_handle(s, s->file.handle);
  free(s->file.url);
  s->file = {nullptr, nullptr, 0, 0};
}

int smb_read(void *ctx, tarnu_read_request *req) {
  smb_state *s = static_cast<smb_state *>(ctx);
  if (!s->ctx) return bk_fail(TARNU_NOT_OPEN, "smb: read: not open");
  if (!req || !req->path) return bk_fail(TARNU_INVALID_ARG, "smb: read: no path");
  if (req->len > 0 && !req->buf) return bk_fail(TARNU_INVALID_ARG, "smb: read: no buffer");
  char *canon, *raw;
  if (int rc = bk_canonical("smb", "read", req->path, &canon)) return rc;
  if (int rc = request_path("read", canon, &raw)) {
    free(canon);
    return rc;
  }
  const bool share = s->server_root && strchr(raw + 1, '/') == nullptr;
  char *url = url_of(s, raw);
  free(raw);
  const size_t plen = strlen(req->path);
  const bool slash = plen > 1 && req->path[plen - 1] == '/';
  int rc = 0;
  if (!url) rc = bk_fail(TARNU_OOM, "smb: read '%s': out of memory", canon);
  else if (share) rc = bk_fail(TARNU_INVALID_ARG, "smb: read '%s': a folder", canon); // the server, or a share
  else if (bk_cancelled(req->cancel)) rc = bk_fail(TARNU_CANCELLED, "smb: read '%s': cancelled", canon);
  for (int attempt = 0; rc == 0 && attempt < 2; ++attempt) {
    const bool kept = s->file.handle && !slash && s->file.conn == s->conn && strcmp(s->file.url, url) == 0;
    if (!kept) {
      drop_file(s);
      rc = open_file(s, canon, url, slash);
      if (rc) break;
      url = nullptr; // s->file holds it now
    }
    if (req->offset > static_cast<uint64_t>(INT64_MAX)) break; // past the end of any file
    bool broken;
    rc = read_kept(s, canon, req, &broken);
    if (rc == 0) break;
    {
      // The handle is no good after a failure. One kept from an earlier
      // read may have lost its connection: the file is opened again (url
      // is still this call's own then).
      drop_file(s);
      if (broken && kept) rc = 0;
    }
  }
  free(url);
  free(canon);
  return rc;
}

} // namespace smb_backend
