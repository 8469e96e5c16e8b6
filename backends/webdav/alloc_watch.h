// The allocator handed to curl (curl_global_init_mem) and expat
// (XML_ParserCreate_MM): the C library's, noting when it refuses. Both
// libraries at times report a refused allocation as another failure (curl
// as a host it could not resolve when the address record of an IP literal
// could not be made, expat as an unbound prefix when a binding could not
// be stored), so a failure after a refusal is reported as TARNU_OOM.
#pragma once

#include <stddef.h>

void *dav_malloc(size_t n);
void *dav_calloc(size_t n, size_t size);
void *dav_realloc(void *p, size_t n);
char *dav_strdup(const char *s);
void dav_free(void *p);

// Forgets earlier refusals (at the start of each operation).
void dav_alloc_reset();
// True when an allocation was refused since the last reset.
bool dav_alloc_failed();
