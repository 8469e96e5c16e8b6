// SPDX-License-Identifier: MIT
// Reading files through the webdav backend. Against lighttpd: whole files
// read in calls of several sizes and random ranges equal the files on disk
// byte for byte (empty files, sizes that are no multiple of the call size,
// names with escapes), also with listings and lookups between the reads.
// Against the scripted server: the requests themselves (one open-ended
// range for reads in order, a new one for a step back or a long step
// forward), a server that ignores ranges (right bytes, memory flat), a
// range answered for another start, failures, cancel and the idle timeout.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include <atomic>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "backend_testing.h"
#include "dav_servers.h"
#include "read_testing.h"
#include "tarnu.h"
#include "tarnu_backend_webdav.h"

using bk_testing::json_quote;
using bk_testing::random_bytes;
using bk_testing::read_whole;

namespace {

// Milliseconds on the monotonic clock, so a change of the system time cannot bend the differences
// taken from it. The 1000LL makes the product long long before the nanoseconds are added.
long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// One tarnu_read call. On success it gives the bytes that were read, which may be fewer than len.
// On failure it gives a text with the last error, so a comparison with the wanted data fails and
// shows the reason. Callers that expect a failure look at rc and ignore the string.
std::string read_at(const std::string &path, uint64_t offset, size_t len, int *rc = nullptr) {
  // The extra last byte is a guard that must still hold 0x55 after the call. It also keeps the
  // buffer non-empty when len is 0, which the random ranges can produce.
  std::vector<char> buf(len + 1, '\x55');
  uint64_t got = 0;
  const int r = tarnu_read(path.c_str(), offset, buf.data(), len, &got);
  if (rc) *rc = r;
  EXPECT_EQ(buf[len], '\x55') << "a byte written past len";
  return r == 0 ? std::string(buf.data(), got) : std::string("<failed: ") + tarnu_last_error() + ">";
}

// ---------------------------------------------------------------------------

class WebdavRead : public ::testing::Test {
 protected:
  // Runs once for the suite. The same bytes go to disk for lighttpd and stay in files_, so the
  // tests compare against memory. The outcome of the start is kept in ok_ for SetUp to assert on.
  static void SetUpTestSuite() {
    server_ = new dav_testing::lighttpd_server;
    const std::string www = server_->www();
    mkdir(www.c_str(), 0755);
    mkdir((www + "/tree").c_str(), 0755);
    mkdir((www + "/tree/sub").c_str(), 0755);
    // Each key is both the path under the backend's root and, after www + "/tree", the path on
    // disk, so it must begin with a slash, and its folder must exist before the write loop.
    files_ = new std::map<std::string, std::string>{
        {"/empty.bin", ""},
        {"/one.bin", "x"},
        {"/odd size.bin", random_bytes((1u << 20) + 17, 1)},
        {"/big.bin", random_bytes(3u << 20, 2)},
        {"/a b#1%.bin", random_bytes(1000, 3)},
        {"/日本語 [x]?.bin", random_bytes(70000, 4)},
        {"/sub/deep.bin", random_bytes(4097, 5)},
    };
    for (const auto &f : *files_) dav_testing::write_file(www + "/tree" + f.first, f.second);
    ok_ = server_->start(false, "u", "p");
  }
  static void TearDownTestSuite() {
    delete server_;
    delete files_;
    server_ = nullptr;
    files_ = nullptr;
  }
  void SetUp() override {
    // Checked before ok_, so a missing lighttpd is reported as such and not as a failed start.
    BK_REQUIRE(!dav_testing::lighttpd_server::program().empty(), "no lighttpd (scripts/install-deps.sh)");
    ASSERT_TRUE(ok_) << server_->error();
    tarnu_reset();
    ASSERT_EQ(tarnu_register(tarnu_backend_webdav()), 0) << tarnu_last_error();
    // The URL ends in /tree/, so "/one.bin" in a test is tree/one.bin on the server.
    const std::string config = "{\"url\":" + json_quote(server_->http_url("/tree/")) + "}";
    ASSERT_EQ(tarnu_open("webdav", config.c_str()), 0) << tarnu_last_error();
  }
  void TearDown() override { tarnu_reset(); }

