// SPDX-License-Identifier: MIT
#include "library.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "fail.h"

namespace arc {

namespace {

la_ssize_t read_cb(struct archive *a, void *data, const void **out) {
  source *src = static_cast<source *>(data);
  if (stop_asked(src->cancel)) {
    src->cancelled = true;
    archive_set_error(a, ECANCELED, "cancelled");
    return -1;
  }
  for (;;) {
    const ssize_t n = pread(src->fd, src->buf, k_block, src->pos);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      archive_set_error(a, errno, "read failed: %s", strerror(errno));
      return -1;
    }
    src->pos += n;
    *out = src->buf;
    return n;
  }
}

la_int64_t skip_cb(struct archive *, void *data, la_int64_t request) {
  source *src = static_cast<source *>(data);
  const int64_t left = src->size - src->pos;
  const int64_t n = request < 0 ? 0 : (request < left ? request : (left > 0 ? left : 0));
  src->pos += n;
  return n;
}

la_int64_t seek_cb(struct archive *a, void *data, la_int64_t offset, int whence) {
  source *src = static_cast<source *>(data);
  int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? src->pos : src->size;
  const int64_t to = base + offset;
  if (to < 0) {
    archive_set_error(a, EINVAL, "seek before the start of the file");
    return ARCHIVE_FATAL;
  }
  src->pos = to;
  return to;
}

} // namespace

// The failure of a read: the cancel flag, memory, or the library's reason.
int read_failure(const char *file, struct archive *a, const source *src, const char *word, const char *path) {
  if (src && (src->cancelled || stop_asked(src->cancel))) return TARNU_CANCELLED;
  // The library does not always say that memory ran out (a format's bid
  // that could not allocate reads as an unknown format, a converter that
  // could not be made as an unknown character set); errno, cleared before
  // each of its calls, still does.
  const int e = !a || errno == ENOMEM ? ENOMEM : archive_errno(a);
  const char *why = a ? archive_error_string(a) : nullptr;
  if (e == ENOMEM) return bk_fail(TARNU_OOM, "archive: %s '%s': out of memory reading '%s'", word, path, file);
  return bk_fail(TARNU_TRANSPORT, "archive: %s '%s': reading '%s': %s", word, path, file,
                 why && *why ? why : "not a readable archive");
}

// A table reader reads zip from its central directory only: the members'
// own headers alone would let a zip that lost its directory pass as whole.
bool make_reader(struct archive **a_out, const char *option, reader_kind kind) {
  errno = 0;
  struct archive *a = archive_read_new();
  *a_out = a;
  if (!a) return false;
  if (kind == R_ZIP_MEMBER) {
    // One member's local header and data, the way a stream reader meets
    // them: the table already said where they are.
    if (archive_read_support_format_zip_streamable(a) < ARCHIVE_WARN) return false;
    return !option || archive_read_set_options(a, option) >= ARCHIVE_WARN;
  }
  int (*const filters[])(struct archive *) = {
      archive_read_support_filter_bzip2, archive_read_support_filter_compress, archive_read_support_filter_gzip,
      archive_read_support_filter_lzip,  archive_read_support_filter_lzma,     archive_read_support_filter_xz,
      archive_read_support_filter_zstd,  archive_read_support_filter_lz4,
  };
  int (*const formats[])(struct archive *) = {
      archive_read_support_format_7zip, archive_read_support_format_ar,      archive_read_support_format_cab,
      archive_read_support_format_cpio, archive_read_support_format_iso9660, archive_read_support_format_lha,
      archive_read_support_format_rar,  archive_read_support_format_rar5,    archive_read_support_format_tar,
      archive_read_support_format_xar,  archive_read_support_format_zip_seekable,
  };
  for (auto f : filters)
    if (f(a) < ARCHIVE_WARN) return false;
  for (auto f : formats)
    if (f(a) < ARCHIVE_WARN) return false;
  if (option && archive_read_set_options(a, option) < ARCHIVE_WARN) return false;
  return true;
}

int start_reader(const char *file, struct archive **a_out, source *src, const char *option, const char *word,
                 const char *path, reader_kind kind) {
  if (!make_reader(a_out, option, kind)) {
    const int rc = read_failure(file, *a_out, nullptr, word, path);
    archive_read_free(*a_out);
    *a_out = nullptr;
    return rc;
  }
  struct archive *a = *a_out;
  errno = 0;
  // Each of these can fail (the callback data allocates); opening after a
  // failed one would read through what was never set.
  if (archive_read_set_read_callback(a, read_cb) != ARCHIVE_OK ||
      archive_read_set_skip_callback(a, skip_cb) != ARCHIVE_OK ||
      archive_read_set_seek_callback(a, seek_cb) != ARCHIVE_OK ||
      archive_read_set_callback_data(a, src) != ARCHIVE_OK || archive_read_open1(a) != ARCHIVE_OK) {
    const int rc = read_failure(file, a, src, word, path);
    archive_read_free(a);
    *a_out = nullptr;
    return rc;
  }
  return 0;
}

} // namespace arc
