// Placeholder until the paging engine lands: the listing state and emptying.
#include "listing.h"

tarnu_item *s_items;
uint64_t s_count;
int s_rejected;
int s_more;
char *s_list_path;
const char *s_listing_backend = "";

void tarnu__listing_clear(void) {}
void tarnu__page_size_reset(void) {}
