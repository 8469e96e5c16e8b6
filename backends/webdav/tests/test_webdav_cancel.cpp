// SPDX-License-Identifier: MIT
// Ctrl-C in the tarnu command while the webdav backend waits on a server
// that accepted the connection and then says nothing: during the open
// (over http, and in the TLS handshake over https), and during a stat or
// a locator after an open that was answered, and during a read (tarnu cat)
// once the file was described. Each ends within 1 s with exit status 130.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "backend_testing.h"

namespace {

long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// A listener on 127.0.0.1 that accepts every connection and reads what
// comes. The first requests get the answers given, in order; after them it
// never sends a byte. requests() counts request heads seen (TLS: any bytes).
class silent_server {
 public:
  explicit silent_server(std::vector<std::string> answers) : answers_(std::move(answers)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~silent_server() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }
  int requests() const { return requests_; }
  int bytes() const { return bytes_; }

 private:
  // Bounded: it ends when stopped, and in any case after 60 s.
  void serve() {
    std::vector<pollfd> fds = {{fd_, POLLIN, 0}};
    std::vector<std::string> seen = {""};
    for (const long long end = now_ms() + 60000; !stop_ && now_ms() < end;) {
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
          fds.push_back({c, POLLIN, 0});
          seen.emplace_back();
        }
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[4096];
        const ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          fds[i].events = 0;
          continue;
        }
        bytes_ += static_cast<int>(n);
        seen[i].append(buf, static_cast<size_t>(n));
        // A PROPFIND's head ends with a blank line, its short body follows
        // in the same write or the next: counted at the head.
        for (size_t at; (at = seen[i].find("\r\n\r\n")) != std::string::npos;) {
          seen[i].erase(0, at + 4);
          const size_t k = static_cast<size_t>(requests_++);
          if (k < answers_.size() && write(fds[i].fd, answers_[k].data(), answers_[k].size()) < 0) break;
        }
      }
    }
    for (size_t i = 1; i < fds.size(); ++i) close(fds[i].fd);
  }

  int fd_ = -1, port_ = 0;
  const std::vector<std::string> answers_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0}, bytes_{0};
  std::thread thread_;
};

// A 207 answer of one response for href, a collection or a file.
std::string answer(const std::string &href, bool collection) {
  const std::string body = "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>" + href +
                           "</D:href><D:propstat><D:prop><D:resourcetype>" +
                           (collection ? "<D:collection/>" : "") +
                           "</D:resourcetype></D:prop></D:propstat></D:response></D:multistatus>";
  return "HTTP/1.1 207 Multi-Status\r\nContent-Type: application/xml\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(WebdavCancel, CtrlCEndsEveryWaitOnASilentServer) {
  const std::string root = answer("/", true), file = answer("/x", false);
  struct {
    const char *what;
    bool tls;
    std::vector<std::string> answers; // before the silence
    std::vector<std::string> command;
  } const cases[] = {
      {"open", false, {}, {"ls"}},
      {"open over https (handshake)", true, {}, {"ls"}},
      {"stat", false, {root}, {"stat", "/x"}},
      {"locator", false, {root}, {"locator", "/x"}},
      {"read", false, {root, file}, {"cat", "/x"}},
  };
  for (const auto &c : cases) {
    silent_server server(c.answers);
    const int answered = static_cast<int>(c.answers.size());
    ASSERT_NE(server.port(), 0) << "no listener";
    const std::string url =
        std::string(c.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(server.port()) + "/";
    std::vector<std::string> args = {"--backend", "webdav:" + url};
    args.insert(args.end(), c.command.begin(), c.command.end());
    int status = 0;
    const long long took = bk_testing::ctrl_c(
        TARNU_EXE, args, [&] { return c.tls ? server.bytes() > 0 : server.requests() > answered; }, &status);
    ASSERT_GE(took, 0) << c.what << ": the request never came, or the command did not end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << c.what << ": " << status;
    EXPECT_LE(took, bk_testing::bound_ms(1000)) << c.what << ": ms from SIGINT to the command's exit";
  }
}

} // namespace
