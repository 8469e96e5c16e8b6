// SPDX-License-Identifier: MIT
// Registration checks, the registry's order and removal, open/close/cancel.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "errors.h"
#include "open.h"
#include "registry.h"
#include "tarnu.h"

namespace {

// A backend that records what the library asks of it and answers open with
// a scripted result.
struct recorder {
  int opens = 0, closes = 0;
  int open_result = 0;
  std::string last_config;
  bool close_calls_back = false;
  // Starts at a value that is neither -1 (none open) nor an index used here, so it also shows
  // whether the close callback ran at all.
  int open_index_seen_in_close = 99;
};

// The text is copied into a string, so tests can compare it after the call. It must not be null; a
// host's null configuration arrives here as "{}".
int rec_open(void *ctx, const char *config) {
  auto *r = static_cast<recorder *>(ctx);
  ++r->opens;
  r->last_config = config;
  return r->open_result;
}
// These tests look at whether the slots are filled, not at what a listing, stat or read returns,
// so plain success is enough.
int rec_list(void *, const char *, tarnu_list_request *) { return 0; }
int rec_stat(void *, const char *, tarnu_item *) { return 0; }
int rec_read(void *, tarnu_read_request *) { return 0; }
int rec_locator(void *, const char *, char *out, uint64_t) {
  out[0] = 'x';
  out[1] = 0;
  return 0;
}
void rec_close(void *ctx) {
  auto *r = static_cast<recorder *>(ctx);
  ++r->closes;
  // Asks the library for its open index while the close is still running, which shows whether the
  // state was cleared before the callback.
  if (r->close_calls_back) r->open_index_seen_in_close = tarnu__open_index();
}

// Builds a descriptor with every slot filled whatever caps says, so a test can spoil one member
// and know what caused the result. The id pointer is stored as given, so the text must live until
// registration.
tarnu_backend descriptor(const char *id, recorder *r, uint32_t caps = 0) {
  tarnu_backend b;
  memset(&b, 0, sizeof b);
  b.struct_size = sizeof b;
  b.id = id;
  b.caps = caps;
  b.ctx = r;
  b.open = rec_open;
  b.list = rec_list;
  b.stat = rec_stat;
  b.locator = rec_locator;
  b.close = rec_close;
  b.read = rec_read;
  return b;
}

// The registry is global, so it is emptied on both sides of a test. The reset in TearDown may
// still close an open backend, and its recorder is a fixture member so that it is alive then.
class Registry : public ::testing::Test {
 protected:
  void SetUp() override { tarnu_reset(); }
  void TearDown() override { tarnu_reset(); }
  recorder rec;
};

TEST_F(Registry, IdRule) {
  // The length limit is 32: one first character plus up to 31 more. The two long ids have 32 and
  // 33 characters, one on each side of it.
  const struct {
    const char *id;
    int ok;
  } cases[] = {
      {"a", 1}, {"7", 1}, {"a-", 1}, {"abcdefghijklmnopqrstuvwxyz012345", 1}, {"", 0},
      {"A", 0}, {"-a", 0}, {"a_b", 0}, {"a.b", 0}, {"abcdefghijklmnopqrstuvwxyz0123456", 0},
      // Just outside the two ranges: '`' and '{' around a..z, '/' and ':' around 0..9.
      {"a`", 0}, {"a{", 0}, {"a/", 0}, {"a:", 0}, {"z9", 1}, {"0a", 1},
      {nullptr, 0},
  };
  for (const auto &c : cases) {
    // Starting from an empty registry keeps a case from being affected by the ids accepted before
    // it.
    tarnu_reset();
    tarnu_backend b = descriptor(c.id, &rec);
    int rc = tarnu_register(&b);
    EXPECT_EQ(rc, c.ok ? 0 : TARNU_INVALID_ARG) << (c.id ? c.id : "(null)");
    if (!c.ok) {
      EXPECT_STREQ(tarnu_last_error(), "register: id must match [a-z0-9][a-z0-9-]{0,31}");
    }
  }
}

TEST_F(Registry, ChecksInOrderWithTheirMessages) {
  struct row {
    const char *message;
    int code;
    void (*edit)(tarnu_backend &);
  };
  // Rows with two faults fix the order of the checks. A missing locator wins over the unknown bit
  // 0x40, and a size of 72 wins over a missing read(). The known bits are 0x3f, so 0x42 is
  // reported as 0x40 and 0xffffffff as 0xffffffc0.
  const row rows[] = {
      {"register: struct_size 71 < v1 size 72", 9, [](tarnu_backend &b) { b.struct_size = 71; }},
      // the id check comes before the slot check
      {"register: id must match [a-z0-9][a-z0-9-]{0,31}", 9,
       [](tarnu_backend &b) { b.id = "X"; b.close = nullptr; }},
      {"register 'x': open/list/locator/close required", 9,
       [](tarnu_backend &b) { b.close = nullptr; }},
      {"register 'x': open/list/locator/close required", 9,
       [](tarnu_backend &b) { b.open = nullptr; }},
      {"register 'x': open/list/locator/close required", 9,
       [](tarnu_backend &b) { b.list = nullptr; }},
      {"register 'x': open/list/locator/close required", 9,
       [](tarnu_backend &b) { b.locator = nullptr; b.caps = 0x40; }},
      {"register 'x': unknown capability bits 0x40", 9, [](tarnu_backend &b) { b.caps = 0x42; }},
      {"register 'x': unknown capability bits 0xffffffc0", 9,
       [](tarnu_backend &b) { b.caps = 0xffffffff; }},
      {"register 'x': CAP_STAT without stat()", 9,
       [](tarnu_backend &b) { b.caps = CAP_STAT | CAP_READ; b.stat = nullptr; }},
      // the read slot exists only from the version-2 size on
      {"register 'x': CAP_READ with struct_size 79 < v2 size 80", 9,
       [](tarnu_backend &b) { b.caps = CAP_READ; b.struct_size = 79; }},
      {"register 'x': CAP_READ with struct_size 72 < v2 size 80", 9,
       [](tarnu_backend &b) { b.caps = CAP_READ; b.struct_size = 72; b.read = nullptr; }},
      {"register 'x': CAP_READ without read()", 9,
       [](tarnu_backend &b) { b.caps = CAP_READ; b.read = nullptr; }},
  };
  for (const auto &r : rows) {
    tarnu_backend b = descriptor("x", &rec);
    r.edit(b);
    EXPECT_EQ(tarnu_register(&b), r.code) << r.message;
    EXPECT_STREQ(tarnu_last_error(), r.message);
    // A refused descriptor must leave no entry behind, so the count stays 0 through all rows.
    EXPECT_EQ(tarnu_backend_count(), 0);
  }
  EXPECT_EQ(tarnu_register(nullptr), TARNU_INVALID_ARG);
  EXPECT_STREQ(tarnu_last_error(), "register: NULL backend");
}

TEST_F(Registry, CopiesTheKnownVersionsAndOwnsTheId) {
  // A descriptor followed by extra bytes, as from a host built against a longer struct.
  // Registration must accept the larger size but store only the 80 bytes it knows.
  struct {
    tarnu_backend b;
    char tail[28];
  } big;
  char id[] = "big";
  // 0x1f sets the five bits below CAP_READ (0x20), so the filled read slot has no capability to
  // back it.
  big.b = descriptor(id, &rec, 0x1f);
  big.b.struct_size = sizeof big;
  memset(big.tail, 0x5a, sizeof big.tail);
  tarnu__fail(3, "old");
  ASSERT_EQ(tarnu_register(&big.b), 0);
  EXPECT_EQ(tarnu_last_code(), 0);
  EXPECT_STREQ(tarnu_last_error(), "");
  // The host's buffer now says "pig", so finding "big" below proves that the entry has its own
  // copy.
  id[0] = 'p';  // the host's text need not outlive the call
  const tarnu_backend *e = tarnu__find("big");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->struct_size, 80u);
  EXPECT_NE(e->id, id);
  EXPECT_EQ(tarnu_backend_caps(0), 31);
  EXPECT_STREQ(tarnu_backend_id(0), "big");
  EXPECT_EQ(e->read, nullptr) << "dropped without CAP_READ";
}

