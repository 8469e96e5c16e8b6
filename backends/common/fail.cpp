// SPDX-License-Identifier: MIT
#include "fail.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>

int bk_fail(int code, const char *fmt, ...) {
  char msg[1024];
  va_list ap;
  va_start(ap, fmt);
  // A longer message is cut to 1023 bytes and its NUL.
  const int n = vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  // After a formatting error the buffer's content is not to be relied on, so the code goes out
  // with an empty message.
  if (n < 0) msg[0] = '\0';
  tarnu_backend_error(code, msg);
  return code;
}

int bk_status_of_errno(int e) {
  switch (e) {
  case ENOENT:
  case ENOTDIR:
  case ENAMETOOLONG:
    return TARNU_NOT_FOUND;
  case EACCES:
  case EPERM:
    return TARNU_ACCESS;
  case ENOMEM:
    return TARNU_OOM;
  default:
    return TARNU_TRANSPORT;
  }
}
