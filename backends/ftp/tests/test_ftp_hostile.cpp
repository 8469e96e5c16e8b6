// SPDX-License-Identifier: MIT
// The ftp backend against scripted servers of the tests' own: a LIST in
// odd forms (DOS lines, garbage, links, a name that is not UTF-8), a
// server that stops in the middle of a listing, a PASV reply naming
// another host, and servers that fall silent: cancelled from another
// thread, and Ctrl-C in the command.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>

#include "backend_testing.h"
#include "ftp_servers.h"
#include "tarnu.h"
#include "tarnu_backend_ftp.h"

namespace {

// Monotonic, so that a change of the system clock cannot stretch or shorten a measured wait. 12 s
// and 345,678,901 ns give 12345.
long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// Six entries can be read: two files and a folder in the Unix form, a file and a folder in the DOS
// form, and the last line, which has no line end. The link and the line of no form are skipped and
// counted; "total 8" is passed over without being counted. The byte \xe9 alone is not valid UTF-8.
const char k_odd_listing[] =
    "total 8\r\n"
    "-rw-r--r--   1 u g 4 Jan  1  2020 unix file\r\n"
    "drwxr-xr-x   2 u g 4096 Jan  1  2020 unix folder\r\n"
    "01-02-20  03:04PM       <DIR>          dos folder\r\n"
    "01-02-20  03:04PM                   4 dos file.txt\r\n"
    "-rw-r--r--   1 u g 4 Jan  1  2020 caf\xe9.txt\r\n"
    "lrwxrwxrwx   1 u g 7 Jan  1  2020 link -> target\r\n"
    "this line fits no form\r\n"
    "-rw-r--r--   1 u g 4 Jan  1  2020 last without line end";

// Holds no server: each test starts its own, with a mode that sets how it misbehaves and the text
// it answers LIST with.
class FtpScripted : public ::testing::Test {
 protected:
  void SetUp() override {
    BK_REQUIRE(!ftp_testing::python_with("socket").empty(), "no python3");
    tarnu_reset();
    ASSERT_EQ(tarnu_register(tarnu_backend_ftp()), 0) << tarnu_last_error();
  }
  void TearDown() override { tarnu_reset(); }

