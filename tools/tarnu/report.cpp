// SPDX-License-Identifier: MIT
#include "report.h"

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>

#include <string>

#include "show.h"
#include "tarnu.h"

namespace {

int s_output_errno = 0;

// One line: what the message says with control bytes and invalid UTF-8
// escaped as the table escapes names, since paths and backend texts in it
// come from outside.
void say(const char *fmt, va_list ap) {
  va_list copy;
  va_copy(copy, ap);
  const int n = vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) vsnprintf(&text[0], text.size() + 1, fmt, ap);
  fputs("tarnu: ", stderr);
  fputs(printable(text.c_str()).c_str(), stderr);
  fputc('\n', stderr);
}

} // namespace

int usage_error(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  say(fmt, ap);
  va_end(ap);
  return EXIT_USAGE;
}

int failure(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  say(fmt, ap);
  va_end(ap);
  return EXIT_FAILED;
}

int library_failure(int code) {
  const char *text = tarnu_last_error();
  if (text[0]) return failure("%s (%s)", text, tarnu_strerror(code));
  return failure("%s", tarnu_strerror(code));
}

int flush_stdout() {
  // A write inside printf or puts that failed left its errno; nothing since
  // has had a reason to change it.
  const int before = errno;
  errno = 0;
  int e = 0;
  if (fflush(stdout) != 0) e = errno ? errno : EIO;
  else if (ferror(stdout)) e = before ? before : EIO;
  if (e && !s_output_errno) s_output_errno = e;
  return e;
}

int output_errno() { return s_output_errno; }
