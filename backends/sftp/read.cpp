// Reading. The remote handle of the file read last is kept, so that a host
// reading a file in pieces opens it once; a read elsewhere in it only moves
// the handle's offset (no round trip), and each piece is one libssh2 read,
// which keeps several READ requests in flight. The handle is closed at the
// close, when another file is read, and goes with its session when that is
// dropped (a session lost in the middle of a read is connected again once
// and the file opened anew, as for every call).
#include <stdlib.h>
#include <string.h>

#include "fail.h"
#include "lookup.h"
#include "read.h"

namespace sftp {

namespace {

// The most one libssh2 read asks for: it sends its READ requests for all
// of it before it waits for the first answer.
constexpr uint64_t k_piece = 4u << 20;

// Opens the file at the server path for s->file. What the path leads to is
// looked at first (links followed), so that nothing but a file is opened:
// a folder is no file to read (TARNU_INVALID_ARG), and a FIFO or device is
// not shown (not found) and might hold the server's open.
int open_file(const op &o, const char *path, size_t len) {
  state *s = o.s;
  const unsigned plen = static_cast<unsigned>(len);
  LIBSSH2_SFTP_ATTRIBUTES attrs = {};
  int rc = pump(o, s->timeout_ms, [&] { return libssh2_sftp_stat_ex(s->sftp, path, plen, LIBSSH2_SFTP_STAT, &attrs); });
  if (rc != 0) return fail_ssh(o, rc);
  if (!(attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) || !LIBSSH2_SFTP_S_ISREG(attrs.permissions)) {
    return (attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) && LIBSSH2_SFTP_S_ISDIR(attrs.permissions)
               ? bk_fail(TARNU_INVALID_ARG, "sftp: read '%s': a folder", o.path)
               : bk_fail(TARNU_NOT_FOUND, "sftp: read '%s': no such file", o.path);
  }
  LIBSSH2_SFTP_HANDLE *h = nullptr;
  rc = pump(o, s->timeout_ms, [&] {
    h = libssh2_sftp_open_ex(s->sftp, path, plen, LIBSSH2_FXF_READ, 0, LIBSSH2_SFTP_OPENFILE);
    return h ? 0 : last_errno(s);
  });
  if (rc != 0) return fail_ssh(o, rc);
  s->file = h;
  s->file_path = static_cast<char *>(malloc(len + 1));
  if (!s->file_path) {
    drop_file(s);
    return bk_fail(TARNU_OOM, "sftp: read '%s': out of memory", o.path);
  }
  memcpy(s->file_path, path, len + 1);
  s->file_pos = 0;
  return 0;
}

// Reads from the kept handle into req from req->offset.
int read_kept(const op &o, tarnu_read_request *req) {
  state *s = o.s;
  if (s->file_pos != req->offset) {
    libssh2_sftp_seek64(s->file, req->offset);
    s->file_pos = req->offset;
  }
  char *buf = static_cast<char *>(req->buf);
  uint64_t got = 0;
  while (got < req->len) {
    const uint64_t want = req->len - got < k_piece ? req->len - got : k_piece;
    const ssize_t n = pump(o, s->timeout_ms,
                           [&] { return libssh2_sftp_read(s->file, buf + got, static_cast<size_t>(want)); });
    if (n < 0) return fail_ssh(o, static_cast<int>(n));
    const uint64_t count = static_cast<uint64_t>(n);
    if (count > want) return bk_fail(TARNU_TRANSPORT, "sftp: read '%s': more bytes than asked for", o.path);
    if (count == 0) break; // the end of the file
    got += count;
    s->file_pos += count;
  }
  req->got = got;
  return 0;
}

} // namespace

void drop_file(state *s) {
  if (s->file && s->session && !s->lost) {
    const op o = {s, "close", nullptr, nullptr};
    const long brief = s->timeout_ms < 1000 ? s->timeout_ms : 1000;
    LIBSSH2_SFTP_HANDLE *h = s->file;
    if (pump(o, brief, [&] { return libssh2_sftp_close_handle(h); }) != 0) s->lost = true;
  }
  // A handle of a lost session goes with the session's blocks.
  s->file = nullptr;
  free(s->file_path);
  s->file_path = nullptr;
  s->file_pos = 0;
}

int read_file(const bk_lookup *lk, state *s, tarnu_read_request *req) {
  if (!s->configured) return bk_fail(TARNU_NOT_OPEN, "sftp: read: not open");
  if (!req || !req->path) return bk_fail(TARNU_INVALID_ARG, "sftp: read: no path");
  if (req->len > 0 && !req->buf) return bk_fail(TARNU_INVALID_ARG, "sftp: read '%s': no buffer", req->path);
  bk_path p;
  if (int rc = bk_path_make(lk, "read", req->path, &p)) return rc;
  const size_t n = strlen(req->path);
  const bool slash = n > 1 && req->path[n - 1] == '/';
  const op o = {s, "read", p.canon, req->cancel};
  int rc = cancelled(o) ? bk_fail(TARNU_CANCELLED, "sftp: read '%s': cancelled", p.canon) : 0;
  if (rc == 0) {
    rc = with_session(o, [&] {
      char *path;
      size_t len;
      if (int r = server_path(o, p.canon, &path, &len)) return r;
      int r = 0;
      if (!s->file || strcmp(s->file_path, path) != 0) {
        drop_file(s);
        r = open_file(o, path, len);
      }
      free(path);
      if (r == 0 && slash) r = bk_fail(TARNU_NOT_FOUND, "sftp: read '%s/': not a folder", p.canon);
      if (r == 0) r = read_kept(o, req);
      // A handle is no good after a failure of its own.
      if (r != 0 && s->file) drop_file(s);
      return r;
    });
  }
  bk_path_free(&p);
  return rc;
}

} // namespace sftp
