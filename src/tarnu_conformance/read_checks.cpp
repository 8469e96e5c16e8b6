// SPDX-License-Identifier: MIT
// The read assertions: the content a backend serves agrees with its listing
// and with itself, ends where the file ends, and the direct call keeps to its
// buffer and hears the cancel flag.
#include "read_checks.h"

#include <stdlib.h>
#include <string.h>

#include "tarnu/call.h"
#include "tarnu/item.h"

namespace {

constexpr int k_page = 1000;
// The file read whole is the root's largest one within this size (else its
// smallest), so that a run stays short whatever the backend holds.
constexpr int64_t k_whole_max = 4 * 1024 * 1024;
constexpr uint64_t k_chunk = 64 * 1024;
constexpr uint64_t k_small_len = 4;
// The small direct read starts this far before the end of the file, so a
// slot that ignores the length can write no more than this into the room.
constexpr uint64_t k_tail = 64;
constexpr size_t k_canary_len = 256;
// Room past the length of each of the suite's own reads: a slot that
// writes a few bytes past its length fails the direct read's canary check
// rather than corrupting the suite's buffers first.
constexpr uint64_t k_room = 16;
constexpr unsigned char k_canary = 0x5A;

unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }

// The file of the listing to read whole, or -1 when the root holds none.
int pick_file() {
  int best = -1, smallest = -1;
  for (int k = 0; k < tarnu_count(); ++k) {
    const tarnu_item *it = tarnu_item_at(k);
    if (tarnu_item_is_folder(it)) continue;
    const int64_t size = tarnu_item_size(it);
    if (smallest < 0 || size < tarnu_item_size(tarnu_item_at(smallest))) smallest = k;
    if (size <= k_whole_max && (best < 0 || size > tarnu_item_size(tarnu_item_at(best)))) best = k;
  }
  return best >= 0 ? best : smallest;
}

// The file's content, read in chunks until a short count: 0 with *data
// (malloc'd) and *n, or the failing status (TARNU_OOM for the suite's own
// buffer, TARNU_TRANSPORT when it runs on past the bound). A file listed
// larger than the bound is not read whole: its length shows in a read of its
// last byte and one at its listed end (*data stays NULL).
int read_whole(const char *path, int64_t listed, unsigned char **data, uint64_t *n) {
  *data = nullptr;
  *n = 0;
  if (listed > k_whole_max) {
    unsigned char b[2 + k_room];
    uint64_t last = 0, end = 1;
    int rc = tarnu_read(path, static_cast<uint64_t>(listed) - 1, b, 2, &last);
    if (rc == TARNU_OK) rc = tarnu_read(path, static_cast<uint64_t>(listed), b, 2, &end);
    if (rc == TARNU_OK) *n = static_cast<uint64_t>(listed) - 1 + last + end;
    return rc;
  }
  const uint64_t bound = k_whole_max;
  uint64_t cap = 0;
  for (;;) {
    if (*n + k_chunk + k_room > cap) {
      cap = cap ? cap * 2 : 2 * k_chunk;
      auto *grown = static_cast<unsigned char *>(realloc(*data, cap));
      if (!grown) return TARNU_OOM;
      *data = grown;
    }
    uint64_t got = 0;
    const int rc = tarnu_read(path, *n, *data + *n, k_chunk, &got);
    if (rc != TARNU_OK) return rc;
    *n += got;
    if (got < k_chunk) return TARNU_OK;
    if (*n > bound) return TARNU_TRANSPORT;
  }
}

// Reads [offset, offset + len) and compares it with the whole content.
bool range_agrees(const char *path, const unsigned char *whole, uint64_t size, uint64_t offset,
                  uint64_t len) {
  auto *buf = static_cast<unsigned char *>(malloc(len + k_room));
  if (!buf) return false;
  uint64_t got = 0;
  const int rc = tarnu_read(path, offset, buf, len, &got);
  const uint64_t want = offset >= size ? 0 : (size - offset < len ? size - offset : len);
  const bool ok = rc == TARNU_OK && got == want && memcmp(buf, whole + offset, got) == 0;
  free(buf);
  return ok;
}

// The size of the pieces in which a file of n bytes is read again: a prime
// that divides no backend's request or window size (powers of two), so that
// the pieces' edges fall at every offset within those windows; at least
// three pieces for a file of three bytes or more.
uint64_t piece_size(uint64_t n) {
  constexpr uint64_t k_piece = 100003;
  return n >= 3 * k_piece ? k_piece : n / 3 + 1;
}

// Reads the whole content again in pieces of piece_size and compares.
bool pieces_agree(const char *path, const unsigned char *whole, uint64_t n) {
  const uint64_t piece = piece_size(n);
  auto *buf = static_cast<unsigned char *>(malloc(piece + k_room));
  if (!buf) return false;
  bool ok = true;
  for (uint64_t at = 0; ok && at < n; at += piece) {
    const uint64_t want = n - at < piece ? n - at : piece;
    uint64_t got = 0;
    ok = tarnu_read(path, at, buf, piece, &got) == TARNU_OK && got == want && memcmp(buf, whole + at, got) == 0;
  }
  free(buf);
  return ok;
}

