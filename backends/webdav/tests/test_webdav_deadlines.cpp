// SPDX-License-Identifier: MIT
// Each deadline of the webdav backend in the phase it bounds, against
// listeners of the test's own: connect_timeout_ms while the connection is
// made (a listener whose queue is full) and while the TLS handshake waits
// (a listener that accepts and never answers), timeout_ms while a
// PROPFIND's answer has not begun, for a PROPFIND after a read (whose GET
// has no whole-request bound of its own), and while a GET's answer has not
// begun. Every case sets a short bound for its phase and long ones (20 s)
// for the others, so only the bound under test can end it in time; the
// listeners close every connection after 8 s, so a bound that is missing
// shows as a failure rather than a hung test.
#include <ctype.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend_testing.h"
#include "dav_servers.h"
#include "tarnu.h"
#include "tarnu_backend_webdav.h"

namespace {

using dav_testing::answer_207;
using dav_testing::now_ms;

// The open's phases get 300 ms beside 20 s. After an answered open the same
// key also bounds the requests that are answered (the open's, the read's
// PROPFIND), so there the short bound is 1 s, which a loaded machine
// cannot miss while the listener answers at once.
constexpr long long k_short = 300, k_request = 1000, k_long = 20000, k_lifetime = 8000;
// Well past the short bound on a loaded machine, well before the listener
// gives up.
constexpr long long k_upper = 5000;

std::string config(int port, bool tls, long long connect_ms, long long timeout_ms) {
  return "{\"url\":\"" + std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) +
         "/\",\"connect_timeout_ms\":" + std::to_string(connect_ms) + ",\"timeout_ms\":" +
         std::to_string(timeout_ms) + "}";
}

// curl words it "timed out", "Timeout was reached" or "connection timeout".
bool says_timeout(std::string why) {
  for (char &ch : why) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
  return why.find("timed out") != std::string::npos || why.find("timeout") != std::string::npos;
}

class WebdavDeadlines : public ::testing::Test {
 protected:
  void SetUp() override {
    tarnu_reset();
    ASSERT_EQ(tarnu_register(tarnu_backend_webdav()), 0) << tarnu_last_error();
  }
  void TearDown() override { tarnu_reset(); }
};

// The open fails within the phase's bound: connecting, or the TLS
// handshake (part of the connection: connect_timeout_ms), or the first
// byte of the root's answer (timeout_ms).
TEST_F(WebdavDeadlines, EachPhaseOfTheOpenEndsAtItsOwnBound) {
  struct {
    const char *phase;
    bool full_queue, tls;
    long long connect_ms, timeout_ms;
  } const cases[] = {
      {"connect", true, false, k_short, k_long},
      {"TLS handshake", false, true, k_short, k_long},
      {"first byte of the answer", false, false, k_long, k_short},
  };
  for (const auto &c : cases) {
    bk_testing::full_listener full;
    dav_testing::silent_server silent({}, k_lifetime);
    const int port = c.full_queue ? full.port() : silent.port();
    ASSERT_NE(port, 0) << c.phase << ": no listener";
    const long long start = now_ms();
    EXPECT_EQ(tarnu_open("webdav", config(port, c.tls, c.connect_ms, c.timeout_ms).c_str()), TARNU_TRANSPORT)
        << c.phase;
    const long long took = now_ms() - start;
    EXPECT_EQ(std::string(tarnu_last_error()).rfind("webdav: open '/': ", 0), 0u) << c.phase << ": " << tarnu_last_error();
    EXPECT_TRUE(says_timeout(tarnu_last_error())) << c.phase << ": " << tarnu_last_error();
    EXPECT_GE(took, k_short - 10) << c.phase;
    EXPECT_LT(took, k_upper) << c.phase << ": ms until the open failed";
    if (!c.full_queue) {
      EXPECT_GT(c.tls ? silent.bytes() : silent.requests(), 0) << c.phase << ": the listener saw nothing";
    }
  }
}

// After an answered open: a GET whose answer never begins ends after
// timeout_ms of silence, and a PROPFIND after a read is bounded by
// timeout_ms again (the read's GET ran without a whole-request bound).
TEST_F(WebdavDeadlines, EachRequestAfterTheOpenIsBounded) {
  const std::string root = answer_207("/", true), file = answer_207("/x", false);
  const std::string got = "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 0-4/5\r\nContent-Length: 5\r\n\r\nhello";
  struct {
    const char *phase;
    std::vector<std::string> answers; // before the silence
    bool read_first;                  // read /x whole before the silent request
    const char *word;                 // of the operation that meets the silence
  } const cases[] = {
      {"first byte of a GET", {root, file}, false, "read"},
      {"a PROPFIND after a read", {root, file, got}, true, "list"},
  };
  for (const auto &c : cases) {
    dav_testing::silent_server server(c.answers, k_lifetime);
    ASSERT_NE(server.port(), 0) << "no listener";
    ASSERT_EQ(tarnu_open("webdav", config(server.port(), false, k_long, k_request).c_str()), 0)
        << c.phase << ": " << tarnu_last_error();
    char buf[64];
    uint64_t n = 0;
    if (c.read_first) {
      ASSERT_EQ(tarnu_read("/x", 0, buf, sizeof buf, &n), 0) << c.phase << ": " << tarnu_last_error();
      ASSERT_EQ(std::string(buf, n), "hello");
    }
    const long long start = now_ms();
    const int rc = std::string(c.word) == "read" ? tarnu_read("/x", 0, buf, sizeof buf, &n) : tarnu_list("/");
    const long long took = now_ms() - start;
    EXPECT_EQ(rc, TARNU_TRANSPORT) << c.phase << ": " << tarnu_last_error();
    EXPECT_EQ(std::string(tarnu_last_error()).rfind(std::string("webdav: ") + c.word + " '/", 0), 0u)
        << c.phase << ": " << tarnu_last_error();
    EXPECT_GE(took, k_request - 10) << c.phase;
    EXPECT_LT(took, k_upper) << c.phase << ": ms until the request failed";
    EXPECT_EQ(server.requests(), static_cast<int>(c.answers.size()) + 1) << c.phase;
    tarnu_close();
  }
}

} // namespace
