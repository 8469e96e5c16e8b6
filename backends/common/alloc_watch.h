// SPDX-License-Identifier: MIT
// An allocator to hand to a library that takes one (curl's
// curl_global_init_mem, expat's XML_ParserCreate_MM):
// the C library's, noting when it refuses. Such libraries at times report
// a refused allocation as another failure (curl as a host it could not
// resolve when the address record of an IP literal could not be made,
// expat as an unbound prefix when a binding could not be stored), so a
// backend reports a failure after a refusal as TARNU_OOM.
#pragma once

#include <stddef.h>

void *bk_watch_malloc(size_t n);
void *bk_watch_calloc(size_t n, size_t size);
void *bk_watch_realloc(void *p, size_t n);
char *bk_watch_strdup(const char *s);
void bk_watch_free(void *p);

// Forgets earlier refusals (at the start of each operation).
void bk_alloc_watch_reset();
// True when an allocation was refused since the last reset.
bool bk_alloc_watch_failed();

// Marks a call into a library that takes no allocator and allocates through
// the process's own (an SSH library and its crypto library): a test that
// fails allocations in turn asks bk_alloc_watch_in_library(), to tell the
// library's allocations from the backend's own. Calls nest.
void bk_alloc_watch_enter_library();
void bk_alloc_watch_leave_library();
bool bk_alloc_watch_in_library();
