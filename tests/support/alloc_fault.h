// SPDX-License-Identifier: MIT
// Failing allocations on purpose, to reach out-of-memory paths in the
// library and in the JSON library it calls.
//
// Include this header in exactly one source file of a test executable: it
// replaces malloc, calloc, realloc and free for the whole process (the
// platform's allocator, or the address sanitizer's in a sanitized build,
// still does the work). Nothing fails unless a test arms it:
//
//   AllocFault fault(3);         // the 4th allocation from now fails, once
//   AllocFault all(0, true);     // every allocation from now fails
//   AllocFault at(3, false, fn); // the 4th allocation runs fn and succeeds
//   ... call the library ...
//   fault.disarm();              // or leave the scope
//
// Only one AllocFault may be armed at a time. Keep test-framework calls
// (assertions, std::string) outside the armed stretch.
//
// Whether armed or not, the replacement also counts: alloc_fault::live() is
// the number of blocks handed out and not yet freed, so the difference
// between two readings taken in the same library state is what leaked in
// between; alloc_fault::calls() counts the allocation calls. With
// alloc_fault::s_scribble set, freed blocks are overwritten first.
#pragma once

#include <errno.h>
#include <malloc.h>
#include <stddef.h>
#include <string.h>

#if defined(__SANITIZE_ADDRESS__)
#define ALLOC_FAULT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ALLOC_FAULT_ASAN 1
#endif
#endif

extern "C" {
#ifdef ALLOC_FAULT_ASAN
// The sanitizer's allocator, under the names its runtime gives it besides
// the (weak) standard ones this header replaces.
void *__interceptor_malloc(size_t n);
void *__interceptor_calloc(size_t n, size_t size);
void *__interceptor_realloc(void *p, size_t n);
void __interceptor_free(void *p);
#define ALLOC_FAULT_REAL(fn) __interceptor_##fn
#else
void *__libc_malloc(size_t n);
void *__libc_calloc(size_t n, size_t size);
void *__libc_realloc(void *p, size_t n);
void __libc_free(void *p);
#define ALLOC_FAULT_REAL(fn) __libc_##fn
#endif
}

namespace alloc_fault {

// Allocations left before the one that fails; -1 when disarmed.
inline long s_countdown = -1;
inline bool s_sticky = false;
inline long s_failed = 0;
// When set, the allocation that would fail runs this instead and succeeds:
// something happens at an exact point inside the library.
inline void (*s_instead)() = nullptr;
// When set and true, an armed allocation is spared: it succeeds and does
// not count towards the one that fails (a test leaves a library that does
// not survive refusals of its own out of the loop). It must not allocate.
inline bool (*s_spare)() = nullptr;
// Blocks handed out minus blocks freed, since the process started.
inline long s_live = 0;
// Calls of malloc, calloc and realloc, failed ones included (spared ones
// not).
inline long s_calls = 0;
// When set, free overwrites every block with 0x5a first, so that a read
// after free sees the scribble instead of the old bytes.
inline bool s_scribble = false;

inline bool should_fail() {
  if (s_countdown >= 0 && s_spare && s_spare()) return false;
  ++s_calls;
  if (s_countdown < 0) return false;
  if (s_countdown > 0) {
    --s_countdown;
    return false;
  }
  if (!s_sticky) s_countdown = -1;
  if (s_instead) {
    s_instead();
    return false;
  }
  ++s_failed;
  errno = ENOMEM; // as the C library's own allocator says it
  return true;
}

// A refused allocation says why, as the C library's own does: callers such
// as opendir and realpath hand errno on.
inline void *refused() {
  errno = ENOMEM;
  return nullptr;
}

inline long live() { return s_live; }
inline long calls() { return s_calls; }

}  // namespace alloc_fault

extern "C" void *malloc(size_t n) {
  if (alloc_fault::should_fail()) return alloc_fault::refused();
  void *p = ALLOC_FAULT_REAL(malloc)(n);
  if (p) ++alloc_fault::s_live;
  return p;
}
extern "C" void *calloc(size_t n, size_t size) {
  if (alloc_fault::should_fail()) return alloc_fault::refused();
  void *p = ALLOC_FAULT_REAL(calloc)(n, size);
  if (p) ++alloc_fault::s_live;
  return p;
}
extern "C" void *realloc(void *p, size_t n) {
  if (alloc_fault::should_fail()) return alloc_fault::refused();
  void *q = ALLOC_FAULT_REAL(realloc)(p, n);
  if (!p && q) ++alloc_fault::s_live;    // acted as malloc
  if (p && !q && !n) --alloc_fault::s_live;  // acted as free
  return q;
}
extern "C" void free(void *p) {
  if (p) {
    --alloc_fault::s_live;
    if (alloc_fault::s_scribble) memset(p, 0x5a, malloc_usable_size(p));
  }
  ALLOC_FAULT_REAL(free)(p);
}

class AllocFault {
 public:
  // Lets `after` allocations succeed, then fails the next one (or, when
  // sticky, every later one too).
  // With instead, that allocation runs it and succeeds rather than failing.
  explicit AllocFault(long after, bool sticky = false, void (*instead)() = nullptr) {
    alloc_fault::s_failed = 0;
    alloc_fault::s_sticky = sticky;
    alloc_fault::s_instead = instead;
    alloc_fault::s_countdown = after;
  }
  ~AllocFault() { disarm(); }
  AllocFault(const AllocFault &) = delete;
  AllocFault &operator=(const AllocFault &) = delete;

  void disarm() {
    alloc_fault::s_countdown = -1;
    alloc_fault::s_instead = nullptr;
  }
  // How many allocations were refused since arming.
  long failed() const { return alloc_fault::s_failed; }
};