  // The 20 seconds are far above the bounds the cancel tests allow, so a wait that ends in time
  // there was ended by the cancel and not by the timeout.
  static std::string config(const ftp_testing::server_base &s) {
    return "{\"url\":" + bk_testing::json_quote(s.url()) + ",\"timeout_ms\":20000}";
  }
};

// The entries loaded so far as one string, in listing order: a folder gets a "/" and each name
// ends in "|", as in "dos folder/|unix file|".
std::string names() {
  std::string out;
  for (int i = 0; i < tarnu_count(); ++i) {
    const tarnu_item *it = tarnu_item_at(i);
    out += std::string(tarnu_item_name(it)) + (tarnu_item_is_folder(it) ? "/" : "") + "|";
  }
  return out;
}

TEST_F(FtpScripted, OddListingLinesAreReadOrSkippedAndRawNamesGoBack) {
  ftp_testing::scripted_server s;
  ASSERT_TRUE(s.start("plain", k_odd_listing)) << s.error();
  ASSERT_EQ(tarnu_open("ftp", config(s).c_str()), 0) << tarnu_last_error();
  // The link and the line of no form are skipped; the host is told how many,
  // on the first page and still after the last.
  const char *skipped = "ftp: list '/': 2 lines of the server's LIST reply could not be read and were skipped";
  // Four to a page makes two pages of the six entries, so the note about skipped lines is checked
  // after the first and again after the second.
  ASSERT_EQ(tarnu_set_page_size(4), 0);
  ASSERT_EQ(tarnu_list("/"), 0) << tarnu_last_error();
  // The listing succeeded: the code is 0 although the error text holds the note.
  EXPECT_EQ(tarnu_last_code(), 0);
  EXPECT_STREQ(tarnu_last_error(), skipped);
  while (tarnu_list_next() > 0) {
  }
  EXPECT_STREQ(tarnu_last_error(), skipped);
  EXPECT_EQ(names(), "caf%E9.txt|dos file.txt|dos folder/|last without line end|unix file|unix folder/|");
  // The name that is not UTF-8 was escaped and kept, not rejected.
  EXPECT_EQ(tarnu_rejected(), 0);
  int status = 0;
  const std::string out = bk_testing::run_capture({TARNU_EXE, "--backend", "ftp:" + s.url(), "ls", "/"}, &status);
  // The command prints the same note in brackets behind its count of entries.
  EXPECT_NE(out.find("6 entries (" + std::string(skipped) + ")\n"), std::string::npos) << out;
  // The escaped name leads back to the server's bytes.
  char buf[16];
  uint64_t got = 0;
  ASSERT_EQ(tarnu_read("/caf%E9.txt", 0, buf, sizeof buf, &got), 0) << tarnu_last_error();
  EXPECT_EQ(std::string(buf, got), "data");
  EXPECT_NE(s.commands().find("RETR caf\xe9.txt\n"), std::string::npos) << s.commands();
  // A folder the server refuses to enter, missing from its parent.
  EXPECT_EQ(tarnu_list_all("/missing"), TARNU_NOT_FOUND) << tarnu_last_error();
  // This path exists but is a file, so the answer differs from that for the missing folder above.
  EXPECT_EQ(tarnu_list_all("/unix file"), TARNU_INVALID_ARG) << tarnu_last_error();
}

// Counts the places where what occurs. Each search goes on one character after the last match.
size_t count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(FtpScripted, AFileReadInOrderIsOneTransferOnOneConnection) {
  ftp_testing::scripted_server s;
  ASSERT_TRUE(s.start("plain", "-rw-r--r--   1 u g 200000 Jan  1  2020 big.bin\r\n")) << s.error();
  ASSERT_EQ(tarnu_open("ftp", config(s).c_str()), 0) << tarnu_last_error();
  // What the server sends as byte i of the file. The period of 251 does not divide the buffer size
  // of 7001, so bytes from a neighbouring call do not match.
  auto byte = [](uint64_t i) { return static_cast<char>(i % 251); };
  // Calls of odd sizes, so that chunks are cut and held between calls.
  static char buf[7001];
  // Reads until a call comes back short: 28 full calls of 7001 bytes make 196,028, and the 29th
  // gives the remaining 3,972.
  uint64_t at = 0, got = 0;
  do {
    ASSERT_EQ(tarnu_read("/big.bin", at, buf, sizeof buf, &got), 0) << at << ": " << tarnu_last_error();
    for (uint64_t i = 0; i < got; ++i) ASSERT_EQ(buf[i], byte(at + i)) << at + i;
    at += got;
  } while (got == sizeof buf);
  EXPECT_EQ(at, 200000u);
  // One RETR shows that the calls went on with the open transfer and did not start one each; one
  // CONNECT shows that the same connection served the listing and the login too.
  EXPECT_EQ(count(s.commands(), "RETR"), 1u) << s.commands();
  EXPECT_EQ(count(s.commands(), "CONNECT"), 1u) << s.commands();
  // A step back starts anew there, with REST.
  ASSERT_EQ(tarnu_read("/big.bin", 1234, buf, 10, &got), 0) << tarnu_last_error();
  ASSERT_EQ(got, 10u);
  // 1234 % 251 is 230, so data sent from the start of the file, where the first byte is 0, would
  // be noticed.
  EXPECT_EQ(buf[0], byte(1234));
  EXPECT_NE(s.commands().find("REST 1234\n"), std::string::npos) << s.commands();
}

TEST_F(FtpScripted, AReadEndsAtTheIdleTimeoutOrACancelWhenTheDataStop) {
  for (const bool cancel : {false, true}) {
    ftp_testing::scripted_server s;
    ASSERT_TRUE(s.start("stall_retr", "-rw-r--r--   1 u g 200000 Jan  1  2020 big.bin\r\n")) << s.error();
    const std::string cfg = "{\"url\":" + bk_testing::json_quote(s.url()) + ",\"timeout_ms\":" +
                            (cancel ? "20000" : "400") + "}";
    ASSERT_EQ(tarnu_open("ftp", cfg.c_str()), 0) << tarnu_last_error();
    static char buf[100000];
    uint64_t got = 0;
    // The cancel once the server saw the RETR: the read is under way then
    // (it sent the command) and waits for data that never come; ignored,
    // the read would end at the 20 s timeout instead, as TARNU_TRANSPORT.
    long long cancelled_at = 0;
    std::thread canceller([&] {
      if (!cancel) return;
      for (int i = 0; i < 500 && s.commands().find("RETR") == std::string::npos; ++i) usleep(20000);
      cancelled_at = now_ms();
      tarnu_cancel();
    });
    const long long start = now_ms();
    const int rc = tarnu_read("/big.bin", 0, buf, sizeof buf, &got);
    const long long ended = now_ms();
    canceller.join();
    if (cancel) {
      EXPECT_EQ(rc, TARNU_CANCELLED) << tarnu_last_error();
      EXPECT_LE(ended - cancelled_at, bk_testing::bound_ms(5000));
    } else {
      EXPECT_EQ(rc, TARNU_TRANSPORT) << tarnu_last_error();
      EXPECT_NE(strstr(tarnu_last_error(), "no data for 400 ms (timeout_ms)"), nullptr) << tarnu_last_error();
      EXPECT_GE(ended - start, 400);
      EXPECT_LE(ended - start, bk_testing::bound_ms(8000));
    }
    tarnu_close();
  }
}

// The wait for data is timed from the last bytes that came, not from the
// start of the call: a read of 50,000 bytes that come in pieces of 1,000,
// one each 100 ms, takes five seconds and must not end at the 3 s timeout.
TEST_F(FtpScripted, AReadWhoseDataKeepComingOutlastsTheIdleTimeout) {
  ftp_testing::scripted_server s;
  ASSERT_TRUE(s.start("slow_retr", "-rw-r--r--   1 u g 200000 Jan  1  2020 big.bin\r\n")) << s.error();
  const std::string cfg = "{\"url\":" + bk_testing::json_quote(s.url()) + ",\"timeout_ms\":3000}";
  ASSERT_EQ(tarnu_open("ftp", cfg.c_str()), 0) << tarnu_last_error();
  static char buf[50000];
  uint64_t got = 0;
  const long long start = now_ms();
  ASSERT_EQ(tarnu_read("/big.bin", 0, buf, sizeof buf, &got), 0) << tarnu_last_error();
  EXPECT_GE(now_ms() - start, 3000);
  ASSERT_EQ(got, sizeof buf);
  for (uint64_t i = 0; i < got; ++i) ASSERT_EQ(buf[i], static_cast<char>(i % 251)) << i;
  tarnu_close();
}

// Calls in order of sizes that end inside the pieces the transfer brings
// (curl hands on at most 16 KiB a time), before and past their edges, and
// small calls served one after another from what a piece left over: every
// byte as the file holds it, on one RETR.
TEST_F(FtpScripted, ReadsOfEverySizeCrossThePiecesEdgesByteExact) {
  ftp_testing::scripted_server s;
  ASSERT_TRUE(s.start("plain", "-rw-r--r--   1 u g 200000 Jan  1  2020 big.bin\r\n")) << s.error();
  ASSERT_EQ(tarnu_open("ftp", config(s).c_str()), 0) << tarnu_last_error();
  const uint64_t sizes[] = {10, 100, 100, 100, 1, 16173, 16384, 16385, 16383, 1, 65537, 3, 40000, 100000};
  static char buf[100000];
  uint64_t at = 0;
  for (const uint64_t n : sizes) {
    uint64_t got = 0;
    ASSERT_EQ(tarnu_read("/big.bin", at, buf, n, &got), 0) << at << ": " << tarnu_last_error();
    ASSERT_EQ(got, std::min<uint64_t>(n, 200000 - at)) << at;
    for (uint64_t i = 0; i < got; ++i) ASSERT_EQ(buf[i], static_cast<char>((at + i) % 251)) << at + i;
    at += got;
  }
  EXPECT_EQ(at, 200000u);
  EXPECT_EQ(count(s.commands(), "RETR"), 1u) << s.commands();
}

// Each phase against a server that falls silent in it, with a short bound
// for the phase and a long one (20 s) for the other: the greeting and the
// login are bounded by connect_timeout_ms (and by timeout_ms: curl takes
// both as part of connecting), a command after the login, a listing's
// transfer (as a whole) and the QUIT of close by timeout_ms. Each must end after its short bound and well before
// the long one.
TEST_F(FtpScripted, EachPhaseEndsAtItsOwnDeadline) {
  enum op { open, list, close };
  struct {
    const char *mode;
    op what;
    int connect_ms, timeout_ms;
  } const cases[] = {
      {"stall", open, 500, 20000},       // the greeting
      {"stall", open, 20000, 1000},      // the greeting, by the other bound
      {"stall_pass", open, 500, 20000},  // the login
      {"stall_epsv", list, 20000, 1000}, // a command after the login
      {"stall_list", list, 20000, 1000}, // a listing whose data stop
      {"stall_quit", close, 20000, 1000}, // the QUIT of close
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.what) + " connect " + std::to_string(c.connect_ms) +
                 " timeout " + std::to_string(c.timeout_ms));
    ftp_testing::scripted_server s;
    ASSERT_TRUE(s.start(c.mode, k_odd_listing)) << s.error();
    const std::string cfg = "{\"url\":" + bk_testing::json_quote(s.url()) + ",\"connect_timeout_ms\":" +
                            std::to_string(c.connect_ms) + ",\"timeout_ms\":" + std::to_string(c.timeout_ms) + "}";
    if (c.what != open) {
      ASSERT_EQ(tarnu_open("ftp", cfg.c_str()), 0) << tarnu_last_error();
    }
    const long long start = now_ms();
    int rc = 0;
    if (c.what == open) rc = tarnu_open("ftp", cfg.c_str());
    if (c.what == list) rc = tarnu_list_all("/");
    if (c.what == close) tarnu_close();
    const long long took = now_ms() - start;
    if (c.what != close) {
      EXPECT_EQ(rc, TARNU_TRANSPORT) << tarnu_last_error();
    }
    const int bound = std::min(c.connect_ms, c.timeout_ms);
    EXPECT_GE(took, bound - bound / 10);
    EXPECT_LT(took, bound + 8000);
    printf("[ deadline ] %s: %lld ms (bound %d ms)\n", c.mode, took, bound);
    if (c.what == close) {
      EXPECT_NE(s.commands().find("QUIT"), std::string::npos) << s.commands();
    }
    tarnu_close();
  }
}

