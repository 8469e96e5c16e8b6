// SPDX-License-Identifier: MIT
#include "folder_limit.h"

#include "fail.h"

int bk_folder_count_one(bk_folder_count *count, const bk_folder_limit *limit, size_t name_len, const char *backend,
                        const char *path) {
  // A null limit and a zero field both mean the default.
  const uint64_t max_entries = limit && limit->max_entries ? limit->max_entries : BK_FOLDER_MAX_ENTRIES;
  const uint64_t max_bytes = limit && limit->max_bytes ? limit->max_bytes : BK_FOLDER_MAX_BYTES;
  if (count->entries >= max_entries) {
    return bk_fail(TARNU_TRANSPORT, "%s: list '%s': the folder holds more than %llu entries (max_folder_entries)",
                   backend, path, static_cast<unsigned long long>(max_entries));
  }
  // Compared by subtraction so that the sum cannot overflow; bytes stays at or below max_bytes
  // under an unchanged limit. With a maximum of 10 and 8 held, a name of 3 exceeds the 2 left and
  // is refused uncounted.
  if (name_len > max_bytes - count->bytes) {
    return bk_fail(TARNU_TRANSPORT,
                   "%s: list '%s': the folder holds more than %llu bytes of names (max_folder_bytes)", backend, path,
                   static_cast<unsigned long long>(max_bytes));
  }
  ++count->entries;
  count->bytes += name_len;
  return 0;
}
