// SPDX-License-Identifier: MIT
// A backend's failure: one status code and one message naming the backend,
// the operation and the path, handed to the library with tarnu_backend_error
// so that the host reads it. Never pass a secret.
#pragma once

#include "tarnu.h"

// Formats the message and hands it to the library with code (1..10);
// returns code. Outside a backend operation the library ignores the
// message, and code is still returned.
int bk_fail(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// The status an errno value stands for when a path was read: missing →
// TARNU_NOT_FOUND, refused → TARNU_ACCESS, memory → TARNU_OOM, anything
// else → TARNU_TRANSPORT.
int bk_status_of_errno(int e);

// True when the request's cancel flag is raised. The host may raise it from
// another thread, so it is read atomically.
inline bool bk_cancelled(const volatile int *flag) {
  return flag && __atomic_load_n(const_cast<const int *>(flag), __ATOMIC_SEQ_CST) != 0;
}