// With a charset given, the server's byte \xe9 is shown as the UTF-8 letter and not as "%E9", and
// it must be turned back into that byte whenever the name is sent.
TEST_F(FtpScripted, ACharsetConvertsNamesBothWays) {
  ftp_testing::scripted_server s;
  ASSERT_TRUE(s.start("plain", k_odd_listing)) << s.error();
  const std::string cfg = "{\"url\":" + bk_testing::json_quote(s.url()) + ",\"charset\":\"ISO-8859-1\"}";
  ASSERT_EQ(tarnu_open("ftp", cfg.c_str()), 0) << tarnu_last_error();
  ASSERT_EQ(tarnu_list_all("/"), 0) << tarnu_last_error();
  EXPECT_EQ(names(), "caf\xc3\xa9.txt|dos file.txt|dos folder/|last without line end|unix file|unix folder/|");
  char buf[16];
  uint64_t got = 0;
  ASSERT_EQ(tarnu_read("/caf\xc3\xa9.txt", 0, buf, sizeof buf, &got), 0) << tarnu_last_error();
  EXPECT_NE(s.commands().find("RETR caf\xe9.txt\n"), std::string::npos) << s.commands();
  const char *loc = tarnu_locator("/caf\xc3\xa9.txt");
  ASSERT_NE(loc, nullptr) << tarnu_last_error();
  // The locator carries the server's own byte, %E9, and not the UTF-8 form %C3%A9 of the name
  // shown.
  EXPECT_EQ(std::string(loc), s.url("/caf%E9.txt"));
  // The server is not asked to switch to UTF-8 then.
  EXPECT_EQ(s.commands().find("OPTS UTF8"), std::string::npos) << s.commands();
  tarnu_close();
  const std::string bad = "{\"url\":" + bk_testing::json_quote(s.url()) + ",\"charset\":\"no-such-charset\"}";
  // An unknown charset is found at open, before any name needs converting.
  EXPECT_EQ(tarnu_open("ftp", bad.c_str()), TARNU_BAD_CONFIG) << tarnu_last_error();
}

