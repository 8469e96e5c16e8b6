// SPDX-License-Identifier: MIT
// The read rule against a table of answers: what was asked, what the
// server said, and the verdict it must get. The one thing a read must
// never do is deliver bytes of the wrong place, or past the range asked or
// the known size, as a success.
#include <gtest/gtest.h>

#include <string>

#include "read_rule.h"
#include "tarnu.h"

namespace {

constexpr uint64_t k_max = UINT64_MAX;

struct read_case {
  const char *what;
  bk_read_ask ask;
  bk_read_answer answer;
  bk_read_kind kind;
  uint64_t take, skip;
  int code;
  const char *why; // a part of the message, or ""
};

const read_case k_cases[] = {
    // A range answered as asked, whole, short and past the asked end.
    {"206 exact", {100, 50, 1000}, {206, true, 100, 149, 1000, 50, false}, BK_READ_EXACT, 50, 0, 0, ""},
    {"206 past the asked end is cut", {100, 50, 1000}, {206, true, 100, 999, 1000, 900, false}, BK_READ_EXACT, 50, 0, 0, ""},
    {"206 short before the known end", {100, 50, 1000}, {206, true, 100, 119, 1000, 20, false}, BK_READ_AGAIN, 20, 0, 0, ""},
    {"206 empty before the known end", {100, 50, 1000}, {206, true, 100, 149, 1000, 0, false}, BK_READ_AGAIN, 0, 0, 0, ""},
    {"206 whose body runs short of its range", {100, 50, 1000}, {206, true, 100, 149, 1000, 7, false}, BK_READ_AGAIN, 7, 0, 0, ""},
    {"206 cut to the known size", {990, 50, 1000}, {206, true, 990, 999, 1000, 10, false}, BK_READ_EXACT, 10, 0, 0, ""},
    {"206 bytes past the known size never delivered", {990, 50, 1000}, {206, true, 990, 1039, 2000, 50, false}, BK_READ_EXACT, 10, 0, 0, ""},
    {"206 short, size unknown, total says the end", {100, 50, -1}, {206, true, 100, 119, 120, 20, false}, BK_READ_EXACT, 20, 0, 0, ""},
    {"206 short, size from the total", {100, 50, -1}, {206, true, 100, 119, 1000, 20, false}, BK_READ_AGAIN, 20, 0, 0, ""},
    {"206 short, total unknown", {100, 50, -1}, {206, true, 100, 119, -1, 20, false}, BK_READ_EXACT, 20, 0, 0, ""},
    // A range from another place is never taken as the bytes asked.
    {"206 from byte 0 for a range at 100000", {100000, 65536, 300000}, {206, true, 0, 65535, 300000, 65536, false},
     BK_READ_FAIL, 0, 0, TARNU_TRANSPORT, "asked bytes 100000-165535, got a range starting at 0"},
    {"206 starting later", {100, 50, 1000}, {206, true, 101, 150, 1000, 50, false}, BK_READ_FAIL, 0, 0, TARNU_TRANSPORT,
     "got a range starting at 101"},
    {"206 without a Content-Range", {100, 50, 1000}, {206, false, 0, 0, -1, 50, false}, BK_READ_FAIL, 0, 0,
     TARNU_TRANSPORT, "without a Content-Range"},
    {"206 ending before it starts", {100, 50, 1000}, {206, true, 100, 99, 1000, 0, false}, BK_READ_FAIL, 0, 0,
     TARNU_TRANSPORT, "got the range 100-99"},
    {"206 past its own total", {100, 50, 1000}, {206, true, 100, 149, 120, 50, false}, BK_READ_FAIL, 0, 0,
     TARNU_TRANSPORT, "of 120 bytes"},
    // A server that ignores ranges: the whole file, read past the offset.
    {"200 at 0", {0, 50, 1000}, {200, false, 0, 0, -1, 50, false}, BK_READ_EXACT, 50, 0, 0, ""},
    {"200 at an offset (head)", {300, 50, 1000}, {200, false, 0, 0, -1, 0, false}, BK_READ_WHOLE, 50, 300, 0, ""},
    {"200 short before the known end", {300, 50, 1000}, {200, false, 0, 0, -1, 10, false}, BK_READ_AGAIN, 10, 0, 0, ""},
    {"200 ending early, size unknown", {300, 50, -1}, {200, false, 0, 0, -1, 10, false}, BK_READ_EXACT, 10, 0, 0, ""},
    {"200 empty, size unknown", {300, 50, -1}, {200, false, 0, 0, -1, 0, false}, BK_READ_END, 0, 0, 0, ""},
    // The end of the file.
    {"416 at the known end", {1000, 50, 1000}, {416, false, 0, 0, -1, 0, false}, BK_READ_END, 0, 0, 0, ""},
    {"416, size unknown", {5000, 50, -1}, {416, false, 0, 0, -1, 0, false}, BK_READ_END, 0, 0, 0, ""},
    {"416 inside the file", {10, 50, 1000}, {416, false, 0, 0, -1, 0, false}, BK_READ_FAIL, 0, 0, TARNU_TRANSPORT,
     "got HTTP 416 for a file of 1000 bytes"},
    {"past the known end, whatever came", {1000, 50, 1000}, {206, true, 1000, 1049, 2000, 50, false}, BK_READ_END, 0, 0, 0, ""},
    {"at 2^64-1", {k_max, 50, 1000}, {206, true, k_max, k_max, -1, 0, false}, BK_READ_END, 0, 0, 0, ""},
    {"at 2^64-1, size unknown", {k_max, 50, -1}, {416, false, 0, 0, -1, 0, false}, BK_READ_END, 0, 0, 0,
     "" /* asked bytes 18446744073709551615-18446744073709551615 */},
    // Other statuses.
    {"404", {0, 50, 1000}, {404, false, 0, 0, -1, 0, false}, BK_READ_FAIL, 0, 0, TARNU_NOT_FOUND, "got HTTP 404"},
    {"403", {0, 50, 1000}, {403, false, 0, 0, -1, 0, false}, BK_READ_FAIL, 0, 0, TARNU_ACCESS, "got HTTP 403"},
    {"500", {0, 50, 1000}, {500, false, 0, 0, -1, 0, false}, BK_READ_FAIL, 0, 0, TARNU_TRANSPORT, "got HTTP 500"},
    // A protocol without statuses: its answers start at the offset.
    {"no status, exact", {100, 50, 1000}, {0, false, 0, 0, -1, 50, false}, BK_READ_EXACT, 50, 0, 0, ""},
    {"no status, short", {100, 50, 1000}, {0, false, 0, 0, -1, 30, false}, BK_READ_AGAIN, 30, 0, 0, ""},
    {"no status, more than asked is cut", {100, 50, 1000}, {0, false, 0, 0, -1, 80, false}, BK_READ_EXACT, 50, 0, 0, ""},
    {"no status, its own end of file", {100, 50, 1000}, {0, false, 0, 0, -1, 30, true}, BK_READ_EXACT, 30, 0, 0, ""},
    {"no status, empty at its end of file", {100, 50, -1}, {0, false, 0, 0, -1, 0, true}, BK_READ_END, 0, 0, 0, ""},
};

TEST(ReadRule, EveryAnswerGetsItsVerdict) {
  for (const read_case &c : k_cases) {
    SCOPED_TRACE(c.what);
    // The whole answer; for a whole-file head, the head alone.
    const bk_read_verdict v = c.kind == BK_READ_WHOLE ? bk_read_head(&c.ask, &c.answer) : bk_read_judge(&c.ask, &c.answer);
    EXPECT_EQ(v.kind, c.kind);
    EXPECT_EQ(v.take, c.take);
    EXPECT_EQ(v.skip, c.skip);
    if (c.kind == BK_READ_FAIL) {
      EXPECT_EQ(v.code, c.code);
      EXPECT_NE(std::string(v.why).find(c.why), std::string::npos) << v.why;
    }
  }
}

// The head bounds what a body may give before a byte of it is taken: never
// past the range asked, the known size or the range the server names.
TEST(ReadRule, TheHeadBoundsTheBody) {
  const bk_read_ask ask = {100, 50, 1000};
  struct {
    bk_read_answer a;
    bk_read_kind kind;
    uint64_t take;
  } const heads[] = {
      {{206, true, 100, 149, 1000, 0, false}, BK_READ_EXACT, 50},
      {{206, true, 100, 109, 1000, 0, false}, BK_READ_EXACT, 10},
      {{206, true, 100, 999, 1000, 0, false}, BK_READ_EXACT, 50},
      {{206, true, 0, 999, 1000, 0, false}, BK_READ_FAIL, 0},
      {{200, false, 0, 0, -1, 0, false}, BK_READ_WHOLE, 50},
  };
  for (const auto &h : heads) {
    const bk_read_verdict v = bk_read_head(&ask, &h.a);
    EXPECT_EQ(v.kind, h.kind);
    EXPECT_EQ(v.take, h.take);
  }
  const bk_read_ask end = {990, 50, 1000};
  const bk_read_answer whole = {200, false, 0, 0, -1, 0, false};
  EXPECT_EQ(bk_read_head(&end, &whole).take, 10u);
  EXPECT_EQ(bk_read_wanted(&end), 10u);
  const bk_read_ask past = {k_max, k_max, 1000};
  EXPECT_EQ(bk_read_wanted(&past), 0u);
  const bk_read_ask unknown = {k_max, 50, -1};
  const bk_read_answer fail = {500, false, 0, 0, -1, 0, false};
  EXPECT_NE(std::string(bk_read_head(&unknown, &fail).why).find("asked bytes 18446744073709551615-18446744073709551615"),
            std::string::npos);
}

} // namespace
