// SPDX-License-Identifier: MIT
#include "zip.h"

#include <errno.h>
#include <iconv.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "fail.h"
#include "library.h"
#include "names.h"
#include "tree.h"

namespace arc {

namespace {

constexpr uint32_t k_record_sig = 0x02014b50;
constexpr uint32_t k_local_sig = 0x04034b50;
constexpr uint32_t k_end_sig = 0x06054b50;
constexpr uint32_t k_end64_sig = 0x06064b50;
constexpr uint32_t k_locator64_sig = 0x07064b50;
constexpr size_t k_end_len = 22;
constexpr size_t k_record_len = 46;
constexpr size_t k_local_len = 30;
constexpr size_t k_buffer = 1 << 20; // more than the largest record (46 + 3 * 65535)

uint16_t le16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t le32(const unsigned char *p) { return le16(p) | static_cast<uint32_t>(le16(p + 2)) << 16; }
uint64_t le64(const unsigned char *p) { return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32; }

// pread of exactly n bytes; false on a short read or an error (errno then
// set, 0 for a short read).
bool read_at(int fd, void *buf, size_t n, uint64_t at) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = pread(fd, static_cast<char *>(buf) + got, n - got, static_cast<off_t>(at + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (r == 0) errno = 0;
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

zip_result io_failure(const char **why) {
  if (errno == ENOMEM) return Z_OOM;
  *why = errno ? strerror(errno) : "the file ended inside the zip's central directory";
  return Z_IO;
}

// The central directory's place, from the end record (and its zip64 form).
struct directory {
  uint64_t offset, size;
};

zip_result find_directory(int fd, uint64_t size, directory *out, const char **why) {
  // The end record sits in the last 22 bytes plus a comment of at most
  // 65535; the last signature whose comment reaches the end of the file is
  // taken, else the last one found.
  unsigned char head[4];
  if (size < k_end_len || !read_at(fd, head, 4, 0)) return size < k_end_len ? Z_NOT_ZIP : io_failure(why);
  const uint32_t first = le32(head);
  if (first != k_local_sig && first != k_end_sig) return Z_NOT_ZIP;
  const size_t tail = size < k_end_len + 65535 ? static_cast<size_t>(size) : k_end_len + 65535;
  unsigned char *buf = static_cast<unsigned char *>(malloc(tail));
  if (!buf) return Z_OOM;
  if (!read_at(fd, buf, tail, size - tail)) {
    free(buf);
    return io_failure(why);
  }
  ptrdiff_t at = -1;
  for (ptrdiff_t i = static_cast<ptrdiff_t>(tail - k_end_len); i >= 0; --i) {
    if (le32(buf + i) != k_end_sig) continue;
    if (at < 0) at = i;
    if (static_cast<size_t>(i) + k_end_len + le16(buf + i + 20) == tail) {
      at = i;
      break;
    }
  }
  if (at < 0) {
    free(buf);
    return Z_NOT_ZIP;
  }
  const unsigned char *e = buf + at;
  const uint64_t end_pos = size - tail + static_cast<uint64_t>(at);
  uint64_t entries = le16(e + 10), dir_size = le32(e + 12), dir_off = le32(e + 16);
  const bool one_disk = le16(e + 4) == 0 && le16(e + 6) == 0;
  uint64_t dir_end = end_pos; // where the directory must end: the (zip64) end record
  zip_result r = one_disk ? Z_OK : Z_NOT_ZIP;
  unsigned char loc[20], e64[56];
  if (r == Z_OK && end_pos >= 20 && read_at(fd, loc, 20, end_pos - 20) && le32(loc) == k_locator64_sig) {
    const uint64_t pos64 = le64(loc + 8);
    if (le32(loc + 4) != 0 || le32(loc + 16) > 1) {
      r = Z_NOT_ZIP;
    } else if (pos64 + sizeof e64 > end_pos - 20 || !read_at(fd, e64, sizeof e64, pos64) ||
               le32(e64) != k_end64_sig) {
      r = Z_NOT_ZIP;
    } else {
      entries = le64(e64 + 32);
      dir_size = le64(e64 + 40);
      dir_off = le64(e64 + 48);
      dir_end = pos64;
      if (le32(e64 + 16) != 0 || le32(e64 + 20) != 0) r = Z_NOT_ZIP;
    }
  }
  free(buf);
  (void)entries; // some writers wrap the 16-bit count: the directory's size is what counts
  // A directory elsewhere (data before the zip, or after it) is left to the
  // library, which knows how to place it.
  if (r == Z_OK && (dir_off > dir_end || dir_end - dir_off != dir_size)) r = Z_NOT_ZIP;
  if (r == Z_OK) *out = directory{dir_off, dir_size};
  return r;
}

// A buffered sequential reader over [pos, end).
struct cursor {
  int fd;
  uint64_t pos, end; // file offset of buf[have]; end of the directory
  unsigned char *buf;
  size_t at, have;
};

// Makes n bytes available at c->buf + c->at; false when the directory ends
// first (errno 0) or the read fails.
bool need(cursor *c, size_t n) {
  if (c->have - c->at >= n) return true;
  memmove(c->buf, c->buf + c->at, c->have - c->at);
  c->have -= c->at;
  c->at = 0;
  const uint64_t left = c->end - c->pos;
  const size_t room = k_buffer - c->have;
  const size_t want = left < room ? static_cast<size_t>(left) : room;
  if (c->have + want < n) {
    errno = 0;
    return false;
  }
  if (!read_at(c->fd, c->buf + c->have, want, c->pos)) return false;
  c->pos += want;
  c->have += want;
  return true;
}

// What the extra fields of a record add: zip64 sizes and offset, and the
// modification time of the "UT" and NTFS fields (the last one wins).
struct extras {
  uint64_t usize, csize, local;
  int64_t mtime_ms; // -1 when none
};

void read_extras(const unsigned char *p, size_t n, extras *x) {
  const bool big_u = x->usize == UINT32_MAX, big_c = x->csize == UINT32_MAX, big_l = x->local == UINT32_MAX;
  while (n >= 4) {
    const uint16_t id = le16(p), len = le16(p + 2);
    if (static_cast<size_t>(len) + 4 > n) break;
    const unsigned char *d = p + 4;
    if (id == 0x0001) {
      size_t k = 0;
      if (big_u && k + 8 <= len) x->usize = le64(d + k), k += 8;
      if (big_c && k + 8 <= len) x->csize = le64(d + k), k += 8;
      if (big_l && k + 8 <= len) x->local = le64(d + k), k += 8;
    } else if (id == 0x5455 && len >= 5 && (d[0] & 1)) {
      x->mtime_ms = static_cast<int64_t>(le32(d + 1)) * 1000;
    } else if (id == 0x000a && len >= 32 && le16(d + 4) == 1 && le16(d + 6) >= 24) {
      // 100 ns units since 1601.
      const uint64_t t = le64(d + 8);
      const int64_t ms = static_cast<int64_t>(t / 10000) - 11644473600000LL;
      if (ms >= 0) x->mtime_ms = ms;
    }
    p += 4 + len;
    n -= 4 + len;
  }
}

// MS-DOS date and time, in local time as the zip's writer saw it. mktime
// costs a look at the time zone file each call, so its answer is kept per
// date and hour (time zones change their offset on the hour) and minutes
// and seconds are added to it.
struct clock_cache {
  uint32_t key[64]; // date << 5 | hour, + 1; 0 when empty
  time_t hour_start[64];
};

int64_t dos_time_ms(clock_cache *cache, uint16_t date, uint16_t time) {
  const uint32_t key = (static_cast<uint32_t>(date) << 5 | time >> 11) + 1;
  const size_t slot = key % 64;
  if (cache->key[slot] != key) {
    struct tm tm = {};
    tm.tm_year = (date >> 9) + 80;
    tm.tm_mon = ((date >> 5) & 15) - 1;
    tm.tm_mday = date & 31;
    tm.tm_hour = time >> 11;
    tm.tm_isdst = -1;
    cache->hour_start[slot] = mktime(&tm);
    cache->key[slot] = key;
  }
  const time_t start = cache->hour_start[slot];
  if (start < 0) return -1;
  return (static_cast<int64_t>(start) + ((time >> 5) & 63) * 60 + (time & 31) * 2) * 1000;
}

// How a record is shown: by the Unix mode where a Unix writer gave one,
// else by the MS-DOS folder bit; a name ending in "/" is a folder.
uint8_t kind_of(uint16_t made_by, uint32_t attrs, const unsigned char *name, size_t n) {
  if (n > 0 && name[n - 1] == '/') return K_FOLDER;
  const uint32_t mode = (made_by >> 8) == 3 ? attrs >> 16 : 0;
  switch (mode & S_IFMT) {
  case 0:
    return (attrs & 0x10) ? K_FOLDER : K_FILE;
  case S_IFDIR:
    return K_FOLDER;
  case S_IFREG:
    return K_FILE;
  default:
    return K_GONE;
  }
}

// Names not flagged UTF-8, decoded with iconv into a buffer of our own.
struct decoder {
  iconv_t cd;
  char *out;
  size_t cap;
};

// The name decoded, or the raw bytes when it does not decode.
bool decode(decoder *d, const unsigned char *raw, size_t n, const char **name, size_t *len) {
  const size_t need_cap = 4 * n + 4;
  if (need_cap > d->cap) {
    char *p = static_cast<char *>(realloc(d->out, need_cap));
    if (!p) return false;
    d->out = p;
    d->cap = need_cap;
  }
  iconv(d->cd, nullptr, nullptr, nullptr, nullptr);
  char *in = const_cast<char *>(reinterpret_cast<const char *>(raw));
  size_t in_left = n, out_left = d->cap;
  char *w = d->out;
  if (iconv(d->cd, &in, &in_left, &w, &out_left) == static_cast<size_t>(-1) ||
      iconv(d->cd, nullptr, nullptr, &w, &out_left) == static_cast<size_t>(-1)) {
    if (errno == ENOMEM) return false;
    return true; // undecodable: the raw bytes stay, shown escaped
  }
  *name = d->out;
  *len = static_cast<size_t>(w - d->out);
  return true;
}

} // namespace

zip_result zip_table(int fd, uint64_t size, const char *charset, const volatile int *cancel, zip_each each,
                     void *data, const char **why) {
  directory dir;
  if (const zip_result r = find_directory(fd, size, &dir, why)) return r;
  cursor c = {fd, dir.offset, dir.offset + dir.size, static_cast<unsigned char *>(malloc(k_buffer)), 0, 0};
  if (!c.buf) return Z_OOM;
  decoder d = {reinterpret_cast<iconv_t>(-1), nullptr, 0};
  clock_cache clock = {};
  zip_result r = Z_OK;
  errno = 0;
  d.cd = iconv_open("UTF-8", charset && *charset ? charset : "CP437");
  if (d.cd == reinterpret_cast<iconv_t>(-1)) {
    r = errno == ENOMEM ? Z_OOM : Z_BAD;
    *why = "the character set cannot be read";
  }
  for (uint64_t count = 0; r == Z_OK && (c.pos < c.end || c.at < c.have); ++count) {
    if ((count & 63) == 0 && stop_asked(cancel)) {
      r = Z_CANCELLED;
      break;
    }
    if (!need(&c, k_record_len)) {
      r = errno ? io_failure(why) : Z_BAD;
      if (r == Z_BAD) *why = "the zip's central directory ends inside a record";
      break;
    }
    const unsigned char *p = c.buf + c.at;
    if (le32(p) != k_record_sig) {
      r = Z_BAD;
      *why = "the zip's central directory is damaged";
      break;
    }
    const size_t name_len = le16(p + 28), extra_len = le16(p + 30), comment_len = le16(p + 32);
    const size_t total = k_record_len + name_len + extra_len + comment_len;
    if (!need(&c, total)) {
      r = errno ? io_failure(why) : Z_BAD;
      if (r == Z_BAD) *why = "the zip's central directory ends inside a record";
      break;
    }
    p = c.buf + c.at;
    const uint64_t record = c.pos - (c.have - c.at);
    const uint16_t made_by = le16(p + 4), flags = le16(p + 8);
    const unsigned char *raw = p + k_record_len;
    extras x = {le32(p + 24), le32(p + 20), le32(p + 42), -1};
    read_extras(raw + name_len, extra_len, &x);
    zip_member m = {};
    m.name = reinterpret_cast<const char *>(raw);
    m.name_len = name_len;
    // Bit 11 says the name is UTF-8: its bytes are shown as they are (and
    // escaped where they are not UTF-8 after all).
    const bool utf8_flag = (flags & 0x800) != 0;
    if (!utf8_flag && ((charset && *charset) || !bk_utf8_valid(m.name, name_len)) &&
        !decode(&d, raw, name_len, &m.name, &m.name_len)) {
      r = Z_OOM;
      break;
    }
    m.kind = kind_of(made_by, le32(p + 38), raw, name_len);
    m.record = record;
    m.mtime_ms = x.mtime_ms >= 0 ? x.mtime_ms : dos_time_ms(&clock, le16(p + 14), le16(p + 12));
    if (m.mtime_ms >= 0) m.fields |= F_MTIME;
    if (m.kind == K_FILE && x.usize <= INT64_MAX) {
      m.fields |= F_SIZE;
      m.size = static_cast<int64_t>(x.usize);
    }
    c.at += total;
    if (!each(data, m)) break;
  }
  if (d.cd != reinterpret_cast<iconv_t>(-1)) iconv_close(d.cd);
  free(d.out);
  free(c.buf);
  return r;
}

zip_result zip_locate(int fd, uint64_t size, uint64_t record, zip_data *out, const char **why) {
  unsigned char head[k_record_len];
  if (!read_at(fd, head, sizeof head, record)) return io_failure(why);
  if (le32(head) != k_record_sig) {
    *why = "the zip's central directory is damaged";
    return Z_BAD;
  }
  const size_t name_len = le16(head + 28), extra_len = le16(head + 30);
  extras x = {le32(head + 24), le32(head + 20), le32(head + 42), -1};
  if (x.usize == UINT32_MAX || x.csize == UINT32_MAX || x.local == UINT32_MAX) {
    unsigned char *extra = static_cast<unsigned char *>(malloc(extra_len + 1));
    if (!extra) return Z_OOM;
    if (!read_at(fd, extra, extra_len, record + k_record_len + name_len)) {
      free(extra);
      return io_failure(why);
    }
    read_extras(extra, extra_len, &x);
    free(extra);
  }
  unsigned char local[k_local_len];
  if (x.local > size || !read_at(fd, local, sizeof local, x.local) || le32(local) != k_local_sig) {
    *why = "a member's local header is damaged";
    return Z_BAD;
  }
  out->local = x.local;
  out->data = x.local + k_local_len + le16(local + 26) + le16(local + 28);
  out->csize = x.csize;
  out->usize = x.usize;
  out->method = le16(head + 10);
  out->flags = le16(head + 8);
  if (out->data > size || size - out->data < out->csize) {
    *why = "a member's data runs past the end of the file";
    return Z_BAD;
  }
  return Z_OK;
}

} // namespace arc