TEST_F(FtpScripted, APasvReplyNamingAnotherHostIsNotFollowed) {
  ftp_testing::scripted_server s;
  ASSERT_TRUE(s.start("pasv_elsewhere", k_odd_listing)) << s.error();
  ASSERT_EQ(tarnu_open("ftp", config(s).c_str()), 0) << tarnu_last_error();
  // The reply names 127.0.0.2, where nothing listens: the data connection
  // goes to the control connection's host, 127.0.0.1.
  ASSERT_EQ(tarnu_list_all("/"), 0) << tarnu_last_error();
  // All six entries came, so the data connection did reach the server that answers.
  EXPECT_EQ(tarnu_count(), 6);
  EXPECT_NE(s.commands().find("PASV"), std::string::npos) << s.commands();
  // Nor did the backend turn to active mode, where the server would connect back to it.
  EXPECT_EQ(s.commands().find("PORT"), std::string::npos) << s.commands();
}

// curl reports every 421 as "Timeout was reached" and a refused PROT P as
// "AUTH TLS refused"; the messages say what the server said or refused,
// with no password in them.
TEST_F(FtpScripted, RepliesThatEndTheSessionAreReportedInTheServersWords) {
  bk_testing::temp_dir pw;
  const std::string password = "Pw-n0t-in-messages";
  const std::string file = pw.file("pw", password + "\n");
  struct {
    const char *mode;
    const char *says;  // in the message
    bool tls_hint;     // the message says to set "tls":"explicit"
  } const cases[] = {
      {"busy", "the server closed the session: 421 Too many connections (1) from this IP", false},
      {"tls_required", "the server closed the session: 421 cleartext sessions not accepted, reconnect using TLS", true},
      {"prot_refused", "refused TLS on the data connections (PBSZ/PROT P refused: 536 PROT P not allowed here)", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mode);
    ftp_testing::scripted_server s;
    ASSERT_TRUE(s.start(c.mode, k_odd_listing)) << s.error();
    std::string cfg = "{\"url\":" + bk_testing::json_quote(s.url()) +
                      ",\"timeout_ms\":20000,\"user\":\"alice\",\"password_file\":" + bk_testing::json_quote(file);
    cfg += s.ca_file().empty() ? std::string(",\"allow_plain_auth\":true")
                               : ",\"tls\":\"explicit\",\"ca_file\":" + bk_testing::json_quote(s.ca_file());
    EXPECT_EQ(tarnu_open("ftp", (cfg + "}").c_str()), TARNU_TRANSPORT);
    const std::string msg = tarnu_last_error();
    EXPECT_NE(msg.find(c.says), std::string::npos) << msg;
    EXPECT_EQ(msg.find("Timeout was reached"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("AUTH TLS refused"), std::string::npos) << msg;
    EXPECT_EQ(msg.find("set \"tls\":\"explicit\"") != std::string::npos, c.tls_hint) << msg;
    EXPECT_EQ(msg.find(password), std::string::npos) << msg;
    EXPECT_EQ(msg.find("alice"), std::string::npos) << msg;
    tarnu_close();
  }
}

// A passive reply (EPSV's 229 or PASV's 227) naming a privileged port of
// the server's host is not followed: nothing connects there, and the
// message says why.
TEST_F(FtpScripted, APassiveReplyNamingAPrivilegedPortIsRefused) {
  struct {
    const char *mode, *says;
  } const cases[] = {
      {"epsv_privileged", "passive reply named port 21, a privileged port"},
      {"pasv_privileged", "passive reply named port 1023, a privileged port"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.mode);
    ftp_testing::scripted_server s;
    ASSERT_TRUE(s.start(c.mode, k_odd_listing)) << s.error();
    ASSERT_EQ(tarnu_open("ftp", config(s).c_str()), 0) << tarnu_last_error();
    EXPECT_EQ(tarnu_list_all("/"), TARNU_TRANSPORT);
    EXPECT_NE(strstr(tarnu_last_error(), c.says), nullptr) << tarnu_last_error();
    char buf[8];
    uint64_t got = 99;
    // The next request fails too (after EPSV failed, curl asks the same
    // connection only PASV, which that server refuses).
    EXPECT_EQ(tarnu_read("/big.bin", 0, buf, sizeof buf, &got), TARNU_TRANSPORT);
    if (strcmp(c.mode, "pasv_privileged") == 0) {
      EXPECT_NE(strstr(tarnu_last_error(), c.says), nullptr) << tarnu_last_error();
    }
    tarnu_close();
  }
}

// A read at or past the end reads 0 bytes, up to the last offset there is,
// and the session reads on after it.
TEST_F(FtpScripted, AReadAtOrPastTheEndReadsNothing) {
  ftp_testing::scripted_server s;
  ASSERT_TRUE(s.start("plain", "-rw-r--r--   1 u g 200000 Jan  1  2020 big.bin\r\n")) << s.error();
  ASSERT_EQ(tarnu_open("ftp", config(s).c_str()), 0) << tarnu_last_error();
  char buf[16];
  for (const uint64_t at : {uint64_t{200000}, uint64_t{200001}, uint64_t{1} << 63, ~uint64_t{0}}) {
    uint64_t got = 99;
    EXPECT_EQ(tarnu_read("/big.bin", at, buf, sizeof buf, &got), 0) << at << ": " << tarnu_last_error();
    EXPECT_EQ(got, 0u) << at;
  }
  uint64_t got = 0;
  ASSERT_EQ(tarnu_read("/big.bin", 199990, buf, sizeof buf, &got), 0) << tarnu_last_error();
  ASSERT_EQ(got, 10u);
  for (uint64_t i = 0; i < got; ++i) EXPECT_EQ(buf[i], static_cast<char>((199990 + i) % 251)) << i;
}

// A server without REST: a read at an offset reads from 0 and drops the
// bytes before it; reads on in order, and steps forward, stay one transfer;
// only a step back reads from 0 again.
TEST_F(FtpScripted, AServerWithoutRestIsReadFromTheStartByteExact) {
  ftp_testing::scripted_server s;
  ASSERT_TRUE(s.start("no_rest", "-rw-r--r--   1 u g 200000 Jan  1  2020 big.bin\r\n")) << s.error();
  ASSERT_EQ(tarnu_open("ftp", config(s).c_str()), 0) << tarnu_last_error();
  static char buf[7001];
  auto read_at = [&](uint64_t at, size_t len) -> uint64_t {
    uint64_t got = 0;
    EXPECT_EQ(tarnu_read("/big.bin", at, buf, len, &got), 0) << at << ": " << tarnu_last_error();
    for (uint64_t i = 0; i < got; ++i)
      if (buf[i] != static_cast<char>((at + i) % 251)) {
        ADD_FAILURE() << "byte " << at + i;
        break;
      }
    return got;
  };
  EXPECT_EQ(read_at(1234, 10), 10u);
  uint64_t at = 1244;
  for (int i = 0; i < 10; ++i) at += read_at(at, sizeof buf);
  at += 50000; // a step forward, past what the last chunk held
  for (uint64_t got = sizeof buf; got == sizeof buf && at < 200000;) at += got = read_at(at, sizeof buf);
  EXPECT_EQ(at, 200000u);
  EXPECT_EQ(count(s.commands(), "RETR"), 1u) << s.commands();
  EXPECT_EQ(count(s.commands(), "REST"), 1u) << s.commands();
  EXPECT_EQ(read_at(100, 3), 3u); // a step back: from 0 again
  EXPECT_EQ(read_at(103, 5), 5u);
  EXPECT_EQ(read_at(109, 7001), 7001u); // a step forward of one byte, within the held chunk
  EXPECT_EQ(count(s.commands(), "RETR"), 2u) << s.commands();
  EXPECT_EQ(count(s.commands(), "REST"), 1u) << s.commands();
}

// A server that allows one connection per client and frees its slot a
// moment after a connection ends: a transfer stopped early (a read
// elsewhere, a listing) costs curl that control connection, and the new
// one is turned away with 421 until the slot is free; it is tried again,
// so every request still succeeds.
TEST_F(FtpScripted, AServerOfOneConnectionPerClientKeepsWorkingAfterStoppedTransfers) {
  ftp_testing::scripted_server s;
  ASSERT_TRUE(s.start("one_per_client", "-rw-r--r--   1 u g 200000 Jan  1  2020 big.bin\r\n")) << s.error();
  ASSERT_EQ(tarnu_open("ftp", config(s).c_str()), 0) << tarnu_last_error();
  static char buf[5000];
  auto read_at = [&](uint64_t at) {
    uint64_t got = 0;
    ASSERT_EQ(tarnu_read("/big.bin", at, buf, sizeof buf, &got), 0) << at << ": " << tarnu_last_error();
    ASSERT_EQ(got, sizeof buf) << at;
    for (uint64_t i = 0; i < got; ++i) ASSERT_EQ(buf[i], static_cast<char>((at + i) % 251)) << at + i;
  };
  for (const uint64_t at : {uint64_t{0}, uint64_t{100000}, uint64_t{7}}) {
    read_at(at); // the step to the next stops this transfer
  }
  ASSERT_EQ(tarnu_list_all("/"), 0) << tarnu_last_error(); // stops the last one
  EXPECT_EQ(tarnu_count(), 1);
  read_at(190000);
  EXPECT_GE(count(s.commands(), "REFUSED"), 1u) << s.commands();
}

TEST_F(FtpScripted, AServerThatStopsMidListingFailsTheListingWhole) {
  std::string listing;
  // Long enough for the server to break off with many complete lines already sent, which must not
  // pass for a whole listing.
  for (int i = 0; i < 2000; ++i) listing += "-rw-r--r--   1 u g 4 Jan  1  2020 file" + std::to_string(i) + "\r\n";
  ftp_testing::scripted_server s;
  ASSERT_TRUE(s.start("cut", listing)) << s.error();
  ASSERT_EQ(tarnu_open("ftp", config(s).c_str()), 0) << tarnu_last_error();
  const long long start = now_ms();
  EXPECT_EQ(tarnu_list_all("/"), TARNU_TRANSPORT) << tarnu_last_error();
  // Well below the timeout of 20 seconds: the broken connection itself must end the listing.
  EXPECT_LT(now_ms() - start, 10000);
  // The entries that arrived before the break are not left behind as a partial listing.
  EXPECT_EQ(tarnu_count(), 0);
  EXPECT_NE(strstr(tarnu_last_error(), "ftp: list '/'"), nullptr) << tarnu_last_error();
}

// The folder limit counts the entries a listing shows (not the lines
// skipped): one past it fails the listing with the key named, and leaves
// the connection usable; at the limit the folder lists in full.
TEST_F(FtpScripted, TheFolderLimitFailsALargerFolderAndListsOneWithinIt) {
  ftp_testing::scripted_server s;
  ASSERT_TRUE(s.start("plain", k_odd_listing)) << s.error();
  const auto limited = [&](int n) {
    return "{\"url\":" + bk_testing::json_quote(s.url()) + ",\"max_folder_entries\":" + std::to_string(n) + "}";
  };
  ASSERT_EQ(tarnu_open("ftp", limited(5).c_str()), 0) << tarnu_last_error();
  EXPECT_EQ(tarnu_list_all("/"), TARNU_TRANSPORT) << tarnu_last_error();
  EXPECT_STREQ(tarnu_last_error(), "ftp: list '/': the folder holds more than 5 entries (max_folder_entries)");
  EXPECT_EQ(tarnu_count(), 0);
  tarnu_item item = {};
  ASSERT_EQ(tarnu_get("/unix file", &item), 0) << tarnu_last_error();
  EXPECT_EQ(item.size, 4);
  tarnu_close();
  ASSERT_EQ(tarnu_open("ftp", limited(6).c_str()), 0) << tarnu_last_error();
  ASSERT_EQ(tarnu_list_all("/"), 0) << tarnu_last_error();
  EXPECT_EQ(names(), "caf%E9.txt|dos file.txt|dos folder/|last without line end|unix file|unix folder/|");
  tarnu_close();
  // In bytes of names: 71 in all; the first entry, "unix file", has 9.
  const auto bytes = [&](int n) {
    return "{\"url\":" + bk_testing::json_quote(s.url()) + ",\"max_folder_bytes\":" + std::to_string(n) + "}";
  };
  for (const int n : {71, 70, 9, 8}) {
    SCOPED_TRACE("max_folder_bytes " + std::to_string(n));
    ASSERT_EQ(tarnu_open("ftp", bytes(n).c_str()), 0) << tarnu_last_error();
    if (n == 71) {
      EXPECT_EQ(tarnu_list_all("/"), 0) << tarnu_last_error();
      EXPECT_EQ(tarnu_count(), 6);
    } else {
      EXPECT_EQ(tarnu_list_all("/"), TARNU_TRANSPORT) << tarnu_last_error();
      EXPECT_EQ("ftp: list '/': the folder holds more than " + std::to_string(n) +
                    " bytes of names (max_folder_bytes)",
                tarnu_last_error());
    }
    tarnu_close();
  }
}

TEST_F(FtpScripted, ACancelEndsTheWaitOnASilentServer) {
  // open waits for the greeting; a listing, and a stat (read from the
  // parent's LIST, as the server has no MLST), wait in the middle of LIST.
  enum op { open, list, stat };
  struct {
    const char *mode;
    op what;
  } const cases[] = {{"stall", open}, {"stall_list", list}, {"stall_list", stat}};
  for (const auto &c : cases) {
    ftp_testing::scripted_server s;
    ASSERT_TRUE(s.start(c.mode, k_odd_listing)) << s.error();
    if (c.what != open) {
      ASSERT_EQ(tarnu_open("ftp", config(s).c_str()), 0) << tarnu_last_error();
    }
    const std::string marker = c.what != open ? "LIST" : "CONNECT";
    // The cancel once the server saw the connection or the LIST: the call
    // is under way then and waits for an answer that never comes; ignored,
    // it would end at the 20 s timeout instead, as TARNU_TRANSPORT.
    long long cancelled_at = 0;
    std::thread canceller([&] {
      for (int i = 0; i < 500 && s.commands().find(marker) == std::string::npos; ++i) usleep(20000);
      cancelled_at = now_ms();
      tarnu_cancel();
    });
    tarnu_item item = {};
    const int rc = c.what == list   ? tarnu_list_all("/")
                   : c.what == stat ? tarnu_get("/unix file", &item)
                                    : tarnu_open("ftp", config(s).c_str());
    const long long ended = now_ms();
    canceller.join();
    EXPECT_EQ(rc, TARNU_CANCELLED) << c.mode << " " << c.what << ": " << tarnu_last_error();
    EXPECT_LE(ended - cancelled_at, bk_testing::bound_ms(5000)) << c.mode << " " << c.what;
    tarnu_close();
  }
}

TEST_F(FtpScripted, CtrlCEndsTheCommandOnASilentServer) {
  // A bare ls hangs while the connection is opened; with a path, on the other server, it hangs
  // inside LIST. The marker tells ctrl_c when the command has got there.
  struct {
    const char *mode, *marker;
    std::vector<std::string> command;
  } const cases[] = {{"stall", "CONNECT", {"ls"}}, {"stall_list", "LIST", {"ls", "/"}}};
  for (const auto &c : cases) {
    ftp_testing::scripted_server s;
    ASSERT_TRUE(s.start(c.mode, k_odd_listing)) << s.error();
    std::vector<std::string> args = {"--backend", "ftp:" + s.url()};
    args.insert(args.end(), c.command.begin(), c.command.end());
    int status = 0;
    const long long took =
        bk_testing::ctrl_c(TARNU_EXE, args, [&] { return s.commands().find(c.marker) != std::string::npos; }, &status);
    ASSERT_GE(took, 0) << c.mode << ": the server was never reached, or the command did not end";
    // 130 is 128 plus 2, the number of SIGINT. WIFEXITED also requires that the command ended by
    // its own exit and was not killed by the signal.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << c.mode << ": " << status;
    EXPECT_LE(took, bk_testing::bound_ms(1000)) << c.mode << ": ms from SIGINT to the command's exit";
  }
}

} // namespace
