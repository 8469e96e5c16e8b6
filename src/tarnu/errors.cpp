// Status names, the last-error slot and the mapping of backend results.
#include "errors.h"

#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "item.h"
#include "tarnu.h"

namespace {

char s_err[TARNU_ERR_SIZE];
int s_err_code;
int s_op_depth;  // backend operations under way (open, list, stat, locator)

constexpr const char *k_names[] = {
    "ok",         "no_backend",  "not_open",  "not_found",  "access",      "transport",
    "unsupported", "cancelled",  "bad_config", "invalid_arg", "oom",
};
constexpr int k_code_count = static_cast<int>(sizeof k_names / sizeof k_names[0]);

}  // namespace

int tarnu__fail(int code, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(s_err, sizeof s_err, fmt, ap);
  va_end(ap);
  if (n < 0) s_err[0] = '\0';
  s_err_code = code;
  return code;
}

void tarnu__clear_error(void) {
  s_err[0] = '\0';
  s_err_code = 0;
}

int tarnu__backend_result(int r, const char *word, const char *subject) {
  if (static_cast<unsigned>(r) >= static_cast<unsigned>(k_code_count)) {
    tarnu__fail(TARNU_TRANSPORT, "backend %s returned out-of-taxonomy code %d", word, r);
    return TARNU_TRANSPORT;
  }
  if (r != 0 && s_err_code != r)
    tarnu__fail(r, "%s '%s': %s", word, subject, k_names[r]);
  return r;
}

void tarnu__op_enter(void) { ++s_op_depth; }

void tarnu__op_leave(void) { --s_op_depth; }

int tarnu__in_op(void) { return s_op_depth > 0; }

void tarnu__escape_into(char *dst, size_t size, const char *src) {
  static const char hex[] = "0123456789ABCDEF";
  size_t w = 0;
  for (const char *p = src; *p;) {
    const unsigned char b = static_cast<unsigned char>(*p);
    int n = tarnu__utf8_char_len(p);
    const bool escape = n < 0 || b < 0x20 || b == 0x7F;
    const size_t need = escape ? 4 : static_cast<size_t>(n);
    if (w + need >= size) break;  // whole characters or escapes only
    if (escape) {
      dst[w++] = '\\';
      dst[w++] = 'x';
      dst[w++] = hex[b >> 4];
      dst[w++] = hex[b & 15];
      n = 1;
    } else {
      memcpy(dst + w, p, need);
      w += need;
    }
    p += n;
  }
  dst[w] = '\0';
}

extern "C" {

int tarnu_backend_error(int code, const char *message) {
  if (!tarnu__in_op() || code < 1 || code > 10 || !message) return TARNU_INVALID_ARG;
  tarnu__escape_into(s_err, sizeof s_err, message);
  s_err_code = code;
  return code;
}

const char *tarnu_last_error(void) { return s_err; }

int tarnu_last_code(void) { return s_err_code; }

const char *tarnu_strerror(int code) {
  if (code == INT_MIN) return "unknown";
  int a = code < 0 ? -code : code;
  return a < k_code_count ? k_names[a] : "unknown";
}

const char *tarnu_version(void) { return "1.0.0"; }

}  // extern "C"
