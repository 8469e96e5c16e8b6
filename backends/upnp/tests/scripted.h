// SPDX-License-Identifier: MIT
// The scripted media server of the upnp tests (scripted_upnp.py), started
// on 127.0.0.1 at a free port and stopped at the end of the scope.
#pragma once

#include <string>
#include <vector>

#include "backend_testing.h"
#include "media_servers.h"
#include "server.h"

namespace upnp_testing {

class scripted_server {
 public:
  // "" when it answers, else why not. other_port, when not 0, is the port
  // of another scripted server that some descriptions, resources and
  // redirects name (see scripted_upnp.py); tls_pem, when not "", a PEM
  // file with a certificate and its key, and the server speaks TLS.
  std::string start(int other_port = 0, const std::string &tls_pem = "") {
    const std::string python = bk_testing::find_program("python3");
    if (python.empty()) return "python3 is not installed";
    port_ = bk_testing::free_port();
    log_ = dir_.path() + "/requests.log";
    std::vector<std::string> argv = {python, TARNU_SCRIPTED_UPNP, std::to_string(port_), log_};
    if (other_port || !tls_pem.empty()) argv.push_back(std::to_string(other_port));
    if (!tls_pem.empty()) argv.push_back(tls_pem);
    if (!proc_.start(argv, dir_.path(), dir_.path() + "/out.log"))
      return "the scripted server did not start";
    if (!answers("127.0.0.1", port_, bk_testing::bound_ms(10000)))
      return "the scripted server does not answer: " + bk_testing::read_text(dir_.path() + "/out.log");
    return "";
  }
  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string config(const std::string &desc = "/desc.xml", const std::string &extra = "") const {
    return device_config(origin() + desc, extra);
  }
  // The requests it got: "GET PATH RANGE" and "BROWSE ID START COUNT" lines,
  // and "CONNECTION" for each connection accepted.
  std::string requests() const { return bk_testing::read_text(log_); }

 private:
  bk_testing::temp_dir dir_;
  bk_testing::child_process proc_;
  int port_ = 0;
  std::string log_;
};

} // namespace upnp_testing
