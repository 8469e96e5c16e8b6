// SPDX-License-Identifier: MIT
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
int s_op_depth;  // backend operations under way (open, list, stat, locator, read)
bool s_given;    // tarnu_backend_error ran since the last tarnu__op_enter
bool s_notice;   // the slot holds a backend's notice given during the host's call

// Every status code with its name, in code order: the one table that
// tarnu_strerror, the out-of-taxonomy rule and tarnu_backend_error read.
struct status_name {
  int code;
  const char *name;
};
constexpr status_name k_status[] = {
    {TARNU_OK, "ok"},
    {TARNU_NO_BACKEND, "no_backend"},
    {TARNU_NOT_OPEN, "not_open"},
    {TARNU_NOT_FOUND, "not_found"},
    {TARNU_ACCESS, "access"},
    {TARNU_TRANSPORT, "transport"},
    {TARNU_UNSUPPORTED, "unsupported"},
    {TARNU_CANCELLED, "cancelled"},
    {TARNU_BAD_CONFIG, "bad_config"},
    {TARNU_INVALID_ARG, "invalid_arg"},
    {TARNU_OOM, "oom"},
};
constexpr int k_code_count = static_cast<int>(sizeof k_status / sizeof k_status[0]);

constexpr bool in_code_order(int i) {
  return i == k_code_count || (k_status[i].code == i && in_code_order(i + 1));
}
static_assert(in_code_order(0), "the status table lists every code once, in order");
static_assert(k_code_count == TARNU_OOM + 1, "the status table ends with the last code");

// A failure code a backend may return: 1 up to the last.
bool failure_code(int code) { return code >= 1 && code < k_code_count; }

// True when the bytes at s, all that is left of a text cut short, are the
// beginning of a well-formed character: completed with continuation bytes
// from each of the ranges a second byte may need, one of them is whole.
bool cut_character(const char *s) {
  const size_t left = strlen(s);
  if (left == 0 || left > 3) return false;
  static const char fills[] = {'\x80', '\x90', '\xA0', '\xBF'};
  for (char fill : fills) {
    char whole[5] = {fill, fill, fill, fill, '\0'};
    memcpy(whole, s, left);
    const int n = tarnu__utf8_char_len(whole);
    if (n > static_cast<int>(left)) return true;
  }
  return false;
}

// Copies src into dst (size bytes, NUL included) as valid UTF-8: bytes of no
// well-formed character, and with controls also control bytes, become \xHH.
// The copy ends before the first character or escape that would not fit
// whole; when src itself was cut short (src_cut), a character it ends inside
// is dropped rather than escaped.
void escape(char *dst, size_t size, const char *src, bool controls, bool src_cut) {
  static const char hex[] = "0123456789ABCDEF";
  size_t w = 0;
  for (const char *p = src; *p;) {
    const unsigned char b = static_cast<unsigned char>(*p);
    int n = tarnu__utf8_char_len(p);
    if (n < 0 && src_cut && cut_character(p)) break;
    const bool esc = n < 0 || (controls && (b < 0x20 || b == 0x7F));
    const size_t need = esc ? 4 : static_cast<size_t>(n);
    if (w + need >= size) break;  // whole characters or escapes only
    if (esc) {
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

}  // namespace

int tarnu__fail(int code, const char *fmt, ...) {
  // Formatted into a buffer of the slot's size first: the copy into the slot
  // can only grow (an escape is four bytes for one), so no byte past it could
  // reach the slot anyway.
  char text[TARNU_ERR_SIZE];
  va_list ap;
  va_start(ap, fmt);
  const int n = vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (n < 0) text[0] = '\0';
  escape(s_err, sizeof s_err, text, false, n >= static_cast<int>(sizeof text));
  s_err_code = code;
  s_notice = false;
  // Written during a backend's operation: by the library on the backend's
  // behalf (the fake's own messages, a refused call back into the library),
  // so the message is this call's own.
  if (s_op_depth > 0) s_given = true;
  return code;
}

void tarnu__clear_error(void) {
  s_err[0] = '\0';
  s_err_code = 0;
  s_notice = false;
}

void tarnu__notice_forget(void) { s_notice = false; }

void tarnu__clear_error_on_success(void) {
  if (!s_notice) tarnu__clear_error();
}

int tarnu__backend_result(int r, const char *word, const char *subject) {
  if (static_cast<unsigned>(r) >= static_cast<unsigned>(k_code_count)) {
    tarnu__fail(TARNU_TRANSPORT, "backend %s returned out-of-taxonomy code %d", word, r);
    return TARNU_TRANSPORT;
  }
  if (r != 0 && !(s_given && s_err_code == r))
    tarnu__fail(r, "%s '%s': %s", word, subject, k_status[r].name);
  return r;
}

void tarnu__op_enter(void) {
  ++s_op_depth;
  s_given = false;
}

void tarnu__op_leave(void) { --s_op_depth; }

int tarnu__in_op(void) { return s_op_depth > 0; }

bool tarnu__message_given(void) { return s_given; }

void tarnu__escape_into(char *dst, size_t size, const char *src) {
  escape(dst, size, src, true, false);
}

void tarnu__utf8_copy(char *dst, size_t size, const char *src, bool src_cut) {
  escape(dst, size, src, false, src_cut);
}

bool tarnu__refused_in_op(void) {
  if (!tarnu__in_op()) return false;
  tarnu__fail(TARNU_INVALID_ARG, "called from inside a backend operation");
  return true;
}

extern "C" {

int tarnu_backend_error(int code, const char *message) {
  if (!tarnu__in_op() || !failure_code(code) || !message) return TARNU_INVALID_ARG;
  tarnu__escape_into(s_err, sizeof s_err, message);
  s_err_code = code;
  s_given = true;
  s_notice = false;
  return code;
}

int tarnu_backend_notice(const char *message) {
  if (!tarnu__in_op() || !message) return TARNU_INVALID_ARG;
  // Code 0 never matches a failure's code, so a call that goes on to fail
  // gets its own message; one that succeeds leaves the notice standing.
  tarnu__escape_into(s_err, sizeof s_err, message);
  s_err_code = 0;
  s_notice = true;
  return TARNU_OK;
}

const char *tarnu_last_error(void) { return s_err; }

int tarnu_last_code(void) { return s_err_code; }

const char *tarnu_strerror(int code) {
  if (code == INT_MIN) return "unknown";
  int a = code < 0 ? -code : code;
  return a < k_code_count ? k_status[a].name : "unknown";
}

const char *tarnu_version(void) { return TARNU_VERSION_STRING; }

}  // extern "C"
