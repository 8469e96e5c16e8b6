// SPDX-License-Identifier: MIT
// tarnu_read: the host's arguments, the request the backend receives, and
// the library holding a hostile backend's answer to the read contract.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "errors.h"
#include "fake_tree.h"
#include "open.h"
#include "script_backend.h"
#include "tarnu.h"

namespace {

// What one read call was given.
struct Seen {
  uint32_t struct_size;
  std::string path;
  uint64_t offset, len, got;
  void *buf;
  bool cancel_set, flag_clear;
};

// One file of 1000 bytes, byte i = i * 7 mod 256, served by default; a
// test's hook replaces the answer.
constexpr uint64_t k_file_size = 1000;
// The multiplier is odd, so the pattern passes through 256 different values before it repeats, and
// a read from a nearby wrong offset shows up. Byte 990, for example, is 6930 mod 256 = 18.
unsigned char byte_at(uint64_t i) { return static_cast<unsigned char>(i * 7); }

// Shared at file scope because op_read is a plain function that ignores its context pointer. SetUp
// empties it.
std::vector<Seen> s_seen;
std::function<int(tarnu_read_request *)> s_hook;

// Bytes are copied until len is reached or the file ends: offset 995 with len 10 gives 5. An
// offset at or past the end is a success with a count of 0, not an error.
int serve(tarnu_read_request *req) {
  if (strcmp(req->path, "/file") != 0) return TARNU_NOT_FOUND;
  uint64_t n = 0;
  // With len 0 the loop body never runs, so a null buf is not touched.
  for (; n < req->len && req->offset + n < k_file_size; ++n)
    static_cast<unsigned char *>(req->buf)[n] = byte_at(req->offset + n);
  req->got = n;
  return TARNU_OK;
}

int op_read(void *, tarnu_read_request *req) {
  // The request is recorded before it is answered, because the hook or serve then overwrites got.
  // The last member tests the pointer before it reads the flag, so a request without one is
  // recorded as false instead of crashing.
  s_seen.push_back({req->struct_size, req->path, req->offset, req->len, req->got, req->buf,
                    req->cancel != nullptr, req->cancel && *req->cancel == 0});
  return s_hook ? s_hook(req) : serve(req);
}

// Each test starts with an open backend named "reader" whose root holds one entry, "file", and
// whose reads pass through op_read.
class Read : public FakeTest {
 protected:
  void SetUp() override {
    FakeTest::SetUp();
    s_seen.clear();
    s_hook = nullptr;
    b.folder("/", {b.entry("/", "file")});
    b.desc.caps = CAP_STAT | CAP_READ;
    // The slot is filled before install because registration refuses CAP_READ without read().
    b.desc.read = op_read;
    ASSERT_EQ(b.install(), TARNU_OK) << tarnu_last_error();
  }
  void TearDown() override {
    s_hook = nullptr;
    FakeTest::TearDown();
  }
  ScriptBackend b{"reader"};
  // Larger than the longest len in the range table, 1500, so the byte just past len can still be
  // inspected.
  unsigned char buf[2048];
  // No read here expects 99, so a call that leaves the count unwritten can be told from one that
  // sets it to 0.
  uint64_t got = 99;
};

TEST_F(Read, ReadsRangesIntoTheHostsBufferAndStopsAtTheEnd) {
  // A second call is expected just when the first count is above 0 and below len. For 995+10 the
  // backend gives 5, then is asked for 5 more at 1000 and gives 0, which proves the end. For
  // 1000+8 the first answer is already 0, so one call is enough.
  const struct {
    uint64_t offset, len, want;
    size_t calls;  // a short count is checked with one more call
  } rows[] = {
      {0, 1000, 1000, 1}, {0, 10, 10, 1},  {990, 10, 10, 1},   {995, 10, 5, 2},
      {0, 1500, 1000, 2}, {1000, 8, 0, 1}, {5000, 8, 0, 1},    {7, 0, 0, 1},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(std::to_string(row.offset) + "+" + std::to_string(row.len));
    s_seen.clear();
    memset(buf, 0xee, sizeof buf);
    tarnu_cancel();  // cleared at the start, as by tarnu_get
    // A stale error is planted so that the empty message checked after the read proves that
    // success clears it.
    tarnu__fail(TARNU_NOT_FOUND, "earlier");
    ASSERT_EQ(tarnu_read("/file", row.offset, buf, row.len, &got), TARNU_OK) << tarnu_last_error();
    EXPECT_EQ(got, row.want);
    EXPECT_STREQ(tarnu_last_error(), "");
    for (uint64_t i = 0; i < row.want; ++i) ASSERT_EQ(buf[i], byte_at(row.offset + i)) << i;
    // For the row with len 0 this looks at buf[0], so a read of nothing must leave the whole
    // buffer alone.
    EXPECT_EQ(buf[row.len], 0xee) << "nothing past len";
    ASSERT_EQ(s_seen.size(), row.calls);
    const Seen &s = s_seen[0];
    EXPECT_EQ(s.struct_size, sizeof(tarnu_read_request));
    EXPECT_EQ(s.path, "/file");
    EXPECT_EQ(s.offset, row.offset);
    EXPECT_EQ(s.len, row.len);
    // The host's variable holds 99 or the previous row's count at this point, so the request must
    // start from its own zero.
    EXPECT_EQ(s.got, 0u);
    EXPECT_EQ(s.buf, buf) << "the host's buffer, not a copy";
    EXPECT_TRUE(s.cancel_set && s.flag_clear);
    if (row.calls == 2) {
      // The check goes on where the first answer stopped, in offset, length and buffer alike:
      // 995+10 becomes offset 1000, len 5, buf + 5.
      EXPECT_EQ(s_seen[1].offset, row.offset + row.want);
      EXPECT_EQ(s_seen[1].len, row.len - row.want);
      EXPECT_EQ(s_seen[1].buf, buf + row.want);
    }
  }
}

TEST_F(Read, HostArgumentsAreCheckedBeforeTheBackendIsCalled) {
  // The last row passes the 2048-byte buffer with a far larger len. That works only because the
  // call is refused before anything is written.
  const struct {
    const char *what;
    std::function<int(unsigned char *, uint64_t *)> call;
    int code;
    const char *msg;
  } rows[] = {
      {"path NULL", [](unsigned char *p, uint64_t *g) { return tarnu_read(nullptr, 0, p, 1, g); },
       TARNU_INVALID_ARG, "path is NULL"},
      {"got NULL", [](unsigned char *p, uint64_t *) { return tarnu_read("/file", 0, p, 1, nullptr); },
       TARNU_INVALID_ARG, "got is NULL"},
      {"buf NULL", [](unsigned char *, uint64_t *g) { return tarnu_read("/file", 0, nullptr, 1, g); },
       TARNU_INVALID_ARG, "buf is NULL"},
      {"len over the most",
       [](unsigned char *p, uint64_t *g) { return tarnu_read("/file", 0, p, TARNU_READ_MAX + 1ull, g); },
       TARNU_INVALID_ARG, "read of 67108865 bytes over the most per call, 67108864"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    got = 99;
    EXPECT_EQ(row.call(buf, &got), row.code);
    EXPECT_STREQ(tarnu_last_error(), row.msg);
    // That row hands over a null pointer, so the fixture's variable keeps its 99 and there is
    // nothing to compare.
    if (strcmp(row.what, "got NULL") != 0) {
      EXPECT_EQ(got, 0u);
    }
  }
  EXPECT_TRUE(s_seen.empty());
  // A read of nothing needs no buffer.
  EXPECT_EQ(tarnu_read("/file", 0, nullptr, 0, &got), TARNU_OK);
  // A read of the most per call is one the backend serves.
  std::vector<unsigned char> most(TARNU_READ_MAX);
  EXPECT_EQ(tarnu_read("/file", 0, most.data(), TARNU_READ_MAX, &got), TARNU_OK) << tarnu_last_error();
  EXPECT_EQ(got, 1000u);

  // Without CAP_READ the backend is not called; without a backend, not_open.
  s_seen.clear();
  // Installing this one makes it the open backend in place of "reader", which is why the message
  // names 'plain'.
  ScriptBackend plain{"plain"};
  ASSERT_EQ(plain.install(), TARNU_OK);
  EXPECT_EQ(tarnu_read("/file", 0, buf, 1, &got), TARNU_UNSUPPORTED);
  EXPECT_STREQ(tarnu_last_error(), "backend 'plain' cannot read");
  tarnu_close();
  EXPECT_EQ(tarnu_read("/file", 0, buf, 1, &got), TARNU_NOT_OPEN);
  EXPECT_TRUE(s_seen.empty());
}

// Every way a backend can break the contract ends as a failure with got 0.
TEST_F(Read, HostileAnswersAreRefused) {
  // A hook answers the check call as well as the first one, so the short-count rows depend on what
  // it returns the second time.
  const struct {
    const char *what;
    std::function<int(tarnu_read_request *)> hook;
    int code;
    const char *msg;
  } rows[] = {
      {"count over len", [](tarnu_read_request *r) { r->got = r->len + 1; return 0; },
       TARNU_TRANSPORT, "backend read 11 bytes of '/file' for len 10"},
      {"short inside the file, more after it",
       [](tarnu_read_request *r) {
         // First call: 4 of 10. The check asks for the other 6 and gets 4 again, so the file
         // plainly goes on and the first count was wrong.
         r->got = r->len > 4 ? 4 : r->len;
         return 0;
       },
       TARNU_TRANSPORT, "backend read 4 of 10 bytes of '/file' at 0 before the end of the file"},
      {"one byte short inside the file",
       [](tarnu_read_request *r) {
         // The check asks for 1 byte, where len - 1 would be 0 and look like the end of the file.
         // Answering 1 keeps the contradiction.
         r->got = r->len > 1 ? r->len - 1 : r->len;
         return 0;
       },
       TARNU_TRANSPORT, "backend read 9 of 10 bytes of '/file' at 0 before the end of the file"},
      {"count over len on the check",
       [](tarnu_read_request *r) {
         // The first answer of 4 leaves 6 to check at offset 4, and the check then claims 7.
         r->got = r->offset == 0 ? 4 : r->len + 1;
         return 0;
       },
       TARNU_TRANSPORT, "backend read 7 bytes of '/file' for len 6"},
      {"out of taxonomy", [](tarnu_read_request *) { return 42; }, TARNU_TRANSPORT,
       "backend read returned out-of-taxonomy code 42"},
      {"negative", [](tarnu_read_request *) { return -3; }, TARNU_TRANSPORT,
       "backend read returned out-of-taxonomy code -3"},
      {"own code without a message", [](tarnu_read_request *) { return TARNU_ACCESS; },
       TARNU_ACCESS, "read '/file': access"},
      {"own message",
       [](tarnu_read_request *) { return tarnu_backend_error(TARNU_INVALID_ARG, "reader: a folder"); },
       TARNU_INVALID_ARG, "reader: a folder"},
      {"cancel raised during a call that succeeds",
       [](tarnu_read_request *r) {
         // The backend ignores the flag and serves all 10 bytes, yet the read must still fail and
         // report a count of 0.
         tarnu_cancel();
         return serve(r);
       },
       TARNU_CANCELLED, "cancelled during read"},
      {"backend sees the cancel",
       [](tarnu_read_request *) {
         tarnu_cancel();
         return tarnu_cancel_requested() ? TARNU_CANCELLED : TARNU_OK;
       },
       TARNU_CANCELLED, "read '/file': cancelled"},
      {"calls back into the library",
       [](tarnu_read_request *r) {
         // The inner call's code is passed on as the backend's own result, so the outer read ends
         // with the inner call's message.
         uint64_t n;
         return tarnu_read(r->path, 0, r->buf, 1, &n);
       },
       TARNU_INVALID_ARG, "called from inside a backend operation"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    s_hook = row.hook;
    got = 99;
    EXPECT_EQ(tarnu_read("/file", 0, buf, 10, &got), row.code);
    EXPECT_EQ(tarnu_last_code(), row.code);
    EXPECT_STREQ(tarnu_last_error(), row.msg);
    EXPECT_EQ(got, 0u);
  }
}

// Failures in a row each name their own path; the listing, the looked-up
// item and the cancel state of a locator are not touched by a read.
TEST_F(Read, FailuresNameTheirOwnPathAndLeaveTheListing) {
  // One listed item and one looked-up item are put in place first, so the last two checks have
  // something that the failed reads could have destroyed.
  ASSERT_EQ(tarnu_list_all("/"), TARNU_OK);
  ASSERT_EQ(tarnu_get("/file", nullptr), TARNU_OK);
  EXPECT_EQ(tarnu_read("/a", 0, buf, 1, &got), TARNU_NOT_FOUND);
  EXPECT_STREQ(tarnu_last_error(), "read '/a': not_found");
  // The code is the same as for '/a', so a message kept from the first failure would show here.
  EXPECT_EQ(tarnu_read("/b", 0, buf, 1, &got), TARNU_NOT_FOUND);
  EXPECT_STREQ(tarnu_last_error(), "read '/b': not_found");
  EXPECT_EQ(tarnu_count(), 1);
  EXPECT_NE(tarnu_got(), nullptr);
}

}  // namespace