  static dav_testing::lighttpd_server *server_;
  static std::map<std::string, std::string> *files_;
  static bool ok_;
};

dav_testing::lighttpd_server *WebdavRead::server_ = nullptr;
std::map<std::string, std::string> *WebdavRead::files_ = nullptr;
bool WebdavRead::ok_ = false;

TEST_F(WebdavRead, WholeFilesEqualTheFilesOnDisk) {
  for (const auto &f : *files_) {
    // The two sizes end a file differently. The 3 MiB file is exactly 48 calls of 65536, but with
    // 1048579 its third call gets 1048570 bytes. The file of 1048593 bytes ends in a call of 17 or
    // of 14.
    for (size_t chunk : {size_t{1} << 16, (size_t{1} << 20) + 3}) {
      const std::string got = read_whole(f.first, chunk);
      // The size is compared first and prints at most 200 bytes, which is enough to show a
      // "<failed: ...>" style text. The contents go through EXPECT_TRUE so that a mismatch does
      // not print megabytes of binary data.
      EXPECT_EQ(got.size(), f.second.size()) << f.first << " in calls of " << chunk << ": " << got.substr(0, 200);
      EXPECT_TRUE(got == f.second) << f.first << " in calls of " << chunk;
    }
  }
  // 1000 bytes in calls of 7 are 142 full calls and a last one of 6.
  EXPECT_EQ(read_whole("/a b#1%.bin", 7), files_->at("/a b#1%.bin"));
  // Every file the listing shows reads as long as its listed size.
  ASSERT_EQ(tarnu_list_all("/"), 0) << tarnu_last_error();
  // The listed paths are passed back to the read unchanged, so this also checks that names with
  // escapes lead from the listing to their files.
  for (int i = 0; i < tarnu_count(); ++i) {
    const tarnu_item *it = tarnu_item_at(i);
    if (tarnu_item_is_folder(it)) continue;
    EXPECT_EQ(static_cast<long long>(read_whole(tarnu_item_path(it), 1u << 16).size()), tarnu_item_size(it))
        << tarnu_item_path(it);
  }
}

TEST_F(WebdavRead, RandomRangesEqualTheFilesOnDisk) {
  // The fixed seed gives the same ranges in every run, so a failing one can be repeated.
  std::mt19937 gen(7);
  const char *const names[] = {"/big.bin", "/odd size.bin", "/sub/deep.bin"};
  for (int i = 0; i < 300; ++i) {
    const std::string name = names[gen() % 3];
    const std::string &disk = files_->at(name);
    // Now and then in order after the last range, else anywhere, up to
    // 100 bytes past the end.
    const uint64_t offset = gen() % (disk.size() + 100);
    const size_t len = gen() % 300000;
    // substr cuts the length at the end of the file but throws when offset lies beyond it, hence
    // the test first. For the 4097 byte file, offset 4000 and length 1000 want 97 bytes.
    const std::string want = offset < disk.size() ? disk.substr(offset, len) : "";
    EXPECT_TRUE(read_at(name, offset, len) == want) << name << " at " << offset << " for " << len;
    // Six times in the 300 rounds, starting with the first, a listing and a lookup use the same
    // session between two reads.
    if (i % 50 == 0) {
      ASSERT_EQ(tarnu_list_all("/sub"), 0) << tarnu_last_error();
      ASSERT_EQ(tarnu_get("/one.bin", nullptr), 0) << tarnu_last_error();
    }
  }
  // A read broken off by a listing goes on where it was.
  const std::string &big = files_->at("/big.bin");
  EXPECT_TRUE(read_at("/big.bin", 0, 100000) == big.substr(0, 100000));
  ASSERT_EQ(tarnu_list_all("/"), 0) << tarnu_last_error();
  EXPECT_TRUE(read_at("/big.bin", 100000, 100000) == big.substr(100000, 100000));
  // At and past the end; a folder; a missing file; a path above the root.
  int rc = -1;
  EXPECT_EQ(read_at("/big.bin", big.size(), 10, &rc), "");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(read_at("/big.bin", big.size() + 5, 10, &rc), "");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(read_at("/empty.bin", 0, 10, &rc), "");
  EXPECT_EQ(rc, 0);
  // "/" ends in a slash but is refused as a folder, because find_file tests for a folder before it
  // looks at the trailing slash. "/one.bin/" finds the file and is then refused for that slash.
  // "/../tree/one.bin" would reach a real file if ".." were resolved, so it must fail as an
  // argument.
  struct {
    const char *path;
    int code;
  } const refused[] = {{"/sub", TARNU_INVALID_ARG}, {"/", TARNU_INVALID_ARG}, {"/nothing.bin", TARNU_NOT_FOUND},
                       {"/../tree/one.bin", TARNU_INVALID_ARG}, {"/one.bin/", TARNU_NOT_FOUND}};
  for (const auto &c : refused) {
    read_at(c.path, 0, 10, &rc);
    EXPECT_EQ(rc, c.code) << c.path << ": " << tarnu_last_error();
    EXPECT_NE(std::string(tarnu_last_error()).find("webdav: read"), std::string::npos) << tarnu_last_error();
  }
}

// A file that changed after it was looked up: a range whose length is not
// the one listed (it grew) and a 416 inside the listed size (it shrank)
// fail as transport; the next read looks the file up again and reads what
// it now holds.
TEST_F(WebdavRead, AFileThatChangedUnderTheReadFailsAndIsAskedAnew) {
  const std::string disk = server_->www() + "/tree/changing.bin";
  const std::string v1 = random_bytes(100000, 11), v2 = random_bytes(150000, 12), v3 = random_bytes(50000, 13);
  ASSERT_TRUE(dav_testing::write_file(disk, v1));
  EXPECT_TRUE(read_at("/changing.bin", 1000, 10) == v1.substr(1000, 10));
  ASSERT_TRUE(dav_testing::write_file(disk, v2));
  int rc = 0;
  read_at("/changing.bin", 0, 10, &rc); // a step back: a new range
  EXPECT_EQ(rc, TARNU_TRANSPORT);
  EXPECT_STREQ(tarnu_last_error(), "webdav: read '/changing.bin' at 0: the server answered another range than the "
                                   "one asked for (HTTP status 206)");
  EXPECT_TRUE(read_whole("/changing.bin", 1u << 16) == v2);
  ASSERT_TRUE(dav_testing::write_file(disk, v3));
  read_at("/changing.bin", 60000, 10, &rc);
  EXPECT_EQ(rc, TARNU_TRANSPORT);
  EXPECT_STREQ(tarnu_last_error(), "webdav: read '/changing.bin' at 60000: the server answered 416 for a range "
                                   "inside the file's listed size (HTTP status 416)");
  EXPECT_TRUE(read_whole("/changing.bin", 1u << 16) == v3);
  unlink(disk.c_str());
}

// ---------------------------------------------------------------------------

std::string pattern(uint64_t offset, size_t len) {
  // Each byte follows from its absolute offset, so data from a wrong place shows: offset 1000
  // starts with 247. The period 251 shares no factor with powers of two, so a slip by a block of
  // 65536 moves the pattern by 25 instead of hiding.
  std::string s(len, '\0');
  for (size_t i = 0; i < len; ++i) s[i] = static_cast<char>((offset + i) % 251);
  return s;
}

class WebdavReadRequests : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new dav_testing::scripted_server;
    server_->pick_port();
    auto ms = [](const std::string &responses) {
      return "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\">" + responses + "</D:multistatus>";
    };
    auto file = [&](const std::string &name, const std::string &extra) {
      return json_quote("/r/" + name) + ":{\"body\":" +
             json_quote(ms("<D:response><D:href>/r/" + name + "</D:href><D:propstat><D:prop><D:resourcetype/>"
                           "</D:prop></D:propstat></D:response>")) +
             extra + "}";
    };
    const std::string folder = ms("<D:response><D:href>/r/sub/</D:href><D:propstat><D:prop><D:resourcetype>"
                                  "<D:collection/></D:resourcetype></D:prop></D:propstat></D:response>");
    const std::string routes =
        "{" + json_quote("/r/") + ":{\"body\":" + json_quote(ms("<D:response><D:href>/r/</D:href><D:propstat>"
                                                               "<D:prop><D:resourcetype><D:collection/>"
                                                               "</D:resourcetype></D:prop></D:propstat>"
                                                               "</D:response>")) + "}," +
        json_quote("/r/sub") + ":{\"body\":" + json_quote(folder) + ",\"size\":10}," +
        file("seq.bin", ",\"size\":3145728") + "," + file("whole.bin", ",\"size\":67108864,\"ranges\":false") + "," +
        file("liar.bin", ",\"size\":1000,\"range_start\":0") + "," + file("gone.bin", "") + "," +
        file("stall.bin", ",\"size\":1048576,\"stall_after\":1000") + "," +
        // Short answers: the body in small writes, with and without ranges.
        file("pieces.bin", ",\"size\":1048576,\"piece\":1000") + "," +
        file("whole-pieces.bin", ",\"size\":300000,\"ranges\":false,\"piece\":7000") + "," +
        // 30 pieces of 100 bytes 100 ms apart: 2.9 s in all.
        file("trickle.bin", ",\"size\":3000,\"piece\":100,\"gap_ms\":100") + "}";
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

