// SPDX-License-Identifier: MIT
// The servers of the webdav backend's tests, each started once per test
// suite on 127.0.0.1 at a free port in a temporary folder and stopped at
// the end (also when the test process dies):
//   lighttpd_server  Debian's lighttpd with its WebDAV module over a tree
//                    the test builds under www(), read-only; Basic auth on
//                    /private/; optionally https on a second port with a
//                    certificate of a CA the test makes with openssl.
//   scripted_server  scripted_dav.py: canned answers from a routes file.
#pragma once

#include <stdio.h>
#include <unistd.h>

#include <string>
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

} // namespace dav_testing
