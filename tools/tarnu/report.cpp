#include "report.h"

#include <stdarg.h>
#include <stdio.h>

#include "tarnu.h"

namespace {

void say(const char *fmt, va_list ap) {
  fputs("tarnu: ", stderr);
  vfprintf(stderr, fmt, ap);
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
