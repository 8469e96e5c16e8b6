// SPDX-License-Identifier: MIT
// Reading a member's data, never extracted anywhere: the archive library
// decodes it into the host's buffer. The decoder of the member read last is
// kept, so that reads in order go on where the last one ended; a read
// before that point, or of another member, starts the member again. A
// zip's stored member (not encrypted) is read straight from its place in
// the file, so any offset costs one pread.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "fail.h"
#include "state.h"
#include "zip.h"

namespace arc {

namespace {

constexpr size_t k_skip = 64 * 1024;
constexpr uint64_t k_step = 16u << 20; // the most asked of the library at once

int data_failure(const arc_state *s, const member_cursor *c, const char *canon) {
  if (c->src.cancelled || bk_cancelled(c->src.cancel)) return TARNU_CANCELLED;
  const int e = !c->a || errno == ENOMEM ? ENOMEM : archive_errno(c->a);
  if (e == ENOMEM) return bk_fail(TARNU_OOM, "archive: read '%s': out of memory", canon);
  if (c->e && archive_entry_is_data_encrypted(c->e))
    return bk_fail(TARNU_ACCESS, "archive: read '%s': the member is encrypted", canon);
  const char *why = archive_error_string(c->a);
  return bk_fail(TARNU_TRANSPORT, "archive: read '%s': reading '%s': %s", canon, s->file,
                 why && *why ? why : "the member's data cannot be read");
}

int zip_failure(const arc_state *s, zip_result r, const char *why, const char *canon) {
  if (r == Z_OOM) return bk_fail(TARNU_OOM, "archive: read '%s': out of memory", canon);
  return bk_fail(TARNU_TRANSPORT, "archive: read '%s': reading '%s': %s", canon, s->file, why);
}

// Where the zip member at node id lies, kept with the cursor.
int zip_place(arc_state *s, uint32_t id, const char *canon, zip_data *out) {
  member_cursor *c = &s->member;
  if (c->place_valid && c->place_node == id && c->place_generation == s->generation) {
    *out = c->place;
    return 0;
  }
  // Found into a place of its own: zip_locate may have filled part of it
  // when it fails, and the place kept must stay the kept member's.
  const char *why = "";
  zip_data found;
  const zip_result r =
      zip_locate(s->fd, static_cast<uint64_t>(s->file_size), node_where(s->tree.nodes[id]), &found, &why);
  if (r != Z_OK) return zip_failure(s, r, why, canon);
  c->place = found;
  c->place_valid = true;
  c->place_node = id;
  c->place_generation = s->generation;
  *out = c->place;
  return 0;
}

// A stored member: its bytes as they lie in the file.
int read_stored(const arc_state *s, const zip_data &z, const char *canon, tarnu_read_request *req) {
  const uint64_t size = z.usize < z.csize ? z.usize : z.csize;
  if (req->offset >= size) return 0;
  const uint64_t want = size - req->offset < req->len ? size - req->offset : req->len;
  char *buf = static_cast<char *>(req->buf);
  uint64_t got = 0;
  while (got < want) {
    if (got > 0 && bk_cancelled(req->cancel)) return TARNU_CANCELLED;
    const uint64_t n = want - got < k_step ? want - got : k_step;
    const ssize_t r = pread(s->fd, buf + got, static_cast<size_t>(n), static_cast<off_t>(z.data + req->offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return bk_fail(bk_status_of_errno(errno), "archive: read '%s': %s", canon, strerror(errno));
    if (r == 0) return bk_fail(TARNU_TRANSPORT, "archive: read '%s': '%s' ends inside the member", canon, s->file);
    got += static_cast<uint64_t>(r);
  }
  req->got = got;
  return 0;
}

void cursor_close(member_cursor *c) {
  archive_read_free(c->a);
  c->a = nullptr;
  archive_entry_free(c->e);
  c->e = nullptr;
  free(c->src.buf);
  c->src.buf = nullptr;
  c->pos = 0;
}

// A new decoder at the start of node id's data: for a zip read from its
// directory, a zip reader from the member's local header on; else the
// archive read again from its start up to the member's header.
int cursor_open(arc_state *s, uint32_t id, const char *canon, const volatile int *cancel) {
  member_cursor *c = &s->member;
  cursor_close(c);
  c->src = source{s->fd, s->file_size, 0, static_cast<char *>(malloc(k_block)), cancel, false};
  c->e = archive_entry_new();
  if (!c->src.buf || !c->e || (!c->skip && !(c->skip = static_cast<char *>(malloc(k_skip))))) {
    cursor_close(c);
    return bk_fail(TARNU_OOM, "archive: read '%s': out of memory", canon);
  }
  const uint64_t where = node_where(s->tree.nodes[id]);
  int rc = 0;
  if (s->from_directory) {
    zip_data z;
    rc = zip_place(s, id, canon, &z);
    c->src.pos = static_cast<int64_t>(z.local);
    if (rc == 0) rc = start_reader(s->file, &c->a, &c->src, nullptr, "read", canon, R_ZIP_MEMBER);
    errno = 0;
    if (rc == 0 && archive_read_next_header2(c->a, c->e) < ARCHIVE_WARN) rc = data_failure(s, c, canon);
  } else {
    rc = start_reader(s->file, &c->a, &c->src, nullptr, "read", canon);
    for (uint64_t i = 0; rc == 0; ++i) {
      if ((i & 63) == 0 && bk_cancelled(cancel)) {
        rc = TARNU_CANCELLED;
        break;
      }
      errno = 0;
      const int r = archive_read_next_header2(c->a, c->e);
      if (r == ARCHIVE_EOF) {
        rc = bk_fail(TARNU_TRANSPORT, "archive: read '%s': '%s' changed since its table was read", canon, s->file);
      } else if (r < ARCHIVE_WARN || r == ARCHIVE_RETRY) {
        rc = data_failure(s, c, canon);
      } else if (i == where) {
        break;
      } else if (archive_read_data_skip(c->a) < ARCHIVE_WARN && !archive_entry_is_data_encrypted(c->e)) {
        rc = data_failure(s, c, canon);
      }
    }
  }
  if (rc == 0 && archive_entry_is_data_encrypted(c->e))
    rc = bk_fail(TARNU_ACCESS, "archive: read '%s': the member is encrypted", canon);
  if (rc != 0) {
    cursor_close(c);
    return rc;
  }
  c->node = id;
  c->generation = s->generation;
  c->pos = 0;
  return 0;
}

} // namespace

void member_cursor_free(member_cursor *c) {
  cursor_close(c);
  free(c->skip);
  c->skip = nullptr;
  c->place_valid = false;
}

int read_member(arc_state *s, uint32_t id, const char *canon, tarnu_read_request *req) {
  member_cursor *c = &s->member;
  if (s->from_directory) {
    zip_data z;
    if (int rc = zip_place(s, id, canon, &z)) return rc;
    if (z.method == 0 && !(z.flags & 1)) return read_stored(s, z, canon, req);
  }
  if (!c->a || c->node != id || c->generation != s->generation || c->pos > req->offset) {
    if (int rc = cursor_open(s, id, canon, req->cancel)) return rc;
  }
  c->src.cancel = req->cancel;
  c->src.cancelled = false;
  int rc = 0;
  // On to the offset, the data on the way decoded and dropped.
  while (rc == 0 && c->pos < req->offset) {
    const uint64_t n = req->offset - c->pos < k_skip ? req->offset - c->pos : k_skip;
    errno = 0;
    const la_ssize_t r = archive_read_data(c->a, c->skip, static_cast<size_t>(n));
    if (r < 0) {
      rc = data_failure(s, c, canon);
    } else if (r == 0) {
      break; // the offset is past the end
    } else {
      c->pos += static_cast<uint64_t>(r);
    }
  }
  char *buf = static_cast<char *>(req->buf);
  uint64_t got = 0;
  while (rc == 0 && c->pos == req->offset + got && got < req->len) {
    const uint64_t n = req->len - got < k_step ? req->len - got : k_step;
    errno = 0;
    const la_ssize_t r = archive_read_data(c->a, buf + got, static_cast<size_t>(n));
    if (r < 0) {
      rc = data_failure(s, c, canon);
    } else if (r == 0) {
      break;
    } else {
      got += static_cast<uint64_t>(r);
      c->pos += static_cast<uint64_t>(r);
    }
  }
  if (rc != 0) {
    cursor_close(c);
    return rc;
  }
  req->got = got;
  return 0;
}

} // namespace arc