  // extra goes inside the JSON object after the url, so it must begin with a comma. A second call
  // replaces the session, since dav_open releases the old state first.
  static void open(const std::string &extra = "") {
    const std::string config = "{\"url\":" + json_quote(server_->origin() + "/r/") + extra + "}";
    ASSERT_EQ(tarnu_open("webdav", config.c_str()), 0) << tarnu_last_error();
  }
  // The Range headers of the GETs of path, in order.
  static std::vector<std::string> ranges(const std::string &path) {
    std::vector<std::string> out;
    const std::string log = server_->log_text(), key = "\"path\": " + json_quote(path) + ", \"range\": \"";
    for (size_t at = 0; (at = log.find("{\"method\": \"GET\"", at)) != std::string::npos; ++at) {
      const size_t end = log.find('\n', at), k = log.find(key, at);
      // The test against end keeps the match within the GET's own log line. Without it, a GET of
      // another path would pick up a later line for this one.
      if (k != std::string::npos && k < end) out.push_back(log.substr(k + key.size(), log.find('"', k + key.size()) - k - key.size()));
    }
    return out;
  }

  static dav_testing::scripted_server *server_;
  static bool ok_;
};

dav_testing::scripted_server *WebdavReadRequests::server_ = nullptr;
bool WebdavReadRequests::ok_ = false;