// The read slot is taken from a descriptor of 80 bytes or more that claims
// CAP_READ; a smaller one's bytes past 72 are never read, whatever they hold.
TEST_F(Registry, ReadSlotOnlyFromAVersionTwoDescriptorWithCapRead) {
  const struct {
    const char *id;
    uint32_t size, caps;
    bool has_read;
  } rows[] = {
      {"v1", 72, 0x1f, false},  {"v1-tail", 79, 0x1f, false}, {"v2", 80, 0x3f, true},
      {"v2-big", 200, 0x20, true}, {"v2-nocap", 80, 0x1f, false},
  };
  // The tail makes the whole 208 bytes, so the declared size of 200 in the "v2-big" row stays
  // inside real memory.
  struct {
    tarnu_backend b;
    char tail[128];
  } d;
  for (const auto &row : rows) {
    SCOPED_TRACE(row.id);
    // The tail keeps this filler, while the descriptor part is overwritten next. The read pointer
    // is therefore set in every row, and a null in the stored entry means registration dropped it.
    memset(&d, 0x5a, sizeof d);
    d.b = descriptor(row.id, &rec, row.caps);
    d.b.struct_size = row.size;
    ASSERT_EQ(tarnu_register(&d.b), 0) << tarnu_last_error();
    const tarnu_backend *e = tarnu__find(row.id);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->read != nullptr, row.has_read);
    if (row.has_read) {
      EXPECT_EQ(e->read, &rec_read);
    }
    // The stored size is that of the library's own struct, whether the host declared 72, 79, 80 or
    // 200.
    EXPECT_EQ(e->struct_size, 80u);
  }
}

