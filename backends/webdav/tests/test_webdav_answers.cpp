// SPDX-License-Identifier: MIT
// What the webdav backend does with each kind of answer to a read's GET,
// against the scripted server: a range capped short, a body without a
// Content-Length closed half-way, one closed before its Content-Length,
// an empty 206, a 200 "busy" page, a body that never ends, a
// Content-Range at the wrong start, bytes left on the kept connection
// after a body, a silent server. Each read gives exactly
// the file's bytes at its offset (checked byte for byte, in whole files
// through tarnu_read, `tarnu cat` and `tarnu copy`, in ranges and in a run
// of reads in one session), or fails naming the path, the offset and what
// the server did.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "backend_testing.h"
#include "dav_servers.h"
#include "read_testing.h"
#include "tarnu.h"
#include "tarnu_backend_webdav.h"

using bk_testing::json_quote;
using bk_testing::read_whole;

namespace {

std::string pattern(uint64_t offset, size_t len) {
  std::string s(len, '\0');
  for (size_t i = 0; i < len; ++i) s[i] = static_cast<char>((offset + i) % 251);
  return s;
}

std::string read_at(const std::string &path, uint64_t offset, size_t len, int *rc = nullptr) {
  std::vector<char> buf(len + 1, '\x55');
  uint64_t got = 0;
  const int r = tarnu_read(path.c_str(), offset, buf.data(), len, &got);
  if (rc) *rc = r;
  EXPECT_EQ(buf[len], '\x55') << "a byte written past len";
  return r == 0 ? std::string(buf.data(), got) : std::string("<failed: ") + tarnu_last_error() + ">";
}

class WebdavAnswers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new dav_testing::scripted_server;
    server_->pick_port();
    // A file's route: its listing (with its size when listed >= 0) and
    // what its GET does.
    auto file = [](const std::string &name, long long listed, const std::string &get) {
      const std::string length =
          listed >= 0 ? "<D:getcontentlength>" + std::to_string(listed) + "</D:getcontentlength>" : "";
      const std::string ms = "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/r/" + name +
                             "</D:href><D:propstat><D:prop><D:resourcetype/>" + length +
                             "</D:prop></D:propstat></D:response></D:multistatus>";
      return json_quote("/r/" + name) + ":{\"body\":" + json_quote(ms) + "," + get + "}";
    };
    const std::string root = "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>/r/"
                             "</D:href><D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype>"
                             "</D:prop></D:propstat></D:response></D:multistatus>";
    const std::string routes =
        "{" + json_quote("/r/") + ":{\"body\":" + json_quote(root) + "}," +
        file("capped.bin", 200000, "\"size\":200000,\"cap\":1000") + "," +
        file("capped-unlisted.bin", -1, "\"size\":200000,\"cap\":1000") + "," +
        file("half.bin", 200000, "\"size\":200000,\"close_after\":70000") + "," +
        file("cut.bin", 200000, "\"size\":200000,\"cut_after\":50000") + "," +
        file("big.bin", 3145728, "\"size\":3145728,\"cap\":1000000") + "," +
        file("empty.bin", 200000, "\"size\":200000,\"empty_206\":true") + "," +
        file("busy.bin", 200000, "\"size\":200000,\"busy\":\"server busy, retry\"") + "," +
        file("endless.bin", 1000, "\"size\":1000,\"endless\":true") + "," +
        file("endless200.bin", 1000, "\"size\":1000,\"endless\":true,\"ranges\":false") + "," +
        file("wrong.bin", 1000, "\"size\":1000,\"range_start\":0") + "," +
        file("extra.bin", 5000,
             "\"size\":5000,\"extra\":" +
                 json_quote("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n")) + "," +
        file("unlisted.bin", -1, "\"size\":3000") + "," +
        file("stall.bin", 1048576, "\"size\":1048576,\"stall_after\":1000") + "}";
    ok_ = server_->start(routes);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    BK_REQUIRE(!bk_testing::find_program("python3").empty(), "no python3");
    ASSERT_TRUE(ok_) << server_->error();
    tarnu_reset();
    ASSERT_EQ(tarnu_register(tarnu_backend_webdav()), 0) << tarnu_last_error();
    open();
  }
  void TearDown() override { tarnu_reset(); }

  static void open(const std::string &extra = "") {
    const std::string config = "{\"url\":" + json_quote(server_->origin() + "/r/") + extra + "}";
    ASSERT_EQ(tarnu_open("webdav", config.c_str()), 0) << tarnu_last_error();
  }
  static size_t gets(const std::string &path) {
    const std::string log = server_->log_text(), key = "\"method\": \"GET\", \"path\": " + json_quote(path) + ",";
    size_t n = 0;
    for (size_t at = 0; (at = log.find(key, at)) != std::string::npos; at += key.size()) ++n;
    return n;
  }

  static dav_testing::scripted_server *server_;
  static bool ok_;
};