TEST_F(WebdavReadRequests, ReadsInOrderShareOneRangeRequest) {
  const std::string whole = read_whole("/seq.bin", 1u << 16);
  EXPECT_EQ(whole.size(), 3145728u);
  EXPECT_TRUE(whole == pattern(0, 3145728));
  EXPECT_EQ(ranges("/r/seq.bin"), std::vector<std::string>{"bytes=0-"}) << "one GET for 48 calls and the end";
  // Back: a new range. Forward a little: read through. Far forward: anew.
  EXPECT_EQ(read_at("/seq.bin", 1000, 10), pattern(1000, 10));
  // The read before ended at 1010, so 300000 bytes are skipped within the open answer.
  EXPECT_EQ(read_at("/seq.bin", 1010 + 300000, 10), pattern(301010, 10));
  // Here the gap is 2698980 bytes, from 301020 on, and a new request is expected.
  EXPECT_EQ(read_at("/seq.bin", 3000000, 10), pattern(3000000, 10));
  // The parentheses around the vector keep the macro from splitting its arguments at the commas in
  // the braces.
  EXPECT_EQ(ranges("/r/seq.bin"), (std::vector<std::string>{"bytes=0-", "bytes=1000-", "bytes=3000000-"}));
  // Past the end of the last range: no request, nothing read.
  EXPECT_EQ(read_at("/seq.bin", 3145728, 10), "");
  EXPECT_EQ(ranges("/r/seq.bin").size(), 3u);
}

TEST_F(WebdavReadRequests, AServerThatIgnoresRangesIsReadWithoutHoldingTheFile) {
  const long before = bk_testing::resident_kib();
  // The answer starts at byte 0, so 60 MiB must be read and dropped before the wanted 4096 bytes.
  // Holding them would exceed the 16 MiB of growth allowed below.
  EXPECT_EQ(read_at("/whole.bin", 60u << 20, 4096), pattern(60u << 20, 4096));
  EXPECT_EQ(read_at("/whole.bin", (60u << 20) + 4096, 4096), pattern((60u << 20) + 4096, 4096));
  EXPECT_LT(bk_testing::resident_kib() - before, 16 * 1024) << "KiB of growth reading 4 KiB of a 64 MiB file";
  EXPECT_EQ(ranges("/r/whole.bin").size(), 1u) << "the second read continues the first answer";
}

