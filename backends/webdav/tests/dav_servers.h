// SPDX-License-Identifier: MIT
// The servers of the webdav backend's tests, each started once per test
// suite on 127.0.0.1 at a free port in a temporary folder and stopped at
// the end (also when the test process dies):
//   lighttpd_server  Debian's lighttpd with its WebDAV module over a tree
//                    the test builds under www(), read-only; Basic auth on
//                    /private/; optionally https on a second port with a
//                    certificate of a CA the test makes with openssl.
//   scripted_server  scripted_dav.py: canned answers from a routes file.
//   silent_server    a listener of the test's own that answers the first
//                    requests with canned bytes and then says nothing.
//   full_listener    a listener whose queue is full: a connect to it waits.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "backend_testing.h"
#include "server.h"

namespace dav_testing {

using bk_testing::run_ok;
using bk_testing::write_file;

class lighttpd_server {
 public:
  static std::string program() { return bk_testing::find_program("lighttpd"); }

  // The document root: the test builds its trees below it.
  std::string www() const { return dir_.path() + "/www"; }
  const std::string &ca_file() const { return ca_; }
  std::string http_url(const std::string &path) const {
    return "http://127.0.0.1:" + std::to_string(http_port_) + path;
  }
  std::string https_url(const std::string &path) const {
    return "https://127.0.0.1:" + std::to_string(https_port_) + path;
  }
  const std::string &error() const { return error_; }

  // user:password of /private/ (Basic).
  bool start(bool tls, const std::string &user, const std::string &password) {
    const std::string bin = program();
    if (bin.empty()) return fail("no lighttpd");
    const std::string d = dir_.path();
    if (!write_file(d + "/users", user + ":" + password + "\n")) return fail("cannot write the user file");
    if (tls && !make_certificates()) return false;
    // A port free a moment ago may be taken by another test's server
    // before this one binds it (lighttpd then exits): other ports are
    // tried. The server is up when it holds the listening sockets itself,
    // since the other server may be the one answering.
    for (int attempt = 0; attempt < 5; ++attempt) {
      http_port_ = bk_testing::free_port();
      https_port_ = tls ? bk_testing::free_port() : 0;
      if (!write_file(d + "/lighttpd.conf", config(tls))) return fail("cannot write the configuration");
      if (!proc_.start({bin, "-D", "-f", d + "/lighttpd.conf"}, d, d + "/lighttpd.log"))
        return fail("lighttpd did not start");
      if (proc_.wait_listening(http_port_, 5000) && (!tls || proc_.wait_listening(https_port_, 5000))) return true;
      proc_.stop();
    }
    return fail("lighttpd does not answer: " + bk_testing::read_text(d + "/lighttpd.log") +
                bk_testing::read_text(d + "/error.log"));
  }

  void stop() { proc_.stop(); }

 private:
  bool fail(const std::string &why) {
    error_ = why;
    return false;
  }

  // The configuration for the ports chosen.
  std::string config(bool tls) const {
    const std::string d = dir_.path();
    std::string conf =
        "server.document-root = \"" + www() + "\"\n"
        "server.bind = \"127.0.0.1\"\n"
        "server.port = " + std::to_string(http_port_) + "\n"
        "server.errorlog = \"" + d + "/error.log\"\n"
        "server.pid-file = \"" + d + "/lighttpd.pid\"\n"
        "server.max-keep-alive-requests = 100000\n"
        "server.stat-cache-engine = \"disable\"\n" // a file changed by a test is served as it now is
        "server.modules = (\"mod_webdav\", \"mod_auth\", \"mod_authn_file\"" + (tls ? ", \"mod_openssl\"" : "") + ")\n"
        "webdav.activate = \"enable\"\n"
        "webdav.is-readonly = \"enable\"\n"
        "auth.backend = \"plain\"\n"
        "auth.backend.plain.userfile = \"" + d + "/users\"\n"
        "auth.require = (\"/private/\" => (\"method\" => \"basic\", \"realm\" => \"tarnu\", \"require\" => \"valid-user\"))\n";
    if (tls) {
      conf += "$SERVER[\"socket\"] == \"127.0.0.1:" + std::to_string(https_port_) + "\" {\n"
              "  ssl.engine = \"enable\"\n"
              "  ssl.pemfile = \"" + d + "/server.pem\"\n"
              "}\n";
    }
    return conf;
  }

