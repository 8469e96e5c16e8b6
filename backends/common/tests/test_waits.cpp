// SPDX-License-Identifier: MIT
// The two waits the backends share, on their own: the socket watch that
// ends a blocking call by shutting its socket down, and the curl loop that
// ends a transfer on a cancel or once the answer goes silent.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "curl_wait.h"
#include "socket_watch.h"
#include "tarnu.h"

namespace {

// Every blocking receive of these tests ends after this long even if no
// watch ends it, so that a broken watch fails the test instead of hanging.
constexpr int k_backstop_s = 20;

void backstop(int fd) {
  timeval tv = {k_backstop_s, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

// Clears a host cancel raised by a test: an operation of the library
// starts by clearing it, and a read with no backend open is one.
void clear_host_cancel() {
  uint64_t got;
  tarnu_read("/", 0, nullptr, 0, &got);
  ASSERT_EQ(tarnu_cancel_requested(), 0);
}

// One blocking call under the watch: a receive on one end of a fresh
// socket pair (with `waiting` bytes already sent to it), armed with a
// deadline deadline_ms from now. What the receive returned, how the watch
// says the call ended, and how long it took.
struct watched {
  ssize_t n;
  bk_watch_end end;
  long long ms;
};
watched watched_recv(long long deadline_ms, const volatile int *cancel, bool heed_host, int waiting = 0) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return {-2, BK_WATCH_DONE, 0};
  backstop(sv[0]);
  for (int i = 0; i < waiting; ++i) (void)!write(sv[1], "x", 1);
  const long long start = bk_watch_now_ms();
  bk_socket_watch_arm(sv[0], start + deadline_ms, cancel, heed_host);
  char buf[16];
  const ssize_t n = recv(sv[0], buf, 1, 0);
  watched w = {n, bk_socket_watch_disarm(), bk_watch_now_ms() - start};
  if (w.end == BK_WATCH_DONE && n == 1) {
    // Nothing was shut down: the socket still carries the next byte.
    (void)!write(sv[1], "y", 1);
    EXPECT_EQ(recv(sv[0], buf, 1, 0), 1);
  }
  close(sv[0]);
  close(sv[1]);
  return w;
}

TEST(SocketWatch, EndsTheCallOnEachFlagAndAtItsDeadlineOnly) {
  ASSERT_EQ(bk_socket_watch_start(), 0);
  constexpr long long k_long = 15000, k_short = 500;

  // A call that ends of its own is left alone.
  watched w = watched_recv(k_long, nullptr, true, 1);
  EXPECT_EQ(w.n, 1);
  EXPECT_EQ(w.end, BK_WATCH_DONE);

  // The request's own flag ends the call long before its deadline.
  volatile int flag = 1;
  w = watched_recv(k_long, &flag, false);
  EXPECT_EQ(w.n, 0) << "the shutdown ends the receive";
  EXPECT_EQ(w.end, BK_WATCH_CANCELLED);
  EXPECT_LT(w.ms, k_long / 2);

  // The host's cancel, only where it is to be heeded.
  tarnu_cancel();
  w = watched_recv(k_long, nullptr, true);
  EXPECT_EQ(w.n, 0);
  EXPECT_EQ(w.end, BK_WATCH_CANCELLED);
  EXPECT_LT(w.ms, k_long / 2);
  w = watched_recv(k_short, nullptr, false);
  EXPECT_EQ(w.n, 0);
  EXPECT_EQ(w.end, BK_WATCH_TIMED_OUT) << "a close does not hear the host's cancel";
  EXPECT_GE(w.ms, k_short);
  clear_host_cancel();

  // The deadline: not before it, and well before the backstop.
  w = watched_recv(k_short, nullptr, true);
  EXPECT_EQ(w.n, 0);
  EXPECT_EQ(w.end, BK_WATCH_TIMED_OUT);
  EXPECT_GE(w.ms, k_short);
  EXPECT_LT(w.ms, 8000);
}

// A scripted HTTP server on 127.0.0.1 for one request: it answers a head
// with Content-Length body_len, then sends `sent` bytes of the body one
// every gap_ms, then stays silent until the client goes away (or, with
// hang_up, closes the connection at once).
struct http_server {
  int lfd = -1;
  int port = 0;
  std::thread thread;

  bool start(int body_len, int sent, int gap_ms, bool answer = true, bool hang_up = false) {
    lfd = socket(AF_INET, SOCK_STREAM, 0);
    if (lfd < 0) return false;
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(lfd, 1) != 0 ||
        getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
      return false;
    port = ntohs(a.sin_port);
    thread = std::thread([=] { serve(body_len, sent, gap_ms, answer, hang_up); });
    return true;
  }
  void serve(int body_len, int sent, int gap_ms, bool answer, bool hang_up) {
    const int fd = accept(lfd, nullptr, nullptr);
    if (fd < 0) return;
    backstop(fd);
    std::string request;
    char buf[512];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 8192) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    if (answer) {
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_len) + "\r\n\r\n";
      (void)!send(fd, head.data(), head.size(), MSG_NOSIGNAL);
      for (int i = 0; i < sent; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
        if (send(fd, "b", 1, MSG_NOSIGNAL) != 1) break;
      }
    }
    while (!hang_up && recv(fd, buf, sizeof buf, 0) > 0) {
    }
    close(fd);
  }
  ~http_server() {
    if (thread.joinable()) thread.join();
    if (lfd >= 0) close(lfd);
  }
};

