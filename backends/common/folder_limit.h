// SPDX-License-Identifier: MIT
// How much one folder read may hold in memory. A backend that reads a whole
// folder before serving it counts every entry it keeps; past the limit the
// read fails with TARNU_TRANSPORT and a message naming the limit and the
// configuration key that raises it, so that a server that answers without
// end (new names for every request) cannot grow the process without bound.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "config.h"

// The defaults fit real folders: a million entries, and 256 MiB of names.
constexpr uint64_t BK_FOLDER_MAX_ENTRIES = 1000000;
constexpr uint64_t BK_FOLDER_MAX_BYTES = 256ull << 20;

// The configuration keys of the limit, for a backend's list of allowed
// keys.
#define BK_FOLDER_LIMIT_KEYS "max_folder_entries", "max_folder_bytes"

struct bk_folder_limit {
  uint64_t max_entries; // 0: BK_FOLDER_MAX_ENTRIES
  uint64_t max_bytes;   // 0: BK_FOLDER_MAX_BYTES
};

// What one folder read holds so far.
struct bk_folder_count {
  uint64_t entries;
  uint64_t bytes; // of the names, as they came
};

// Reads "max_folder_entries" (1..2^32-2) and "max_folder_bytes" (1..2^40)
// of the open's configuration; absent keys keep the defaults.
int bk_config_folder_limit(const bk_config *c, bk_folder_limit *out);

// Counts one more entry whose name has name_len bytes: 0, or
// TARNU_TRANSPORT with the message "BACKEND: list 'PATH': the folder holds
// more than N entries (max_folder_entries)" (or bytes of names).
int bk_folder_count_one(bk_folder_count *count, const bk_folder_limit *limit, size_t name_len, const char *backend,
                        const char *path);
