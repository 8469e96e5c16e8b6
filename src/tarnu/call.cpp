// SPDX-License-Identifier: MIT
// The bracket around every call of a backend's operation.
#include "call.h"

#include "errors.h"
#include "open.h"

void tarnu__call_begin(const tarnu_call &c) {
  tarnu__cancel_watch(c.cancel);
  tarnu__op_enter();
}

int tarnu__call_end(const tarnu_call &c, int r) {
  tarnu__op_leave();
  tarnu__cancel_watch_end();
  return c.word ? tarnu__backend_result(r, c.word, c.subject) : r;
}
