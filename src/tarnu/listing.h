// The process-wide listing state shared by listing, the result document and
// the listing decode.
#pragma once

#include <stdint.h>

#include "tarnu.h"

extern tarnu_item *s_items;
extern uint64_t s_count;
extern int s_rejected;
extern int s_more;
extern char *s_list_path;
extern const char *s_listing_backend;  // not owned

// Empties the listing: entries, path, cursor, counts, started flag, backend "".
void tarnu__listing_clear(void);
// Validates rec against listed_folder (NULL allowed) and appends a deep copy;
// an invalid record is counted as rejected with a notice. 0, or 10 when
// memory ran out.
int tarnu__listing_take(const tarnu_item *rec, const char *listed_folder);
// Sets the page size back to 256.
void tarnu__page_size_reset(void);
