// SPDX-License-Identifier: MIT
// A relay on 127.0.0.1 between the client and the suite's Samba server
// that reads the client's SMB2 messages as they pass. It can hold one kind
// of request: the first message of the client that holds that command (a
// compound message counts every command in it) and everything after it on
// that connection never reach the server, so the client waits in exactly
// that phase (negotiate, session setup, tree connect, create, read,
// close...), and a callback tells the test the moment it happened. It can
// also delay each of the server's messages, so that the server answers
// every request, slowly, and cut the answers to reads short.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "server.h"
#include <vector>

namespace smb_testing {

// SMB2 commands.
enum : int {
  SMB2_NEGOTIATE = 0,
  SMB2_SESSION_SETUP = 1,
  SMB2_LOGOFF = 2,
  SMB2_TREE_CONNECT = 3,
  SMB2_TREE_DISCONNECT = 4,
  SMB2_CREATE = 5,
  SMB2_CLOSE = 6,
  SMB2_READ = 8,
  SMB2_QUERY_DIRECTORY = 14,
  SMB2_QUERY_INFO = 16,
};

class smb_relay {
 public:
  explicit smb_relay(int upstream_port) : upstream_(upstream_port) {
    fd_ = bk_testing::listen_loopback(16, &port_);
    if (fd_ < 0) return;
    thread_ = std::thread([this] { run(); });
  }
  ~smb_relay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (pair &p : pairs_) {
      close(p.client);
      close(p.server);
    }
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }
  std::string url(const std::string &rest) const { return "smb://127.0.0.1:" + std::to_string(port_) + rest; }

  // From now on the first client message with this command is held (with
  // all that follows it on its connection); on_held runs on the relay's
  // thread when it is. -1: nothing more is held (connections held so far
  // stay so).
  void hold(int command, std::function<void()> on_held = {}) {
    std::lock_guard<std::mutex> g(mu_);
    hold_ = command;
    on_held_ = std::move(on_held);
    held_ = false;
  }
  bool held() {
    std::lock_guard<std::mutex> g(mu_);
    return held_;
  }
  // Each message of the server waits this long before it is passed on.
  void delay_answers(int ms) { delay_ms_ = ms; }
  // The commands the client sent since the last call.
  std::set<int> seen() {
    std::lock_guard<std::mutex> g(mu_);
    std::set<int> s;
    s.swap(seen_);
    return s;
  }
  // Messages the server sent.
  int answers() const { return answers_; }
  // Every answer to a read (unsigned, alone in its message) that carries
  // more than this many bytes is cut to that many: a short answer, as a
  // server may give. 0: answers pass whole.
  void cut_reads(uint32_t bytes) { cut_ = bytes; }
  // Answers to reads that were cut.
  int cut() const { return cuts_; }

 private:
  struct pair {
    int client, server;
    std::string from_client, from_server; // bytes of messages not yet whole
    bool held;
  };

  // The commands of one message: SMB2 (every command of a compound), or
  // SMB1's negotiate.
  static std::vector<int> commands_of(const std::string &m) {
    std::vector<int> out;
    if (m.size() >= 4 && static_cast<unsigned char>(m[0]) == 0xFF && m.compare(1, 3, "SMB") == 0) {
      out.push_back(SMB2_NEGOTIATE);
      return out;
    }
    size_t at = 0;
    for (int i = 0; i < 64 && at + 24 <= m.size(); ++i) {
      if (static_cast<unsigned char>(m[at]) != 0xFE || m.compare(at + 1, 3, "SMB") != 0) break;
      out.push_back(static_cast<unsigned char>(m[at + 12]) | static_cast<unsigned char>(m[at + 13]) << 8);
      uint32_t next = 0;
      for (int k = 3; k >= 0; --k) next = next << 8 | static_cast<unsigned char>(m[at + 20 + k]);
      if (next == 0) break;
      at += next;
    }
    return out;
  }

  static uint32_t u32(const std::string &m, size_t at) {
    uint32_t v = 0;
    for (int k = 3; k >= 0; --k) v = v << 8 | static_cast<unsigned char>(m[at + k]);
    return v;
  }

