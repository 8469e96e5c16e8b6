// SPDX-License-Identifier: MIT
#include "alloc_watch.h"

#include <stdlib.h>
#include <string.h>

namespace {

// One operation runs at a time (the library serves one caller).
bool s_failed = false;
int s_library_depth = 0;

// Sets s_failed on a null result and never clears it, so one refusal stays on record through later
// successes until bk_alloc_watch_reset.
void *noted(void *p) {
  if (!p) s_failed = true;
  return p;
}

} // namespace

void *bk_watch_malloc(size_t n) { return noted(malloc(n)); }
void *bk_watch_calloc(size_t n, size_t size) { return noted(calloc(n, size)); }
// realloc to 0 bytes may free the block and return null, which is no refusal, so only a nonzero n
// is noted.
void *bk_watch_realloc(void *p, size_t n) { return n ? noted(realloc(p, n)) : realloc(p, n); }
char *bk_watch_strdup(const char *s) {
  const size_t n = strlen(s) + 1;
  char *d = static_cast<char *>(noted(malloc(n)));
  if (d) memcpy(d, s, n);
  return d;
}
void bk_watch_free(void *p) { free(p); }

void bk_alloc_watch_reset() { s_failed = false; }
bool bk_alloc_watch_failed() { return s_failed; }

void bk_alloc_watch_enter_library() { ++s_library_depth; }
void bk_alloc_watch_leave_library() { --s_library_depth; }
bool bk_alloc_watch_in_library() { return s_library_depth > 0; }
