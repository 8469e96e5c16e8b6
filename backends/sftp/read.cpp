// SPDX-License-Identifier: MIT
// Reading. The remote handle of the file read last is kept, so that a host
// reading a file in pieces opens it once; a read elsewhere in it only moves
// the handle's offset (no round trip), and each piece is read with several
// READ requests in flight. The handle is closed at the close, when another
// file is read, and goes with its session when that is dropped (a session
// lost in the middle of a read is connected again once and the file opened
// anew, as for every call).
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "fail.h"
#include "lookup.h"
#include "read.h"

namespace sftp {

namespace {

// One READ request asks for this much, and this many are in flight: the
// server answers the next while the client takes the last.
constexpr uint32_t k_request = 64 * 1024;
constexpr int k_in_flight = 16;

// Opens the file at the server path for s->file. What the path leads to is
// looked at first (links followed), so that nothing but a file is opened:
// a folder is no file to read (TARNU_INVALID_ARG), and a FIFO or device is
// not shown (not found) and might hold the server's open.
int open_file(const op &o, const char *path, size_t len) {
  state *s = o.s;
  watched w(o, s->timeout_ms);
  sftp_attributes attrs = sftp_stat(s->sftp, path);
  if (int end = w.finish()) {
    sftp_attributes_free(attrs);
    return fail_ssh(o, end);
  }
  if (!attrs) return fail_ssh(o, k_sftp_error);
  const bool has_mode = attrs->flags & SSH_FILEXFER_ATTR_PERMISSIONS;
  const bool file = has_mode && S_ISREG(attrs->permissions), folder = has_mode && S_ISDIR(attrs->permissions);
  sftp_attributes_free(attrs);
  if (!file) {
    return folder ? bk_fail(TARNU_INVALID_ARG, "sftp: read '%s': a folder", o.path)
                  : bk_fail(TARNU_NOT_FOUND, "sftp: read '%s': no such file", o.path);
  }
  watched again(o, s->timeout_ms);
  sftp_file h = sftp_open(s->sftp, path, O_RDONLY, 0);
  if (int end = again.finish()) {
    if (h) sftp_close(h);
    return fail_ssh(o, end);
  }
  if (!h) return fail_ssh(o, k_sftp_error);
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

// Reads len bytes from the kept handle at offset into buf, with READ
// requests in flight; requests are answered in order, so that when one
// is taken every earlier one is in. A short answer ends the pass: the
// requests still in flight are taken (their bytes dropped) and the rest is
// asked for again from where the short answer ended; an answer of nothing
// is the end of the file.
int read_kept(const op &o, tarnu_read_request *req) {
  state *s = o.s;
  char *buf = static_cast<char *>(req->buf);
  const uint64_t end = req->offset + req->len;
  uint64_t done = req->offset; // every byte before done is in buf
  bool eof = false;
  struct request {
    int id;
    uint64_t at;
    uint32_t len;
  } flight[k_in_flight];
  int rc = 0;
  while (rc == 0 && done < end && !eof) {
    uint64_t ask = done, issued = 0, taken = 0;
    bool short_pass = false;
    while (rc == 0) {
      // Each answer may take timeout_ms: the watch is armed anew for the
      // requests sent and the answer taken in each round.
      watched w(o, s->timeout_ms);
      while (!short_pass && ask < end && issued - taken < k_in_flight) {
        const uint32_t len = end - ask < k_request ? static_cast<uint32_t>(end - ask) : k_request;
        sftp_seek64(s->file, ask);
        const int id = sftp_async_read_begin(s->file, len);
        if (id < 0) {
          rc = k_sftp_error;
          break;
        }
        flight[issued++ % k_in_flight] = {id, ask, len};
        ask += len;
      }
      if (rc != 0 || taken == issued) {
        if (const int ended = w.finish()) return fail_ssh(o, ended);
        break;
      }
      const request r = flight[taken++ % k_in_flight];
      // The handle's end-of-file mark would answer the next request with
      // nothing, unread: moving the offset clears it.
      sftp_seek64(s->file, r.at);
      const int got = sftp_async_read(s->file, buf + (r.at - req->offset), r.len, r.id);
      if (const int ended = w.finish()) return fail_ssh(o, ended);
      if (got < 0) {
        rc = k_sftp_error;
      } else if (short_pass) {
        // An answer after a short one: asked for again in the next pass.
      } else if (static_cast<uint32_t>(got) > r.len) {
        rc = bk_fail(TARNU_TRANSPORT, "sftp: read '%s': more bytes than asked for", o.path);
        s->lost = true;
      } else {
        done = r.at + static_cast<uint64_t>(got);
        if (static_cast<uint32_t>(got) < r.len) {
          short_pass = true;
          eof = got == 0;
        }
      }
    }
    if (rc == k_sftp_error) {
      // Requests of a failed read may still be in flight: the session
      // goes rather than keeping answers nobody takes.
      rc = fail_ssh(o, k_sftp_error);
      s->lost = true;
    }
  }
  if (rc != 0) return rc;
  s->file_pos = done;
  req->got = done - req->offset;
  return 0;
}

} // namespace

void drop_file(state *s) {
  if (s->file) {
    // On a lost session (its socket shut) the close fails at once; the
    // handle's memory goes either way.
    const op o = {s, "close", nullptr, nullptr};
    const long brief = s->timeout_ms < 1000 ? s->timeout_ms : 1000;
    watched w(o, brief);
    if (sftp_close(s->file) != SSH_OK && !s->lost) s->lost = true;
    w.finish();
  }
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
