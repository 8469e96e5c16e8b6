// SPDX-License-Identifier: MIT
// A zip file's table read from its central directory alone, as `unzip -l`
// reads it: one sequential pass over the directory, no member's own header
// touched. The archive library's zip reader also reads every member's local
// header (a seek and a block read each), lets a local header's sizes win
// over the directory's, and hands names over as C texts converted to the
// locale, so that a name flagged UTF-8 that is not, or one with a NUL
// inside, cannot be shown from its bytes. Here every name arrives as the
// bytes the directory holds.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace arc {

// One central directory record as the table needs it.
struct zip_member {
  const char *name; // raw bytes (decoded to UTF-8 where the zip names another character set)
  size_t name_len;
  uint8_t kind;     // K_FILE, K_FOLDER or K_GONE (links, devices)
  uint32_t fields;  // F_SIZE | F_MTIME
  int64_t size;
  int64_t mtime_ms;
  uint64_t record;  // file offset of the record
};

// Where a member's data lies, from its record and its local header.
struct zip_data {
  uint64_t local;      // the local header's offset
  uint64_t data;       // the first byte of the member's data
  uint64_t csize;      // bytes stored
  uint64_t usize;      // bytes of the member
  uint16_t method;     // 0 stored, 8 deflated, ...
  uint16_t flags;      // bit 0: encrypted
};

enum zip_result { Z_OK = 0, Z_NOT_ZIP, Z_BAD, Z_OOM, Z_CANCELLED, Z_IO };

using zip_each = bool (*)(void *data, const zip_member &m); // false stops the read (Z_OK)

// Reads the central directory of the file (size bytes) and calls each for
// every record in order. Z_NOT_ZIP when the file is not a plain zip (it
// does not start with a member or an empty directory, the directory is not
// where its end record says, it spans disks): the caller reads it with the
// archive library instead. charset ("" for none) decodes names not flagged
// UTF-8; without one such a name stays as it is when it is valid UTF-8 and
// is read as CP437 otherwise. cancel (NULL: the library's word for the call
// under way) is looked at every 64 records. On Z_BAD and Z_IO, *why says
// what.
zip_result zip_table(int fd, uint64_t size, const char *charset, const volatile int *cancel, zip_each each,
                     void *data, const char **why);

// The data of the member whose record is at record.
zip_result zip_locate(int fd, uint64_t size, uint64_t record, zip_data *out, const char **why);

} // namespace arc