dav_testing::scripted_server *WebdavAnswers::server_ = nullptr;
bool WebdavAnswers::ok_ = false;

// Short answers are asked on from where they stopped; a body past the
// file's listed size is closed there. Whole files in calls of several
// sizes, ranges across the answers' edges, and a run of reads moving
// between the files in one session, each byte for byte.
TEST_F(WebdavAnswers, ShortAndLongAnswersGiveExactlyTheFile) {
  const struct {
    const char *path;
    uint64_t size;
  } files[] = {{"/capped.bin", 200000}, {"/capped-unlisted.bin", 200000}, {"/half.bin", 200000},
               {"/big.bin", 3145728},   {"/endless.bin", 1000},            {"/endless200.bin", 1000},
               {"/cut.bin", 200000}};
  for (const auto &f : files) {
    for (size_t chunk : {size_t{1} << 20, size_t{7000}}) {
      const std::string got = read_whole(f.path, chunk);
      EXPECT_EQ(got.size(), f.size) << f.path << " in calls of " << chunk;
      EXPECT_TRUE(got == pattern(0, f.size)) << f.path << " in calls of " << chunk;
    }
    const uint64_t offsets[] = {0, 999, 1000, 1001, 69999, 70000, f.size / 2, f.size - 1};
    for (uint64_t o : offsets) {
      if (o >= f.size) continue;
      const size_t want = static_cast<size_t>(std::min<uint64_t>(150000, f.size - o));
      EXPECT_TRUE(read_at(f.path, o, 150000) == pattern(o, want)) << f.path << " at " << o;
    }
  }
  EXPECT_GT(gets("/r/capped.bin"), 200u) << "a capped range is asked on, 1000 bytes an answer";
  // A run of reads in one session, switching files and stepping back.
  for (int i = 0; i < 40; ++i) {
    const auto &f = files[(i * 3) % 7];
    const uint64_t o = (static_cast<uint64_t>(i) * 7919) % f.size;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(4000, f.size - o));
    ASSERT_TRUE(read_at(f.path, o, 4000) == pattern(o, want)) << f.path << " at " << o << " (read " << i << ")";
  }
}

// A server that sends more than its answer's length (here a whole 416
// answer) on the kept connection: the next request takes a new
// connection, and no read takes those bytes for its answer.
TEST_F(WebdavAnswers, BytesLeftOnTheKeptConnectionAreNotTheNextAnswer) {
  const std::string log_key = "{\"method\": \"EXTRA\"";
  auto extras = [&] {
    const std::string log = server_->log_text();
    size_t n = 0;
    for (size_t at = 0; (at = log.find(log_key, at)) != std::string::npos; at += log_key.size()) ++n;
    return n;
  };
  // Every answer of the file leaves stray bytes: each request waits until
  // those of the last answer are on the connection.
  auto settle = [&] {
    for (int k = 0; k < 1000 && extras() < gets("/r/extra.bin"); ++k) usleep(10000);
    ASSERT_EQ(extras(), gets("/r/extra.bin")) << "the server never sent its extra bytes";
  };
  const uint64_t offsets[] = {0, 1234, 0, 4000, 10};
  for (int i = 0; i < 5; ++i) {
    const uint64_t o = offsets[i];
    EXPECT_TRUE(read_at("/extra.bin", o, 5000) == pattern(o, 5000 - o)) << "read " << i << " at " << o;
    settle();
  }
  // A PROPFIND next, then a read.
  ASSERT_EQ(tarnu_get("/capped.bin", nullptr), 0) << tarnu_last_error();
  EXPECT_TRUE(read_at("/extra.bin", 7, 100) == pattern(7, 100));
  settle();
  EXPECT_TRUE(read_at("/capped.bin", 7, 100) == pattern(7, 100));
}