  // The server's message m (with its length prefix), a read's answer cut
  // to cut_ bytes of data.
  std::string cut_read(const std::string &m) {
    const uint32_t cut = cut_;
    const size_t h = 4; // the SMB2 header
    if (cut == 0 || m.size() < h + 64 + 16 || static_cast<unsigned char>(m[h]) != 0xFE || m.compare(h + 1, 3, "SMB") != 0)
      return m;
    const int command = static_cast<unsigned char>(m[h + 12]) | static_cast<unsigned char>(m[h + 13]) << 8;
    if (command != SMB2_READ || u32(m, h + 8) != 0 || (u32(m, h + 16) & 0x8) || u32(m, h + 20) != 0) return m;
    const size_t data_at = static_cast<unsigned char>(m[h + 64 + 2]);
    const uint32_t len = u32(m, h + 64 + 4);
    if (len <= cut || h + data_at + len > m.size()) return m;
    std::string out = m.substr(0, h + data_at + cut);
    for (int k = 0; k < 4; ++k) out[h + 64 + 4 + k] = static_cast<char>(cut >> (8 * k));
    const size_t n = out.size() - 4;
    out[1] = static_cast<char>(n >> 16);
    out[2] = static_cast<char>(n >> 8);
    out[3] = static_cast<char>(n);
    ++cuts_;
    return out;
  }

  // Takes the whole messages (4-byte length prefix) off buf.
  static std::vector<std::string> messages(std::string *buf) {
    std::vector<std::string> out;
    while (buf->size() >= 4) {
      const size_t n = static_cast<unsigned char>((*buf)[1]) << 16 | static_cast<unsigned char>((*buf)[2]) << 8 |
                       static_cast<unsigned char>((*buf)[3]);
      if (buf->size() < 4 + n) break;
      out.push_back(buf->substr(0, 4 + n));
      buf->erase(0, 4 + n);
    }
    return out;
  }

  static bool send_all(int fd, const std::string &m) {
    for (size_t at = 0; at < m.size();) {
      const ssize_t n = send(fd, m.data() + at, m.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }

  void accept_one() {
    const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(upstream_));
    if (s < 0 || connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      if (s >= 0) close(s);
      close(c);
      return;
    }
    pairs_.push_back({c, s, {}, {}, false});
  }

  // Passes what one side sent; false when the connection is over.
  bool pass(pair &p, bool from_client) {
    char buf[65536];
    const ssize_t n = recv(from_client ? p.client : p.server, buf, sizeof buf, 0);
    if (n <= 0) return false;
    std::string &pending = from_client ? p.from_client : p.from_server;
    pending.append(buf, static_cast<size_t>(n));
    for (const std::string &m : messages(&pending)) {
      if (from_client) {
        std::function<void()> call;
        {
          std::lock_guard<std::mutex> g(mu_);
          for (int cmd : commands_of(m.substr(4))) {
            seen_.insert(cmd);
            if (!p.held && cmd == hold_) {
              p.held = held_ = true;
              call = on_held_;
            }
          }
        }
        if (call) call();
        if (p.held) continue;
        if (!send_all(p.server, m)) return false;
      } else {
        if (delay_ms_ > 0) usleep(static_cast<useconds_t>(delay_ms_) * 1000);
        ++answers_;
        if (!send_all(p.client, cut_read(m))) return false;
      }
    }
    return true;
  }

  void run() {
    while (!stop_) {
      std::vector<pollfd> fds = {{fd_, POLLIN, 0}};
      for (const pair &p : pairs_) {
        fds.push_back({p.client, POLLIN, 0});
        fds.push_back({p.server, POLLIN, 0});
      }
      if (poll(fds.data(), fds.size(), 20) <= 0) continue;
      const size_t n = pairs_.size();
      std::vector<pair> still;
      for (size_t i = 0; i < n; ++i) {
        pair &p = pairs_[i];
        bool ok = true;
        if (fds[1 + 2 * i].revents) ok = pass(p, true);
        if (ok && fds[2 + 2 * i].revents) ok = pass(p, false);
        if (ok) {
          still.push_back(std::move(p));
        } else {
          close(p.client);
          close(p.server);
        }
      }
      if (fds[0].revents) accept_one();
      for (size_t i = n; i < pairs_.size(); ++i) still.push_back(std::move(pairs_[i]));
      pairs_.swap(still);
    }
  }

  int upstream_, fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> delay_ms_{0}, answers_{0}, cuts_{0};
  std::atomic<uint32_t> cut_{0};
  std::thread thread_;
  std::vector<pair> pairs_; // the relay thread's own
  std::mutex mu_;
  int hold_ = -1;
  bool held_ = false;
  std::function<void()> on_held_;
  std::set<int> seen_;
};

} // namespace smb_testing