TEST_F(Registry, StatSlotDroppedWithoutCapStat) {
  // The descriptor does carry a stat function here; only the capability bit is missing.
  tarnu_backend b = descriptor("nostat", &rec);
  ASSERT_EQ(tarnu_register(&b), 0);
  EXPECT_EQ(tarnu__find("nostat")->stat, nullptr);
  b = descriptor("withstat", &rec, CAP_STAT);
  ASSERT_EQ(tarnu_register(&b), 0);
  EXPECT_NE(tarnu__find("withstat")->stat, nullptr);
}

TEST_F(Registry, DuplicateAndFull) {
  std::vector<std::string> ids;
  // 64 is the registry's capacity, so this fills it exactly.
  for (int i = 0; i < 64; ++i) ids.push_back("b" + std::to_string(i));
  for (const auto &id : ids) {
    tarnu_backend b = descriptor(id.c_str(), &rec);
    ASSERT_EQ(tarnu_register(&b), 0) << id;
  }
  tarnu_backend dup = descriptor("b3", &rec);
  EXPECT_EQ(tarnu_register(&dup), TARNU_INVALID_ARG);  // checked before fullness
  EXPECT_STREQ(tarnu_last_error(), "register: id 'b3' already registered");
  // A new, valid id passes the duplicate check and so reaches the fullness check.
  tarnu_backend more = descriptor("extra", &rec);
  EXPECT_EQ(tarnu_register(&more), TARNU_OOM);
  EXPECT_STREQ(tarnu_last_error(), "register: registry full (64)");
  EXPECT_EQ(tarnu_backend_count(), 64);
}

