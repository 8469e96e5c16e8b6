// SPDX-License-Identifier: MIT
/* Record layouts of the public header, checked at compile time in C and C++. */
#include <stddef.h>

#include "tarnu.h"

#if defined(__cplusplus)
// C++ has static_assert as a keyword, while _Static_assert belongs to C, so each language needs
// its own spelling behind one macro.
#define TARNU_ASSERT(cond, msg) static_assert(cond, msg)
#else
// In C11 static_assert is only a macro from <assert.h>, which is not included here; the underscore
// keyword needs no header.
#define TARNU_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

// The total catches what the offsets cannot, such as a member added after the last one: locator at
// 64 plus an 8-byte pointer gives 72.
TARNU_ASSERT(sizeof(tarnu_item) == 72, "tarnu_item is 72 bytes");
TARNU_ASSERT(offsetof(tarnu_item, struct_size) == 0, "item.struct_size");
TARNU_ASSERT(offsetof(tarnu_item, fields) == 4, "item.fields");
TARNU_ASSERT(offsetof(tarnu_item, name) == 8, "item.name");
TARNU_ASSERT(offsetof(tarnu_item, path) == 16, "item.path");
// is_folder and year share one 8-byte step, 24 to 28 to 32, so size starts aligned with no gap
// before it.
TARNU_ASSERT(offsetof(tarnu_item, is_folder) == 24, "item.is_folder");
TARNU_ASSERT(offsetof(tarnu_item, year) == 28, "item.year");
TARNU_ASSERT(offsetof(tarnu_item, size) == 32, "item.size");
TARNU_ASSERT(offsetof(tarnu_item, mtime_ms) == 40, "item.mtime_ms");
TARNU_ASSERT(offsetof(tarnu_item, title) == 48, "item.title");
TARNU_ASSERT(offsetof(tarnu_item, id) == 56, "item.id");
TARNU_ASSERT(offsetof(tarnu_item, locator) == 64, "item.locator");

TARNU_ASSERT(sizeof(tarnu_backend) == 80, "tarnu_backend is 80 bytes (version 2)");
TARNU_ASSERT(offsetof(tarnu_backend, id) == 8, "backend.id");
TARNU_ASSERT(offsetof(tarnu_backend, caps) == 16, "backend.caps");
TARNU_ASSERT(offsetof(tarnu_backend, ctx) == 24, "backend.ctx");
TARNU_ASSERT(offsetof(tarnu_backend, open) == 32, "backend.open");
TARNU_ASSERT(offsetof(tarnu_backend, list) == 40, "backend.list");
TARNU_ASSERT(offsetof(tarnu_backend, stat) == 48, "backend.stat");
TARNU_ASSERT(offsetof(tarnu_backend, locator) == 56, "backend.locator");
TARNU_ASSERT(offsetof(tarnu_backend, close) == 64, "backend.close");
// The read slot starts at 72, exactly where a version 1 descriptor ends. Moving it, or putting a
// slot before it, would shift what older descriptors already hold; a new slot can only go at the
// end.
TARNU_ASSERT(offsetof(tarnu_backend, read) == 72, "backend.read");
TARNU_ASSERT(TARNU_BACKEND_V1_SIZE == 72 && TARNU_BACKEND_V2_SIZE == 80, "descriptor sizes");

TARNU_ASSERT(sizeof(tarnu_list_request) == 64, "tarnu_list_request is 64 bytes");
TARNU_ASSERT(offsetof(tarnu_list_request, cursor) == 8, "request.cursor");
TARNU_ASSERT(offsetof(tarnu_list_request, items) == 16, "request.items");
TARNU_ASSERT(offsetof(tarnu_list_request, cap) == 24, "request.cap");
// fake_list writes count, more and next_cursor back into the caller's record, so both sides must
// agree on these offsets as well as on the inputs.
TARNU_ASSERT(offsetof(tarnu_list_request, count) == 32, "request.count");
TARNU_ASSERT(offsetof(tarnu_list_request, more) == 40, "request.more");
TARNU_ASSERT(offsetof(tarnu_list_request, next_cursor) == 48, "request.next_cursor");
TARNU_ASSERT(offsetof(tarnu_list_request, cancel) == 56, "request.cancel");

/* The short names are the prefixed ones. */
TARNU_ASSERT(F_SIZE == TARNU_F_SIZE && F_MTIME == TARNU_F_MTIME && F_TITLE == TARNU_F_TITLE &&
                 F_YEAR == TARNU_F_YEAR && F_ID == TARNU_F_ID && F_LOCATOR == TARNU_F_LOCATOR,
             "field bit aliases");
TARNU_ASSERT(CAP_RESERVED_01 == TARNU_CAP_RESERVED_01 && CAP_STAT == TARNU_CAP_STAT &&
                 CAP_KNOWN_META == TARNU_CAP_KNOWN_META && CAP_STABLE_ID == TARNU_CAP_STABLE_ID &&
                 CAP_RESERVED_10 == TARNU_CAP_RESERVED_10,
             "capability aliases");
// These numbers index the fake's fault and call tables, so an alias with another value would steer
// or count the wrong operation.
TARNU_ASSERT(FAKE_OP_OPEN == TARNU_FAKE_OP_OPEN && FAKE_OP_LIST == TARNU_FAKE_OP_LIST &&
                 FAKE_OP_LIST_NEXT == TARNU_FAKE_OP_LIST_NEXT && FAKE_OP_STAT == TARNU_FAKE_OP_STAT &&
                 FAKE_OP_LOCATOR == TARNU_FAKE_OP_LOCATOR &&
                 FAKE_OP_CANCEL_AFTER == TARNU_FAKE_OP_CANCEL_AFTER,
             "fake op aliases");

TARNU_ASSERT(sizeof(tarnu_read_request) == 56, "tarnu_read_request is 56 bytes");
TARNU_ASSERT(offsetof(tarnu_read_request, path) == 8, "read.path");
TARNU_ASSERT(offsetof(tarnu_read_request, offset) == 16, "read.offset");
TARNU_ASSERT(offsetof(tarnu_read_request, buf) == 24, "read.buf");
TARNU_ASSERT(offsetof(tarnu_read_request, len) == 32, "read.len");
// fake_read stores its result here, between the caller's len and cancel; a shifted offset would
// overwrite one of them.
TARNU_ASSERT(offsetof(tarnu_read_request, got) == 40, "read.got");
TARNU_ASSERT(offsetof(tarnu_read_request, cancel) == 48, "read.cancel");
// 0x20 is also the value of TARNU_F_LOCATOR. Capability and field bits are separate sets, and the
// compiler will not notice when one is tested against the other's mask.
TARNU_ASSERT(CAP_READ == TARNU_CAP_READ && TARNU_CAP_READ == 0x20u, "read capability");
