// SPDX-License-Identifier: MIT
// The archive library's reader over the archive file: every format and
// compression it reads without outside programs, fed by pread at offsets
// of our own (so the file can be read more than once, and from any
// place), with the cancel flag looked at for every block.
#pragma once

#include <archive.h>
#include <stddef.h>
#include <stdint.h>

#include "fail.h"
#include "tarnu.h"

namespace arc {

// Whether the host asked to stop: the request's flag where the operation
// has one (list, read), else the library's word for the call under way
// (a stat or locator that reads the table).
inline bool stop_asked(const volatile int *cancel) {
  return cancel ? bk_cancelled(cancel) : tarnu_cancel_requested() != 0;
}

constexpr size_t k_block = 64 * 1024;

// What the callbacks read: the file, from pos on, through buf (k_block
// bytes). cancelled is set when the flag stopped a read.
struct source {
  int fd;
  int64_t size;
  int64_t pos;
  char *buf;
  const volatile int *cancel;
  bool cancelled;
};

enum reader_kind {
  R_TABLE,      // every format; zip from its central directory
  R_ZIP_MEMBER, // zip alone, read from one member's local header on
};

// A new reader of the kind; option (may be NULL) sets the names' character
// set. False when memory ran out or the option was refused (*a_out then
// holds the reader for its message, or NULL; the caller frees it).
bool make_reader(struct archive **a_out, const char *option, reader_kind kind = R_TABLE);
// A reader opened over src. 0, or a status code with its message (word
// and path name the operation; file the archive); *a_out is then NULL.
int start_reader(const char *file, struct archive **a_out, source *src, const char *option, const char *word,
                 const char *path, reader_kind kind = R_TABLE);
// The failure of a read: the cancel flag, memory, or the library's reason.
int read_failure(const char *file, struct archive *a, const source *src, const char *word, const char *path);

} // namespace arc