TEST_F(Registry, IndexAccessorsOutOfRange) {
  tarnu_backend b = descriptor("a", &rec, CAP_STAT);
  ASSERT_EQ(tarnu_register(&b), 0);
  // With one backend registered, index 0 is the only valid one; -1 and 1 lie right beside it. The
  // caps accessor signals failure with -1 because 0 is a valid set of capabilities.
  for (int i : {-1, 1, 1000}) {
    EXPECT_STREQ(tarnu_backend_id(i), "");
    EXPECT_EQ(tarnu_backend_caps(i), -1);
  }
  EXPECT_EQ(tarnu__find(nullptr), nullptr);
  EXPECT_EQ(tarnu__find("zz"), nullptr);
}

TEST_F(Registry, RemovalKeepsOrderAndTheOpenBackend) {
  // Separate recorders show which backend was closed. They are destroyed before TearDown runs, so
  // the opened one must be closed by then, as removing it below does.
  recorder ra, rb, rc;
  tarnu_backend a = descriptor("a", &ra), b = descriptor("b", &rb), c = descriptor("c", &rc);
  ASSERT_EQ(tarnu_register(&a), 0);
  ASSERT_EQ(tarnu_register(&b), 0);
  ASSERT_EQ(tarnu_register(&c), 0);
  ASSERT_EQ(tarnu_open("c", nullptr), 0);
  EXPECT_EQ(tarnu__open_index(), 2);
  EXPECT_EQ(tarnu__unregister("a"), 0);
  // Removing "a" moves "c" from index 2 to 1, and the open index must follow. The context check
  // after it confirms that it still means the same backend.
  EXPECT_EQ(tarnu__open_index(), 1);
  EXPECT_EQ(tarnu__open_backend()->ctx, &rc);
  EXPECT_STREQ(tarnu_backend_id(0), "b");
  EXPECT_EQ(rc.closes, 0);
  EXPECT_EQ(tarnu__unregister("c"), 0);  // the open one: closed once
  EXPECT_EQ(rc.closes, 1);
  EXPECT_EQ(tarnu__open_backend(), nullptr);
  // A result of 1 means that nothing was removed, here because the id is already gone.
  EXPECT_EQ(tarnu__unregister("c"), 1);
  EXPECT_EQ(tarnu__unregister(nullptr), 1);
  EXPECT_EQ(tarnu_backend_count(), 1);
}

TEST_F(Registry, ResetClosesEmptiesAndClears) {
  tarnu_backend b = descriptor("a", &rec);
  ASSERT_EQ(tarnu_register(&b), 0);
  ASSERT_EQ(tarnu_open("a", nullptr), 0);
  // Planted after the open, since a successful open clears the error and would leave reset nothing
  // to do.
  tarnu__fail(5, "something");
  tarnu_reset();
  EXPECT_EQ(rec.closes, 1);
  EXPECT_EQ(tarnu_backend_count(), 0);
  EXPECT_EQ(tarnu_last_code(), 0);
  EXPECT_STREQ(tarnu_last_error(), "");
}

// Adds two registered backends, neither of them open, with one recorder each so that their opens
// and closes are counted apart.
class Open : public Registry {
 protected:
  void SetUp() override {
    Registry::SetUp();
    a = descriptor("a", &ra);
    b = descriptor("b", &rb);
    ASSERT_EQ(tarnu_register(&a), 0);
    ASSERT_EQ(tarnu_register(&b), 0);
  }
  recorder ra, rb;
  tarnu_backend a, b;
};

TEST_F(Open, UnknownIds) {
  EXPECT_EQ(tarnu_open(nullptr, nullptr), TARNU_NO_BACKEND);
  EXPECT_STREQ(tarnu_last_error(), "no backend '(null)'");
  EXPECT_EQ(tarnu_open("zz", nullptr), TARNU_NO_BACKEND);
  EXPECT_STREQ(tarnu_last_error(), "no backend 'zz'");
}

