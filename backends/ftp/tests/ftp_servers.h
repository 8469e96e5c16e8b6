// SPDX-License-Identifier: MIT
// The servers of the ftp backend's tests, each started by the test on
// 127.0.0.1 at a free port with a configuration in a temporary folder and
// stopped at the end (also when the test process dies):
//   vsftpd        Debian's vsftpd, anonymous and read-only over root();
//                 plain, explicit TLS (AUTH TLS required) or implicit TLS,
//                 with a certificate of a CA the test makes with openssl.
//                 It has no MLSD: its folders are read with LIST. Or one
//                 local user with a password, plain or explicit TLS, that
//                 exists only inside the server's own mount namespace.
//                 It logs every command it receives.
//   pyftpd        python3-pyftpdlib over root(): anonymous and one user,
//                 plain or explicit TLS. It has MLSD and MLST, and logs
//                 every command it receives.
//   scripted      scripted_ftp.py (hostile and odd servers).
#pragma once

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "backend_testing.h"
#include "server.h"

namespace ftp_testing {

using bk_testing::run_ok;
using bk_testing::write_file;

// Debian's python3 (the one pyftpdlib is installed for), else the first
// on PATH that has it; "" when none.
inline std::string python_with(const std::string &module) {
  std::vector<std::string> tries = {"/usr/bin/python3", bk_testing::find_program("python3")};
  for (const std::string &py : tries)
    if (!py.empty() && run_ok({py, "-c", "import " + module})) return py;
  return "";
}

enum class tls_mode { none, explicit_tls, implicit_tls };

// The text after marker on each line of log that holds it, up to the end
// of the line less drop bytes: one "VERB ARGS\n" line per command.
inline std::string commands_in(const std::string &log, const std::string &marker, size_t drop) {
  std::string out;
  for (size_t at = 0; at < log.size();) {
    size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    const size_t m = log.find(marker, at);
    if (m != std::string::npos && m < end && end - (m + marker.size()) >= drop)
      out += log.substr(m + marker.size(), end - (m + marker.size()) - drop) + "\n";
    at = end + 1;
  }
  return out;
}

class server_base {
 public:
  virtual ~server_base() = default;
  // Every command the server received so far, one "VERB ARGS" line each,
  // in order.
  virtual std::string commands() const = 0;
  const std::string &error() const { return error_; }
  const std::string &ca_file() const { return ca_; }
  std::string root() const { return dir_.path() + "/root"; }
  int port() const { return port_; }
  std::string url(const std::string &path = "/") const {
    return std::string(implicit_ ? "ftps" : "ftp") + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  void stop() { proc_.stop(); }
  std::string log() const { return bk_testing::read_text(dir_.path() + "/server.log"); }

 protected:
  bool fail(const std::string &why) {
    error_ = why;
    return false;
  }

  // A CA of the test's own and a certificate it signs for 127.0.0.1, with
  // its key, in dir/server.pem.
  bool make_certificates() {
    const std::string why = bk_testing::make_certificates(dir_.path());
    if (!why.empty()) return fail(why);
    ca_ = dir_.path() + "/ca.pem";
    return true;
  }

  // Starts argv_for(port) until one holds its port (another test's server
  // may take a port free a moment ago).
  template <typename F> bool start_on_free_port(F argv_for, const std::string &name) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = bk_testing::free_port();
      const std::vector<std::string> argv = argv_for(port_);
      if (argv.empty()) return false;
      if (!proc_.start(argv, dir_.path(), dir_.path() + "/server.log")) return fail(name + " did not start");
      if (proc_.wait_listening(port_, 5000)) return true;
      proc_.stop();
    }
    return fail(name + " does not answer: " + log());
  }

  bk_testing::temp_dir dir_;
  bk_testing::child_process proc_;
  int port_ = 0;
  bool implicit_ = false;
  std::string ca_, error_;
};

class vsftpd_server : public server_base {
 public:
  static std::string program() { return bk_testing::find_program("vsftpd"); }

  std::string commands() const override {
    return commands_in(bk_testing::read_text(dir_.path() + "/vsftpd.log"), "FTP command: Client \"127.0.0.1\", \"", 1);
  }

  bool start(tls_mode tls) { return start_as(tls, "", ""); }

  // vsftpd's max_per_ip (set before start): 1 for a server of one
  // connection per client.
  int max_per_ip = 200;

  // Whether start_with_user can run here: it needs root (to mount inside a
  // mount namespace of its own) and unshare.
  static bool can_add_user() { return geteuid() == 0 && !bk_testing::find_program("unshare").empty(); }

  // vsftpd for one local user, user with password, reading root() (which is
  // that user's home), with no anonymous login; with TLS, the login and the
  // data must use it. The user exists only for this server: vsftpd runs in
  // a mount namespace of its own in which copies of /etc/passwd, shadow and
  // group that hold the user are mounted over the machine's, so nothing
  // outside it changes, and nothing is left behind when it ends, however
  // the test ends.
  bool start_with_user(tls_mode tls, const std::string &user, const std::string &password) {
    if (!can_add_user()) return fail("a local user needs root and unshare");
    return start_as(tls, user, password);
  }

