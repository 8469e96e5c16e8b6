// SPDX-License-Identifier: MIT
// The one rule by which a backend's read judges a server's answer to a
// ranged request, so that no backend ever hands wrong bytes to the host as
// a success. From what was asked (offset, length, the file's size when
// known) and what came (status, Content-Range, bytes got) it says whether
// the answer is the bytes asked, a short answer to ask again from where it
// ended, the end of the file, a server that ignores ranges (the whole file
// from byte 0), or a failure, with a message naming what the server did.
#pragma once

#include <stddef.h>
#include <stdint.h>

// What a read asked for. size is the file's size, or -1 when unknown.
struct bk_read_ask {
  uint64_t offset, len;
  int64_t size;
};

// What the server answered. status is the HTTP status, or 0 for a protocol
// that has none (its answers always start at the offset asked). A
// Content-Range, when has_range: first and last byte, total (-1: "*").
// eof: the protocol itself said the file ends after these bytes (0
// bytes at an offset).
struct bk_read_answer {
  long status;
  bool has_range;
  uint64_t first, last;
  int64_t total;
  uint64_t got;
  bool eof;
};

enum bk_read_kind {
  BK_READ_EXACT, // deliver `take` bytes; the read is complete (take may be short only at the file's known end)
  BK_READ_AGAIN, // deliver `take` bytes (maybe 0), then ask again from offset + take: the answer was short
  BK_READ_END,   // the file ends at or before the offset: 0 bytes, a success
  BK_READ_WHOLE, // the server ignores ranges: the body is the file from byte 0; drop `skip` bytes, then take
  BK_READ_FAIL,  // not the bytes asked: fail with `code` and the message in why
};

struct bk_read_verdict {
  bk_read_kind kind;
  uint64_t skip; // BK_READ_WHOLE: the body's bytes before the offset
  uint64_t take; // the most bytes of the body that may be delivered (never past the range asked or the known size)
  int code;      // BK_READ_FAIL: TARNU_TRANSPORT, or TARNU_NOT_FOUND / TARNU_ACCESS for 404 / 401 and 403
  char why[160]; // BK_READ_FAIL: what the server did, e.g. "asked bytes 100000-165535, got a range starting at 0"
};

// The bytes a read may deliver at most: len, cut to the known size.
uint64_t bk_read_wanted(const bk_read_ask *ask);

// Judges the head of an answer (its status and Content-Range; got and eof
// are not looked at) before any byte of its body is taken: where the body
// starts and how much of it may be delivered. BK_READ_EXACT here means the
// body starts at the offset and at most take bytes of it are the bytes
// asked.
bk_read_verdict bk_read_head(const bk_read_ask *ask, const bk_read_answer *a);

// Judges a whole answer, got included (got counts the body's bytes from the
// offset on, the skipped ones of a whole-file answer not included, and at
// most take of them): EXACT when they are all the bytes asked (or all
// before the known end), AGAIN when fewer came before a known end, END
// when nothing is left at the offset, FAIL when the head already failed.
// A short answer of unknown size that the server or the protocol marks as
// the end (a Content-Range whose last byte is the total's last, eof, a
// whole-file body) is EXACT; one with no such mark is EXACT too (the host
// sees the short count), unless it is empty: then END.
bk_read_verdict bk_read_judge(const bk_read_ask *ask, const bk_read_answer *a);