// At the end and past it, up to 2^64-1: 0 bytes, listed or not.
TEST_F(WebdavAnswers, ReadsAtAndPastTheEndGiveNothing) {
  for (const char *path : {"/capped.bin", "/unlisted.bin", "/endless.bin"}) {
    for (uint64_t o : {uint64_t{200000}, uint64_t{3000}, uint64_t{1000}, uint64_t{1} << 63, ~uint64_t{0} - 1,
                       ~uint64_t{0}}) {
      int rc = -1;
      const std::string got = read_at(path, o, 100, &rc);
      if (std::string(path) == "/capped.bin" && o < 200000) continue;
      if (std::string(path) == "/unlisted.bin" && o < 3000) continue;
      EXPECT_EQ(rc, 0) << path << " at " << o << ": " << got;
      EXPECT_EQ(got, "") << path << " at " << o;
    }
  }
  EXPECT_EQ(read_at("/unlisted.bin", 2990, 100), pattern(2990, 10));
}

// Answers that are not the file's bytes fail with transport, naming the
// path, the offset and what the server did.
TEST_F(WebdavAnswers, AnswersThatAreNotTheFileFail) {
  const struct {
    const char *path;
    uint64_t offset;
    const char *message;
  } cases[] = {
      {"/busy.bin", 0,
       "webdav: read '/busy.bin' at 0: the server answered 200 with a body whose length is not the file's (not the "
       "file) (HTTP status 200)"},
      {"/busy.bin", 5000,
       "webdav: read '/busy.bin' at 5000: the server answered 200 with a body whose length is not the file's (not "
       "the file) (HTTP status 200)"},
      {"/wrong.bin", 500,
       "webdav: read '/wrong.bin' at 500: the server answered another range than the one asked for (HTTP status "
       "206)"},
      {"/empty.bin", 100,
       "webdav: read '/empty.bin' at 100: the server's last 4 answers (HTTP status 206) ended there without a byte, "
       "short of the file's end"},
  };
  for (const auto &c : cases) {
    int rc = 0;
    read_at(c.path, c.offset, 65536, &rc);
    EXPECT_EQ(rc, TARNU_TRANSPORT) << c.path;
    EXPECT_EQ(std::string(tarnu_last_error()), c.message) << c.path;
  }
  EXPECT_EQ(gets("/r/empty.bin"), 4u) << "an empty 206 is asked again, a bounded number of times";
  // The session goes on.
  EXPECT_EQ(read_at("/capped.bin", 5, 5), pattern(5, 5));
}

// Through the command: cat and copy of a capped file give the whole file,
// exit 0; a busy page fails, exit not 0, nothing claimed as the file.
TEST_F(WebdavAnswers, CatAndCopyGiveTheWholeFile) {
  const std::string backend = "webdav:" + server_->origin() + "/r/";
  int status = -1;
  const std::string out = bk_testing::run_capture({TARNU_EXE, "--backend", backend, "cat", "/capped.bin"}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out.size(), 200000u);
  EXPECT_TRUE(out == pattern(0, 200000));
  bk_testing::temp_dir dir;
  const std::string dest = dir.path() + "/big.bin";
  bk_testing::run_capture({TARNU_EXE, "--backend", backend, "copy", "/big.bin", dest}, &status);
  EXPECT_EQ(status, 0);
  const std::string copied = bk_testing::read_text(dest);
  EXPECT_EQ(copied.size(), 3145728u);
  EXPECT_TRUE(copied == pattern(0, 3145728));
  bk_testing::run_capture({TARNU_EXE, "--backend", backend, "cat", "/busy.bin"}, &status);
  EXPECT_EQ(status, 1);
}

// A silent server ends a read once timeout_ms has passed, also on a kept
// stream resumed by a later call: the GET is not sent again to wait once
// more.
TEST_F(WebdavAnswers, ASilentServerEndsAResumedReadOnce) {
  open(",\"timeout_ms\":1500");
  const size_t before = gets("/r/stall.bin");
  EXPECT_EQ(read_at("/stall.bin", 0, 500), pattern(0, 500));
  const long long start = dav_testing::now_ms();
  int rc = 0;
  read_at("/stall.bin", 500, 65536, &rc);
  const long long took = dav_testing::now_ms() - start;
  EXPECT_EQ(rc, TARNU_TRANSPORT);
  EXPECT_STREQ(tarnu_last_error(), "webdav: read '/stall.bin': no data for 1500 ms (timeout_ms)");
  EXPECT_EQ(gets("/r/stall.bin") - before, 1u) << "one GET, waited for once";
  EXPECT_GE(took, 1490);
  EXPECT_LT(took, 15000);
}

} // namespace