size_t collect(char *p, size_t size, size_t n, void *ud) {
  static_cast<std::string *>(ud)->append(p, size * n);
  return size * n;
}

struct driven {
  bk_curl_outcome o;
  std::string body;
  long long ms;
};

// One GET of the server's answer through bk_curl_drive; the transfer's own
// bound is long, so that only the wait under test can end it early.
driven drive(const http_server &s, uint64_t idle_ms, const volatile int *cancel) {
  driven d = {};
  CURLM *multi = curl_multi_init();
  CURL *easy = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(s.port) + "/";
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 30000L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &d.body);
  const long long start = bk_watch_now_ms();
  d.o = bk_curl_drive(multi, easy, cancel, idle_ms);
  d.ms = bk_watch_now_ms() - start;
  curl_easy_cleanup(easy);  // closes the connection: the server's thread ends
  curl_multi_cleanup(multi);
  return d;
}

// Bytes that come more often than idle_ms keep the transfer going for
// longer than idle_ms in all: the silence is counted from the last byte.
TEST(CurlDrive, EveryByteOfTheAnswerRestartsTheIdleWait) {
  constexpr uint64_t k_idle = 1500;
  constexpr int k_bytes = 30, k_gap = 80;  // 2.4 s in all, gaps of 1/19 of the wait
  http_server s;
  ASSERT_TRUE(s.start(k_bytes, k_bytes, k_gap));
  const driven d = drive(s, k_idle, nullptr);
  EXPECT_FALSE(d.o.idle);
  EXPECT_FALSE(d.o.cancelled);
  EXPECT_EQ(d.o.result, CURLE_OK);
  EXPECT_EQ(d.body, std::string(k_bytes, 'b'));
  EXPECT_GE(d.ms, static_cast<long long>(k_idle)) << "the answer took longer than one wait";
}

// The transfer's own end reaches the caller: an answer cut short by the
// server is no success.
TEST(CurlDrive, AnAnswerCutShortEndsWithCurlsOwnResult) {
  http_server s;
  ASSERT_TRUE(s.start(10, 3, 1, true, true));
  const driven d = drive(s, 15000, nullptr);
  EXPECT_FALSE(d.o.idle);
  EXPECT_FALSE(d.o.cancelled);
  EXPECT_EQ(d.o.multi, CURLM_OK);
  EXPECT_EQ(d.o.result, CURLE_PARTIAL_FILE);
  EXPECT_EQ(d.body, "bbb");
}

TEST(CurlDrive, SilenceEndsTheTransferAfterIdleMsAndAFlagAtOnce) {
  constexpr uint64_t k_idle = 500;
  struct {
    const char *what;
    bool answer;  // the head and a part of the body, then silence; else nothing at all
    int flag;
  } const cases[] = {
      {"silent after a part of the body", true, 0},
      {"silent from the start", false, 0},
      {"flag raised", false, 1},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    http_server s;
    ASSERT_TRUE(s.start(10, 3, 1, c.answer));
    volatile int flag = c.flag;
    const driven d = drive(s, c.flag ? 15000 : k_idle, &flag);
    EXPECT_EQ(d.o.cancelled, c.flag != 0);
    EXPECT_EQ(d.o.idle, c.flag == 0);
    if (!c.flag) {
      EXPECT_GE(d.ms, static_cast<long long>(k_idle));
    }
    EXPECT_LT(d.ms, 8000);
  }
}

}  // namespace
