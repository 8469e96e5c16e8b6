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
  const uint64_t size = attrs->flags & SSH_FILEXFER_ATTR_SIZE ? attrs->size : UINT64_MAX;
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
  s->file_request = k_request;
  s->file_size = size;
  return 0;
}

// The READ requests of a read are sent and their answers taken here, on
// the SFTP channel itself rather than through the SSH library's READ
// calls: answers to requests in flight may come in any order and are
// matched by their id, and a short answer is completed by a request for its
// tail while the others stay in flight. Nothing else is in flight on the
// channel during a read, so that every packet taken here is an answer to
// one of these requests; the library's next call finds the channel at a
// packet's boundary.
constexpr uint8_t k_fxp_read = 5, k_fxp_status = 101, k_fxp_data = 103;
constexpr uint32_t k_fx_eof = 1;
// Requests are never smaller than this, whatever a server gives per answer.
constexpr uint32_t k_min_request = 8 * 1024;
// Answers of 0 bytes (no end-of-file status) in a row at one offset before
// the read fails.
constexpr int k_max_empty = 8;
// Files end before 2^63 bytes (a server's offsets are signed): a read at or
// past that reads nothing, and no request asks for a byte beyond it.
constexpr uint64_t k_max_offset = 0x8000000000000000ull;

void put32(uint8_t *p, uint32_t v) {
  p[0] = v >> 24;
  p[1] = v >> 16;
  p[2] = v >> 8;
  p[3] = v;
}
uint32_t get32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Reads exactly n bytes of the channel; false when it failed or ended.
bool channel_take(ssh_channel ch, void *buf, uint32_t n) {
  uint8_t *p = static_cast<uint8_t *>(buf);
  while (n > 0) {
    const int got = ssh_channel_read(ch, p, n, 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<uint32_t>(got);
  }
  return true;
}

struct request {
  uint32_t id;
  uint64_t at;
  uint32_t len;
  int empty; // answers of 0 bytes in a row at this offset
  bool busy;
};

// Sends a READ of len bytes at offset at, for the slot r.
bool send_read(state *s, request *r, uint64_t at, uint32_t len, int empty) {
  ssh_string h = s->file->handle;
  const uint32_t hlen = static_cast<uint32_t>(ssh_string_len(h));
  if (hlen > 256) return false;
  uint8_t pkt[4 + 1 + 4 + 4 + 256 + 8 + 4];
  const uint32_t id = ++s->sftp->id_counter;
  const uint32_t body = 1 + 4 + 4 + hlen + 8 + 4;
  put32(pkt, body);
  pkt[4] = k_fxp_read;
  put32(pkt + 5, id);
  put32(pkt + 9, hlen);
  memcpy(pkt + 13, ssh_string_data(h), hlen);
  put32(pkt + 13 + hlen, static_cast<uint32_t>(at >> 32));
  put32(pkt + 17 + hlen, static_cast<uint32_t>(at));
  put32(pkt + 21 + hlen, len);
  if (ssh_channel_write(s->sftp->channel, pkt, 4 + body) != static_cast<int>(4 + body)) return false;
  *r = {id, at, len, empty, true};
  return true;
}

// The text of an SFTP status code.
int fail_status(const op &o, uint32_t st, uint64_t at) {
  int code = TARNU_TRANSPORT;
  if (st == SSH_FX_NO_SUCH_FILE || st == SSH_FX_NO_SUCH_PATH) code = TARNU_NOT_FOUND;
  if (st == SSH_FX_PERMISSION_DENIED) code = TARNU_ACCESS;
  return bk_fail(code, "sftp: read '%s': %s at offset %llu (SFTP status %u)", o.path,
                 sftp_status_text(static_cast<int>(st)), static_cast<unsigned long long>(at), st);
}

// Reads len bytes from the kept handle at offset into buf, with up to
// k_in_flight READ requests in flight. An answer of fewer bytes than asked
// (a server may cap its answers) is completed by a request for the rest in
// its place, and later requests ask for no more than such a server gives;
// an answer of 0 bytes is asked again (a few times); only an end-of-file
// status ends the file. Any failure leaves the session lost: answers to
// requests still in flight would come to nobody.
int read_kept(const op &o, tarnu_read_request *req) {
  state *s = o.s;
  uint8_t *buf = static_cast<uint8_t *>(req->buf);
  if (req->offset >= k_max_offset || req->len == 0) {
    req->got = 0;
    return 0;
  }
  const uint64_t end = req->len < k_max_offset - req->offset ? req->offset + req->len : k_max_offset;
  uint64_t ask = req->offset, eof = end; // the file ends at eof or later
  request flight[k_in_flight] = {};
  int busy = 0;
  ssh_channel ch = s->sftp->channel;
  auto lose = [&](int rc) {
    s->lost = true;
    return rc;
  };
  for (;;) {
    // Each answer may take timeout_ms: the watch is armed anew for the
    // requests sent and the answer taken in each round.
    watched w(o, s->timeout_ms);
    for (request &r : flight) {
      if (r.busy || ask >= eof) continue;
      const uint32_t len = eof - ask < s->file_request ? static_cast<uint32_t>(eof - ask) : s->file_request;
      if (!send_read(s, &r, ask, len, 0)) {
        if (int ended = w.finish()) return fail_ssh(o, ended);
        return lose(fail_ssh(o, k_ssh_error));
      }
      ask += len;
      ++busy;
    }
    if (busy == 0) break;
    uint8_t head[13];
    bool ok = channel_take(ch, head, 9);
    const uint32_t plen = get32(head);
    const uint32_t id = ok ? get32(head + 5) : 0;
    request *r = nullptr;
    for (request &f : flight)
      if (f.busy && f.id == id) r = &f;
    if (ok && (!r || plen < 5 || (head[4] != k_fxp_data && head[4] != k_fxp_status))) {
      w.finish();
      return lose(bk_fail(TARNU_TRANSPORT, "sftp: read '%s': an answer the client did not ask for", o.path));
    }
    if (ok && head[4] == k_fxp_status) {
      // Code, message and language tag: the code is kept, the rest passed.
      uint8_t rest[1024];
      ok = plen >= 9 && plen - 5 <= sizeof rest && channel_take(ch, rest, plen - 5);
      if (int ended = w.finish()) return fail_ssh(o, ended);
      if (!ok) return lose(fail_ssh(o, k_ssh_error));
      const uint32_t st = get32(rest);
      // A server may refuse an offset far past the end (one its file system
      // cannot seek to) rather than answer end of file: past the size the
      // open saw, a refusal is the end.
      if (st != k_fx_eof && r->at < s->file_size) return lose(fail_status(o, st, r->at));
      if (r->at < eof) eof = r->at;
      r->busy = false;
      --busy;
      continue;
    }
    uint32_t n = 0;
    if (ok) ok = channel_take(ch, head + 9, 4);
    if (ok) {
      n = get32(head + 9);
      if (n > r->len || plen != 9 + n) {
        w.finish();
        return lose(bk_fail(TARNU_TRANSPORT, "sftp: read '%s': more bytes than asked for", o.path));
      }
      // Bytes past a known end are taken and dropped.
      const uint64_t keep = r->at >= eof ? 0 : (eof - r->at < n ? eof - r->at : n);
      ok = channel_take(ch, buf + (r->at - req->offset), static_cast<uint32_t>(keep));
      uint8_t drop[4096];
      for (uint32_t left = n - static_cast<uint32_t>(keep); ok && left > 0;) {
        const uint32_t piece = left < sizeof drop ? left : sizeof drop;
        ok = channel_take(ch, drop, piece);
        left -= piece;
      }
    }
    if (int ended = w.finish()) return fail_ssh(o, ended);
    if (!ok) return lose(fail_ssh(o, k_ssh_error));
    r->busy = false;
    --busy;
    if (n == r->len || r->at + n >= eof) continue;
    // A short answer: the server gives no more than n per answer, or the
    // file ends here. The rest is asked for in this request's place.
    if (n > 0 && n < s->file_request && r->len >= s->file_request)
      s->file_request = n > k_min_request ? n : k_min_request;
    const int empty = n == 0 ? r->empty + 1 : 0;
    if (empty > k_max_empty)
      return lose(bk_fail(TARNU_TRANSPORT, "sftp: read '%s': the server answers 0 bytes at offset %llu, again and again",
                          o.path, static_cast<unsigned long long>(r->at)));
    watched again(o, s->timeout_ms);
    const bool sent = send_read(s, r, r->at + n, r->len - n, empty);
    if (int ended = again.finish()) return fail_ssh(o, ended);
    if (!sent) return lose(fail_ssh(o, k_ssh_error));
    ++busy;
  }
  s->file_pos = eof;
  req->got = eof - req->offset;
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