TEST_F(Open, ConfigurationMustBeAStrictJsonObject) {
  // The list mixes valid JSON that is no object, broken or doubled documents, and forms a lenient
  // parser might accept: a trailing comma, a comment, a byte order mark and NaN.
  for (const char *bad : {"", "[]", "null", "{not json", "{} {}", "{}x", "{\"a\":1,}",
                          "/*c*/{}", "\xef\xbb\xbf{}", "{\"a\":NaN}"}) {
    EXPECT_EQ(tarnu_open("a", bad), TARNU_BAD_CONFIG) << bad;
    EXPECT_STREQ(tarnu_last_error(), "config must be a JSON object");
  }
  // The configuration is checked before the backend is called, so none of the bad texts reached
  // it.
  EXPECT_EQ(ra.opens, 0);
  ASSERT_EQ(tarnu_open("a", nullptr), 0);
  EXPECT_EQ(ra.last_config, "{}");
  ASSERT_EQ(tarnu_open("a", " {\"page_size\": 3} "), 0);
  EXPECT_EQ(ra.last_config, " {\"page_size\": 3} ");  // handed on as given
}

TEST_F(Open, EveryOpenIsMatchedByOneClose) {
  ASSERT_EQ(tarnu_open("a", nullptr), 0);
  ASSERT_EQ(tarnu_open("a", nullptr), 0);  // reopening the open one closes it first
  // The second open closed the first, which leaves two opens against one close until the next
  // open.
  EXPECT_EQ(ra.opens, 2);
  EXPECT_EQ(ra.closes, 1);
  rb.open_result = TARNU_ACCESS;
  EXPECT_EQ(tarnu_open("b", nullptr), TARNU_ACCESS);  // a is closed although b fails
  EXPECT_EQ(ra.closes, 2);
  // A failed open counts as never opened, so it gets no close of its own.
  EXPECT_EQ(rb.closes, 0);
  EXPECT_EQ(tarnu__open_backend(), nullptr);
  EXPECT_STREQ(tarnu_last_error(), "open 'b': access");
  // Nothing is open by now, so neither close may reach a backend and the count for "a" stays at 2.
  tarnu_close();
  tarnu_close();
  EXPECT_EQ(ra.closes, 2);
}

TEST_F(Open, BackendResultsAreMapped) {
  for (int r : {12, -1}) {
    ra.open_result = r;
    EXPECT_EQ(tarnu_open("a", nullptr), TARNU_TRANSPORT);
    EXPECT_EQ(std::string(tarnu_last_error()),
              "backend open returned out-of-taxonomy code " + std::to_string(r));
  }
  EXPECT_EQ(ra.closes, 0);  // never opened, never closed
  // A message left by an earlier call never stands for this one.
  ra.open_result = TARNU_NOT_FOUND;
  // The planted error has the same code that the backend is about to return, so comparing codes
  // alone could not tell the old message from a new one.
  tarnu__fail(TARNU_NOT_FOUND, "earlier");
  EXPECT_EQ(tarnu_open("a", nullptr), TARNU_NOT_FOUND);
  EXPECT_STREQ(tarnu_last_error(), "open 'a': not_found");
  ra.open_result = 0;
  EXPECT_EQ(tarnu_open("a", nullptr), 0);
  EXPECT_STREQ(tarnu_last_error(), "");
}

TEST_F(Open, CloseSeesNoOpenBackendFromInside) {
  ra.close_calls_back = true;
  ASSERT_EQ(tarnu_open("a", nullptr), 0);
  tarnu_close();
  // The library must drop its open state before it calls the backend's close. Were it dropped
  // afterwards, the callback would have seen index 0.
  EXPECT_EQ(ra.open_index_seen_in_close, -1);
}

TEST_F(Open, CancelFlagIsClearedByOpen) {
  tarnu_cancel();
  EXPECT_EQ(tarnu__cancelled(), 1);
  tarnu_close();
  EXPECT_EQ(tarnu__cancelled(), 1);  // close leaves it
  // The open fails on an unknown id, which shows that the flag is cleared even when no backend
  // gets opened.
  EXPECT_EQ(tarnu_open("zz", nullptr), TARNU_NO_BACKEND);
  EXPECT_EQ(tarnu__cancelled(), 0);  // cleared before any check
}

}  // namespace
