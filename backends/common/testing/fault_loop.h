// SPDX-License-Identifier: MIT
// The allocation-failure loop over a backend's operations. Include this
// header in exactly one source file of a test executable: it replaces the
// process's allocator (see alloc_fault.h), so the backend's libraries fail
// with it.
//
// run(op) calls op for k = 0, 1, 2, ... with the allocation after the
// first k failing, once and then from there on, until a run meets no
// failure. Every run must return 0 or TARNU_OOM and leave no block behind
// (op sets up and tears down whatever it needs, e.g. open ... close); a run
// that does not is run again with the same k, and counts only when it
// repeats. The findings are gathered without allocating and read at the
// end.
//
// spare, when set, leaves out of the loop every allocation made while it
// is true (neither failed nor counted): a backend whose library takes no
// allocator and does not survive refusals of its own marks that library's
// calls (bk_alloc_watch_in_library), and everything else still fails in
// turn.
#pragma once

#include <netdb.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <thread>

#include "alloc_fault.h"
#include "tarnu.h"

namespace bk_testing {

struct fault_loop {
  long max_k = 20000;   // a bound far above what one operation allocates
  long runs = 0;        // runs made
  long allocations = 0; // allocation calls of the run without failures
  char findings[4096] = {};
  bool (*spare)() = nullptr;

  template <typename Op> void run(Op op) {
    for (int sticky = 0; sticky < 2; ++sticky) {
      for (long k = 0; k < max_k; ++k) {
        outcome o = attempt(op, k, sticky != 0);
        // A finding is made sure of by the same run once more: a fault of
        // the code under test repeats at the same k, while a block that
        // something outside it (the C library's lazily made state) frees
        // or keeps once, at a moment of its own, does not.
        if (finding(o)) {
          const long first_failed = o.failed;
          o = attempt(op, k, sticky != 0);
          if (finding(o)) note(k, sticky != 0, o.rc, o.leaked);
          o.failed = first_failed;
        }
        if (o.failed == 0) {
          allocations = o.calls;
          break;
        }
      }
    }
  }

  std::string text() const { return findings; }

 private:
  struct outcome {
    int rc;
    long leaked;
    long failed;
    long calls;
  };

  template <typename Op> outcome attempt(Op &op, long k, bool sticky) {
    const long live = alloc_fault::live();
    const long calls = alloc_fault::calls();
    outcome o{};
    alloc_fault::s_spare = spare;
    {
      AllocFault fault(k, sticky);
      o.rc = op();
      o.failed = fault.failed();
    }
    alloc_fault::s_spare = nullptr;
    ++runs;
    o.leaked = alloc_fault::live() - live;
    o.calls = alloc_fault::calls() - calls;
    return o;
  }

  static bool finding(const outcome &o) { return (o.rc != 0 && o.rc != TARNU_OOM) || !balanced(o.leaked); }

  // Under AddressSanitizer the C library functions it intercepts (strdup,
  // realpath, ...) allocate with its own allocator, past the counting,
  // while their blocks are freed through the counted free: the balance
  // can only fall there, and only a rise is a leak (LeakSanitizer checks
  // the rest at exit).
  static bool balanced(long leaked) {
#ifdef ALLOC_FAULT_ASAN
    return leaked <= 0;
#else
    return leaked == 0;
#endif
  }

  void note(long k, bool sticky, int rc, long leaked) {
    const size_t len = strlen(findings);
    if (len + 200 > sizeof findings) return;
    snprintf(findings + len, sizeof findings - len, "[%s k=%ld] rc=%d (%s) leaked=%ld: %.100s\n",
             sticky ? "sticky" : "once", k, rc, tarnu_strerror(rc), leaked, tarnu_last_error());
  }
};

// What a network backend's first use sets up for the whole process, made
// before a loop counts blocks: use (one run of every operation; curl's
// global state stays) and the C library's first name lookup on a thread of
// its own (thread and resolver state stay), which curl's resolver thread
// makes only when the address record of an IP literal could not be
// allocated. Returns use's status.
template <typename Use> int warm_up(Use use) {
  const int rc = use();
  std::thread([] {
    addrinfo *ai = nullptr;
    if (getaddrinfo("127.0.0.1", "80", nullptr, &ai) == 0) freeaddrinfo(ai);
  }).join();
  return rc;
}

} // namespace bk_testing
