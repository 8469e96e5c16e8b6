// SPDX-License-Identifier: MIT
// The last-error slot and the mapping of backend results onto the taxonomy.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define TARNU_ERR_SIZE 1024

// Formats the message into the slot, stores code and returns it unchanged;
// any int, 0 included, is stored. The slot always holds valid UTF-8: bytes of
// a quoted text that form no well-formed character are written as \xHH, and
// a message longer than 1023 bytes is cut at a character boundary. A message
// that is valid UTF-8 and fits is stored byte for byte.
int tarnu__fail(int code, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void tarnu__clear_error(void);
// For the calls that clear the slot when they succeed and call a backend on
// the way (open, get, locator, read): tarnu__notice_forget at the start, and
// tarnu__clear_error_on_success at the end, which clears the slot unless it
// holds a notice the backend gave (tarnu_backend_notice) since the start
// that nothing has overwritten. The slot is not cleared before the backend
// is called, because the host may pass the slot's own text as the path.
void tarnu__notice_forget(void);
void tarnu__clear_error_on_success(void);

// Reads the result r of a backend's operation by the common rule. Out of
// taxonomy (unsigned >= 11): reports 5 with the out-of-taxonomy message
// naming word, and returns 5. 1..10: keeps the slot when the backend gave
// its own message with code r during this call (tarnu__message_given), else
// reports r with "<word> '<subject>': <name>"; returns r. 0: returns 0.
int tarnu__backend_result(int r, const char *word, const char *subject);

// The re-entrancy guard around every call of a backend's operation (see
// call.h, which brackets them), so that tarnu_backend_error can tell a
// backend's own call from a host's. Entering also forgets whether a message
// was given: tarnu__message_given is true only when the slot was written
// since the last enter (by tarnu_backend_error, or by the library's own code
// on the backend's behalf).
void tarnu__op_enter(void);
void tarnu__op_leave(void);
int tarnu__in_op(void);
bool tarnu__message_given(void);

// Copies src into dst (size bytes, NUL included) as valid UTF-8: control
// bytes and bytes of no well-formed character become \xHH; the copy ends
// before the first character or escape that would not fit whole.
void tarnu__escape_into(char *dst, size_t size, const char *src);
// The same copy as the slot's (control bytes kept as they are): bytes of no
// well-formed character become \xHH, and when src was itself cut short
// (src_cut) a character it ends inside is dropped.
void tarnu__utf8_copy(char *dst, size_t size, const char *src, bool src_cut);

// While a backend's operation runs: puts TARNU_INVALID_ARG "called from
// inside a backend operation" into the slot and returns true. Every exported
// function that changes the library's state begins with it, so that a
// backend calling back into the library changes nothing.
bool tarnu__refused_in_op(void);