  // A CA of the test's own and a certificate it signs for 127.0.0.1.
  bool make_certificates() {
    const std::string why = bk_testing::make_certificates(dir_.path());
    if (!why.empty()) return fail(why);
    ca_ = dir_.path() + "/ca.pem";
    return true;
  }

  bk_testing::temp_dir dir_;
  bk_testing::child_process proc_;
  int http_port_ = 0, https_port_ = 0;
  std::string ca_, error_;
};

// scripted_dav.py over a routes file: {"/raw/request/path": {"status": 207,
// "body": "...", "body0": "answer to Depth 0", "location": "...",
// "stall": true}}; "{origin}" in bodies and locations stands for
// http://127.0.0.1:PORT. Every request is logged as one JSON line.
class scripted_server {
 public:
  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string log_text() const { return bk_testing::read_text(dir_.path() + "/requests.log"); }
  const std::string &error() const { return error_; }

  // port is chosen first so that the routes can name it.
  int pick_port() { return port_ = bk_testing::free_port(); }

  bool start(const std::string &routes_json) {
    const std::string py = bk_testing::find_program("python3");
    if (py.empty()) return fail("no python3");
    const std::string d = dir_.path();
    if (!write_file(d + "/routes.json", routes_json)) return fail("cannot write the routes");
    // The port picked may have been taken meanwhile (the server then
    // exits): others are tried. The routes name the server's own origin
    // only as "{origin}" and "{port}", which it fills in itself.
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (attempt > 0 || port_ <= 0) port_ = bk_testing::free_port();
      if (!proc_.start({py, TARNU_SCRIPTED_DAV, std::to_string(port_), d + "/routes.json", d + "/requests.log"}, d,
                       d + "/server.log"))
        return fail("the scripted server did not start");
      if (proc_.wait_listening(port_, 5000)) return true;
      proc_.stop();
    }
    return fail("the scripted server does not answer: " + bk_testing::read_text(d + "/server.log"));
  }

  void stop() { proc_.stop(); }

 private:
  bool fail(const std::string &why) {
    error_ = why;
    return false;
  }

  bk_testing::temp_dir dir_;
  bk_testing::child_process proc_;
  int port_ = 0;
  std::string error_;
};

inline long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// A 207 answer (head and body) of one response for href, a collection or a
// file.
inline std::string answer_207(const std::string &href, bool collection) {
  const std::string body = "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>" + href +
                           "</D:href><D:propstat><D:prop><D:resourcetype>" +
                           (collection ? "<D:collection/>" : "") +
                           "</D:resourcetype></D:prop></D:propstat></D:response></D:multistatus>";
  return "HTTP/1.1 207 Multi-Status\r\nContent-Type: application/xml\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A listener on 127.0.0.1 that accepts every connection and reads what
// comes. The first requests get the answers given, in order; after them it
// never sends a byte. requests() counts request heads seen (TLS: any bytes).
// After lifetime_ms it closes every connection and stops listening (a
// client that waits without bound then sees the end instead of hanging the
// test).
class silent_server {
 public:
  explicit silent_server(std::vector<std::string> answers, long long lifetime_ms = 60000)
      : answers_(std::move(answers)), lifetime_ms_(lifetime_ms) {
    fd_ = bk_testing::listen_loopback(8, &port_);
    if (fd_ < 0) return;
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
  // Bounded: it ends when stopped, and in any case after its lifetime.
  void serve() {
    std::vector<pollfd> fds = {{fd_, POLLIN, 0}};
    std::vector<std::string> seen = {""};
    for (const long long end = now_ms() + lifetime_ms_; !stop_ && now_ms() < end;) {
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
    // The listening socket too: a client that tries a new connection
    // after the end is refused rather than left waiting in the queue.
    for (pollfd &p : fds) close(p.fd);
    fd_ = -1;
  }

  int fd_ = -1, port_ = 0;
  const std::vector<std::string> answers_;
  const long long lifetime_ms_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0}, bytes_{0};
  std::thread thread_;
};


} // namespace dav_testing
