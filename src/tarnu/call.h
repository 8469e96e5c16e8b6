// SPDX-License-Identifier: MIT
// The one way the library calls a backend's operation. Every call site
// (open, list, stat, locator, read and the conformance suite's direct calls)
// goes through tarnu__call, which
//  - points tarnu_cancel_requested at the call's cancel flag,
//  - enters the re-entrancy guard, so that the backend's calls back into the
//    library are told from a host's, and forgets any earlier message,
//  - runs the operation, leaves the guard and restores the cancel watch,
//  - reads the result by the common rule: a code outside the taxonomy is
//    TARNU_TRANSPORT, and a failure without a message given during this call
//    gets the generic "<word> '<subject>': <name>".
#pragma once

#include "tarnu.h"

struct tarnu_call {
  // The operation's name in messages ("open", "list", ...). NULL: the result
  // is returned as the backend gave it and the slot is left alone, for a
  // caller that judges the code itself (the conformance suite).
  const char *word;
  // What the generic message names: the backend id for open, else the path.
  const char *subject;
  // What tarnu_cancel_requested reads during the call; NULL: only a cancel
  // raised after the call began.
  volatile int *cancel;
};

void tarnu__call_begin(const tarnu_call &c);
int tarnu__call_end(const tarnu_call &c, int r);

// Runs op() (the backend call, returning its int result) inside the bracket.
template <class Op>
int tarnu__call(const tarnu_call &c, Op op) {
  tarnu__call_begin(c);
  return tarnu__call_end(c, op());
}