 private:
  bool start_as(tls_mode tls, const std::string &user, const std::string &password) {
    const std::string bin = program();
    if (bin.empty()) return fail("no vsftpd");
    if (tls != tls_mode::none && !make_certificates()) return false;
    implicit_ = tls == tls_mode::implicit_tls;
    const std::string d = dir_.path();
    dir_.folder("root");
    dir_.folder("empty");
    if (!user.empty() && !add_user(user, password)) return false;
    return start_on_free_port(
        [&](int port) -> std::vector<std::string> {
          std::string conf =
              "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nlisten_port=" + std::to_string(port) +
              "\nbackground=NO\nwrite_enable=NO\nsecure_chroot_dir=" + d + "/empty\n"
              "force_dot_files=YES\nseccomp_sandbox=NO\nutf8_filesystem=YES\nuse_localtime=NO\n"
              "xferlog_enable=YES\nxferlog_std_format=NO\nlog_ftp_protocol=YES\nvsftpd_log_file=" + d +
              "/vsftpd.log\npasv_enable=YES\n"
              "max_clients=200\nmax_per_ip=" + std::to_string(max_per_ip) + "\n";
          if (user.empty()) {
            // Without root's privileges: no chroot, no user switch.
            conf += "anonymous_enable=YES\nlocal_enable=NO\nanon_root=" + root() +
                    "\nno_anon_password=YES\nrun_as_launching_user=YES\n";
          } else {
            // Debian's PAM service for vsftpd checks the password against
            // the (mounted) shadow file.
            conf += "anonymous_enable=NO\nlocal_enable=YES\npam_service_name=vsftpd\ndelay_failed_login=0\n";
          }
          if (tls != tls_mode::none)
            conf += "ssl_enable=YES\nallow_anon_ssl=YES\nforce_anon_logins_ssl=YES\nforce_anon_data_ssl=YES\n"
                    "force_local_logins_ssl=YES\nforce_local_data_ssl=YES\n"
                    "require_ssl_reuse=NO\nrsa_cert_file=" + d + "/server.crt\nrsa_private_key_file=" + d +
                    "/server.key\n" + (implicit_ ? "implicit_ssl=YES\n" : "");
          if (!write_file(d + "/vsftpd.conf", conf)) {
            fail("cannot write the configuration");
            return {};
          }
          if (user.empty()) return {bin, d + "/vsftpd.conf"};
          std::string script;
          for (const char *f : {"passwd", "shadow", "group"})
            script += "mount --bind '" + d + "/etc/" + f + "' /etc/" + f + " && ";
          script += "exec '" + bin + "' '" + d + "/vsftpd.conf'";
          return {bk_testing::find_program("unshare"), "--mount", "--propagation", "private", "/bin/sh", "-c", script};
        },
        "vsftpd");
  }

  // Copies of the account files with user added (its home root(), its
  // password hashed by openssl from a file), in dir/etc.
  bool add_user(const std::string &user, const std::string &password) {
    const std::string d = dir_.path();
    dir_.folder("etc");
    // The user reads its home: the path to it must be open to others.
    if (chmod(d.c_str(), 0755) != 0 || chmod(root().c_str(), 0755) != 0) return fail("cannot open the folder");
    if (!write_file(d + "/etc/password", password + "\n")) return fail("cannot write the password");
    int status = 0;
    std::string hash =
        bk_testing::run_capture({"openssl", "passwd", "-6", "-in", d + "/etc/password"}, &status, 20000);
    while (!hash.empty() && (hash.back() == '\n' || hash.back() == '\r')) hash.pop_back();
    if (status != 0 || hash.empty()) return fail("openssl passwd failed");
    const std::string id = "64917";
    const std::string passwd = bk_testing::read_text("/etc/passwd"), shadow = bk_testing::read_text("/etc/shadow"),
                      group = bk_testing::read_text("/etc/group");
    if (passwd.empty() || shadow.empty() || group.empty()) return fail("cannot read the account files");
    auto ended = [](const std::string &t) { return t.back() == '\n' ? t : t + "\n"; };
    if (!write_file(d + "/etc/passwd", ended(passwd) + user + ":x:" + id + ":" + id + "::" + root() + ":/bin/sh\n") ||
        !write_file(d + "/etc/shadow", ended(shadow) + user + ":" + hash + ":19000:0:99999:7:::\n") ||
        !write_file(d + "/etc/group", ended(group) + user + ":x:" + id + ":\n"))
      return fail("cannot write the account files");
    chmod((d + "/etc/shadow").c_str(), 0600);
    return true;
  }
};

class pyftpd_server : public server_base {
 public:
  static std::string python() { return python_with("pyftpdlib"); }

  std::string commands() const override { return commands_in(log(), "] <- ", 0); }

  // Set before start: the server allows one connection per client address.
  bool one_per_ip = false;

  bool start(bool tls, const std::string &user, const std::string &password) {
    const std::string py = python();
    if (py.empty()) return fail("no python3 with pyftpdlib");
    if (tls && !make_certificates()) return false;
    dir_.folder("root");
    return start_on_free_port(
        [&](int port) -> std::vector<std::string> {
          std::vector<std::string> argv = {py, TARNU_PYFTPD_SERVER, std::to_string(port), root(), user, password};
          if (tls) argv.push_back(dir_.path() + "/server.pem");
          if (one_per_ip) argv.push_back("--one-per-ip");
          return argv;
        },
        "pyftpdlib");
  }
};

class scripted_server : public server_base {
 public:
  // mode: see scripted_ftp.py; listing: what LIST answers.
  bool start(const std::string &mode, const std::string &listing) {
    const std::string py = python_with("socket");
    if (py.empty()) return fail("no python3");
    const std::string d = dir_.path();
    if (!write_file(d + "/listing", listing)) return fail("cannot write the listing");
    if (mode == "prot_refused" && !make_certificates()) return false;
    return start_on_free_port(
        [&](int port) -> std::vector<std::string> {
          return {py, TARNU_SCRIPTED_FTP, std::to_string(port), mode, d + "/listing", d + "/commands.log"};
        },
        "the scripted server");
  }
  std::string commands() const override { return bk_testing::read_text(dir_.path() + "/commands.log"); }
};

} // namespace ftp_testing