// Reads [a, a + len) and [b, b + len) and compares the bytes both hold.
bool ranges_agree(const char *path, uint64_t a, uint64_t b, uint64_t len) {
  auto *x = static_cast<unsigned char *>(malloc(2 * len + k_room));
  if (!x) return false;
  uint64_t gx = 0, gy = 0;
  const bool ok = tarnu_read(path, a, x, len, &gx) == TARNU_OK &&
                  tarnu_read(path, b, x + len, len, &gy) == TARNU_OK && gx == len && gy == len &&
                  memcmp(x + (b - a), x + len, len - (b - a)) == 0;
  free(x);
  return ok;
}

struct direct {
  int rc;
  uint64_t got;
};

// One call of the entry's read slot, as the library would make it.
direct read_direct(const tarnu_backend &e, const char *path, uint64_t offset, void *buf,
                   uint64_t len, int *flag) {
  tarnu_read_request req = {};
  req.struct_size = sizeof req;
  req.path = path;
  req.offset = offset;
  req.buf = buf;
  req.len = len;
  req.cancel = flag;
  const int rc = tarnu__call({nullptr, path, flag}, [&] { return e.read(e.ctx, &req); });
  return {rc, req.got};
}

void check_file(run_report *rep, const tarnu_backend &e, const char *path, int64_t listed) {
  unsigned char *whole;
  uint64_t n;
  const int rc = read_whole(path, listed, &whole, &n);
  check(rep, rc == TARNU_OK && (listed < 0 || n == static_cast<uint64_t>(listed)),
        "read.whole_file_is_listed_size", "'%s' rc=%s read %llu listed %lld", path,
        tarnu_strerror(rc), ull(n), static_cast<long long>(listed));

  // Of a file too large to hold, the two ranges are compared with each other.
  const uint64_t span = whole ? n : k_chunk;
  const uint64_t half = span / 2, quarter = span / 4;
  const bool agree = rc == TARNU_OK && (whole ? range_agrees(path, whole, n, quarter, half + 1) &&
                                                    range_agrees(path, whole, n, half, half + 1)
                                              : ranges_agree(path, quarter, half, half + 1));
  check(rep, agree, "read.overlapping_ranges_agree", "[%llu,+%llu) [%llu,+%llu)", ull(quarter),
        ull(half + 1), ull(half), ull(half + 1));

  // Of a file too large to hold, nothing is compared: its bytes are read in
  // the whole-size check.
  check(rep, rc == TARNU_OK && (!whole || pieces_agree(path, whole, n)), "read.pieces_agree_with_whole",
        "pieces of %llu", ull(piece_size(n)));

  uint64_t at = 1, past = 1;
  unsigned char probe[16];
  const int rc_at = tarnu_read(path, n, probe, sizeof probe, &at);
  const int rc_past = tarnu_read(path, n + 4096, probe, sizeof probe, &past);
  check(rep, rc == TARNU_OK && rc_at == TARNU_OK && at == 0 && rc_past == TARNU_OK && past == 0,
        "read.at_and_past_end_empty", "rc=%s got=%llu, rc=%s got=%llu", tarnu_strerror(rc_at),
        ull(at), tarnu_strerror(rc_past), ull(past));

  // Near the end, so that a slot that ignores the length writes at most the
  // rest of the file (k_tail bytes) into the room.
  unsigned char room[k_tail + k_canary_len];
  memset(room, k_canary, sizeof room);
  int flag = 0;
  direct d = read_direct(e, path, n > k_tail ? n - k_tail : 0, room, k_small_len, &flag);
  bool canary = true;
  for (size_t i = k_small_len; i < sizeof room; ++i) canary &= room[i] == k_canary;
  check(rep, canary && d.rc == TARNU_OK && d.got <= k_small_len, "read.no_write_past_len",
        "len=4 rc=%s got=%llu, canary in buf[4..]", tarnu_strerror(d.rc), ull(d.got));

  flag = 1;
  d = read_direct(e, path, 0, probe, sizeof probe, &flag);
  check(rep, d.rc == TARNU_CANCELLED || (d.rc == TARNU_OK && n == 0), "read.backend_polls_flag",
        "rc=%s got=%llu", tarnu_strerror(d.rc), ull(d.got));
  free(whole);
}

}  // namespace

void check_read(run_report *rep, const tarnu_backend &e, const char *root, const char *missing) {
  unsigned char probe[16];
  uint64_t got;
  int rc = tarnu_read(root, 0, probe, sizeof probe, &got);
  check(rep, rc == TARNU_INVALID_ARG, "read.folder_invalid_arg", "'%s' rc=%s", root,
        tarnu_strerror(rc));
  rc = tarnu_read(missing, 0, probe, sizeof probe, &got);
  check(rep, rc == TARNU_NOT_FOUND, "read.missing_is_not_found", "rc=%s", tarnu_strerror(rc));

  tarnu_set_page_size(k_page);
  if (tarnu_list_all(root) != TARNU_OK) return;
  const int k = pick_file();
  if (k < 0) return;
  // The suite keeps no pointer into the listing across calls: a copy.
  const tarnu_item *it = tarnu_item_at(k);
  const int64_t listed = tarnu_item_size(it);
  char *path = tarnu__strdup(tarnu_item_path(it));
  if (!path) return;
  check_file(rep, e, path, listed);
  free(path);
}