TEST_F(WebdavReadRequests, FailuresCancelAndTheIdleTimeout) {
  int rc = 0;
  read_at("/liar.bin", 500, 10, &rc);
  EXPECT_EQ(rc, TARNU_TRANSPORT);
  EXPECT_STREQ(tarnu_last_error(), "webdav: read '/liar.bin' at 500: the server answered another range than the one asked for "
               "(HTTP status 206)");
  read_at("/gone.bin", 0, 10, &rc);
  EXPECT_EQ(rc, TARNU_NOT_FOUND);
  EXPECT_STREQ(tarnu_last_error(), "webdav: read '/gone.bin': 404 not found");
  read_at("/sub", 0, 10, &rc);
  EXPECT_EQ(rc, TARNU_INVALID_ARG);
  EXPECT_STREQ(tarnu_last_error(), "webdav: read '/sub': a folder");
  EXPECT_TRUE(ranges("/r/sub").empty()) << "no GET for a folder";

  // The cancel comes once the server has the GET (the read then waits for
  // bytes that never come): ignored, the read would end only at timeout_ms
  // (30 s) and not as cancelled.
  std::atomic<long long> cancelled_at{0};
  std::thread canceller([&] {
    for (int i = 0; i < 500 && ranges("/r/stall.bin").empty(); ++i) usleep(10000);
    cancelled_at = now_ms();
    tarnu_cancel();
  });
  read_at("/stall.bin", 0, 65536, &rc);
  const long long done = now_ms();
  canceller.join();
  EXPECT_EQ(rc, TARNU_CANCELLED) << tarnu_last_error();
  EXPECT_LE(done - cancelled_at.load(), bk_testing::bound_ms(1000)) << "ms from tarnu_cancel to the read's return";
  // The backend serves on; a close with a stalled answer under way waits
  // for nothing.
  EXPECT_EQ(read_at("/seq.bin", 5, 5), pattern(5, 5));
  EXPECT_EQ(read_at("/stall.bin", 0, 500), pattern(0, 500));
  const long long closing = now_ms();
  tarnu_close();
  EXPECT_LE(now_ms() - closing, bk_testing::bound_ms(1000)) << "ms to close with a stalled read open";
  // A silent answer ends at timeout_ms, not before. (The same bound holds
  // the open's and the read's PROPFIND, answered at once: 1 s is ample.)
  open(",\"timeout_ms\":1000");
  const long long start = now_ms();
  read_at("/stall.bin", 0, 65536, &rc);
  const long long took = now_ms() - start;
  EXPECT_EQ(rc, TARNU_TRANSPORT);
  EXPECT_STREQ(tarnu_last_error(), "webdav: read '/stall.bin': no data for 1000 ms (timeout_ms)");
  EXPECT_GE(took, 990);
  EXPECT_LT(took, 5000);
}

// The wait for a read's bytes starts again with every piece that comes: a
// body that trickles in for longer than timeout_ms, each gap far shorter,
// is read whole in one call.
TEST_F(WebdavReadRequests, TheIdleWaitStartsAgainWhenBytesArrive) {
  open(",\"timeout_ms\":2000");
  const long long start = now_ms();
  int rc = -1;
  const std::string got = read_at("/trickle.bin", 0, 3000, &rc);
  const long long took = now_ms() - start;
  EXPECT_EQ(rc, 0) << tarnu_last_error();
  EXPECT_TRUE(got == pattern(0, 3000)) << got.size() << " bytes: " << got.substr(0, 100);
  EXPECT_GT(took, 2000) << "the body came sooner than the bound: the case shows nothing";
}

// Reads that step forward by little and much, back, across the server's
// writes (of 64 KiB and of 1000 bytes, with a range and without) and
// across the end: each call gets exactly the bytes at its offset, however
// the answer's pieces and the host's buffers fall.
TEST_F(WebdavReadRequests, EveryStepAcrossThePiecesGetsTheRightBytes) {
  const uint64_t steps[] = {0, 1, 7, 100, 1000, 16383, 16384, 16385, 65537};
  const size_t lens[] = {1, 7, 10, 4096, 16383, 16384, 16385, 65537};
  const struct {
    const char *path;
    uint64_t size;
  } files[] = {{"/seq.bin", 3145728}, {"/pieces.bin", 1048576}, {"/whole-pieces.bin", 300000}};
  for (const auto &f : files) {
    uint64_t pos = 0;
    int reads = 0;
    for (int i = 0; i < 400 && pos < f.size; ++i) {
      // Now and then back to half way; else forward from where the last
      // call ended.
      const uint64_t offset = i % 11 == 10 ? pos / 2 : pos + steps[i % 9];
      const size_t len = lens[(i * 5) % 8];
      const size_t want = offset < f.size ? static_cast<size_t>(std::min<uint64_t>(len, f.size - offset)) : 0;
      ASSERT_TRUE(read_at(f.path, offset, len) == pattern(offset, want))
          << f.path << " at " << offset << " for " << len << " (call " << i << ")";
      pos = offset + want;
      ++reads;
    }
    EXPECT_GT(reads, 15) << f.path;
    EXPECT_EQ(read_at(f.path, f.size - 5, 10), pattern(f.size - 5, 5)) << f.path;
    EXPECT_EQ(read_at(f.path, f.size, 10), "") << f.path;
    EXPECT_EQ(read_at(f.path, f.size + 3, 10), "") << f.path;
  }
}

} // namespace
