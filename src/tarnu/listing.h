// SPDX-License-Identifier: MIT
// The process-wide listing, owned by the paging engine. The result document
// reads it through the accessors here and the exported ones (tarnu_count,
// tarnu_item_at, tarnu_more, tarnu_rejected); the listing decode fills it
// through the calls below.
#pragma once

#include <stdint.h>

#include "tarnu.h"

// Empties the listing: entries, path, cursor, counts, started flag, backend "".
void tarnu__listing_clear(void);
// Starts a listing that no backend serves (the decode): a copy of path
// (which stays NULL when it cannot be allocated) and the backend word.
// backend must outlive the listing.
void tarnu__listing_start_without_backend(const char *path, const char *backend);
// Validates rec against listed_folder (NULL allowed) and appends a deep copy;
// an invalid record is counted as rejected with a notice. 0, or 10 when
// memory ran out.
int tarnu__listing_take(const tarnu_item *rec, const char *listed_folder);
// Counts one entry that was dropped before it could be validated.
void tarnu__listing_count_rejected(void);
// The listed path (NULL when none, or when its copy failed) and the word for
// the backend that served it ("" when none).
const char *tarnu__listing_path(void);
const char *tarnu__listing_backend(void);
// Sets the page size back to 256.
void tarnu__page_size_reset(void);
