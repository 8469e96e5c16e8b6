// Status names, the last-error slot and the mapping of backend results.
#include "errors.h"

#include <limits.h>
#include <stdarg.h>
#include <stdio.h>

#include "tarnu.h"

namespace {

char s_err[TARNU_ERR_SIZE];
int s_err_code;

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

extern "C" {

const char *tarnu_last_error(void) { return s_err; }

int tarnu_last_code(void) { return s_err_code; }

const char *tarnu_strerror(int code) {
  if (code == INT_MIN) return "unknown";
  int a = code < 0 ? -code : code;
  return a < k_code_count ? k_names[a] : "unknown";
}

const char *tarnu_version(void) { return "1.0.0"; }

}  // extern "C"
