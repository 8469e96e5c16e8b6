// SPDX-License-Identifier: MIT
// A Samba server of the tests' own: smbd in the foreground on 127.0.0.1 at
// a free port, with its configuration, private, lock, state, cache, pid and
// log folders and its password database in a temporary folder, so that
// nothing of the machine's own is read or written. It serves two shares:
// "files" (the tree of files_root(), for the account user() with the
// password the server was given) and "public" (the tree of public_root(),
// for guests). Both read the trees as root (force user), so the test may
// build them as it likes.
#pragma once

#include <pwd.h>
#include <string.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "backend_testing.h"
#include "server.h"

namespace smb_testing {

class samba_server {
 public:
  // max_protocol "NT1" makes a server that speaks only SMB1.
  explicit samba_server(const std::string &max_protocol = "SMB3") : max_protocol_(max_protocol) {}
  ~samba_server() { stop(); }

  // Before start: one more guest share "name" over the folder of that name
  // in tmp(), with the share parameters in options (one "key = value" a
  // line).
  void add_share(const std::string &name, const std::string &options) {
    tmp_.folder(name);
    extra_ += "[" + name + "]\n  path = " + tmp_.path() + "/" + name +
              "\n  read only = yes\n  guest ok = yes\n  guest only = yes\n  force user = root\n" + options;
  }

  // "" when the server runs, else why not.
  std::string start(const std::string &password) {
    const std::string smbd = bk_testing::find_program("smbd");
    const std::string smbpasswd = bk_testing::find_program("smbpasswd");
    if (smbd.empty() || smbpasswd.empty()) return "no smbd or smbpasswd (Debian package samba)";
    if (geteuid() != 0) return "smbd must run as root";
    const passwd *pw = getpwuid(geteuid());
    if (!pw) return "no name for the current user";
    user_ = pw->pw_name;
    const std::string t = tmp_.path();
    for (const char *d : {"private", "lock", "state", "cache", "pid", "ncalrpc", "log", "files", "public"})
      tmp_.folder(d);
    conf_ = t + "/smb.conf";
    port_ = bk_testing::free_port(); // chosen again below, for smbd
    write_conf();
    // The password, twice on stdin, into the server's own database.
    const std::string cmd = smbpasswd + " -c '" + conf_ + "' -a -s '" + user_ + "' >>'" + t + "/log/smbpasswd' 2>&1";
    FILE *p = popen(cmd.c_str(), "w");
    if (!p) return "smbpasswd did not start";
    fprintf(p, "%s\n%s\n", password.c_str(), password.c_str());
    const int st = pclose(p);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
      return "smbpasswd failed: " + bk_testing::read_text(t + "/log/smbpasswd");
    const std::string dcerpcd = "/usr/libexec/samba/samba-dcerpcd";
    if (access(dcerpcd.c_str(), X_OK) != 0) return "no " + dcerpcd + " (Debian package samba)";
    if (!rpc_.start({dcerpcd, "--foreground", "--no-process-group", "--libexec-rpcds", "--debug-stdout", "-s", conf_},
                    t, t + "/log/dcerpcd.out"))
      return "samba-dcerpcd did not start";
    // A port free a moment ago may be taken by another test's server
    // before smbd binds it (smbd then exits): another port is tried. The
    // port answering is not enough, as it could be the other server.
    std::string why;
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = bk_testing::free_port();
      if (port_ <= 0) return "no free port";
      write_conf();
      if (!child_.start({smbd, "--foreground", "--no-process-group", "--debug-stdout", "-s", conf_}, t,
                        t + "/log/smbd.out"))
        return "smbd did not start";
      if (child_.wait_listening(port_, 20000)) break;
      why = "smbd did not listen: " + bk_testing::read_text(t + "/log/smbd.out");
      child_.stop();
    }
    if (!child_.running()) {
      stop();
      return why;
    }
    // The share list needs the server-service pipe.
    for (int i = 0; i < 500 && access((t + "/ncalrpc/np/srvsvc").c_str(), F_OK) != 0; ++i) usleep(20000);
    if (access((t + "/ncalrpc/np/srvsvc").c_str(), F_OK) != 0) {
      stop();
      return "samba-dcerpcd did not get ready: " + bk_testing::read_text(t + "/log/dcerpcd.out");
    }
    return "";
  }

  void stop() {
    child_.stop();
    rpc_.stop();
  }
  void pause() { child_.pause(); }
  void resume() { child_.resume(); }

  int port() const { return port_; }
  pid_t pid() const { return child_.pid(); }
  const std::string &user() const { return user_; }
  std::string files_root() const { return tmp_.path() + "/files"; }
  std::string public_root() const { return tmp_.path() + "/public"; }
  std::string url(const std::string &rest) const { return "smb://127.0.0.1:" + std::to_string(port_) + rest; }
  const bk_testing::temp_dir &tmp() const { return tmp_; }
  std::string log() const { return bk_testing::read_text(tmp_.path() + "/log/smbd.out"); }

 private:
  // The server's configuration, for the port chosen.
  void write_conf() {
    const std::string t = tmp_.path();
    std::string text =
          "[global]\n"
          "  server role = standalone server\n"
          "  workgroup = TARNUTEST\n"
          "  netbios name = TARNUSMB\n"
          "  smb ports = " + std::to_string(port_) + "\n"
          "  interfaces = 127.0.0.1\n"
          "  bind interfaces only = yes\n"
          "  disable netbios = yes\n"
          "  private dir = " + t + "/private\n"
          "  lock directory = " + t + "/lock\n"
          "  state directory = " + t + "/state\n"
          "  cache directory = " + t + "/cache\n"
          "  pid directory = " + t + "/pid\n"
          "  ncalrpc dir = " + t + "/ncalrpc\n"
          "  binddns dir = " + t + "/private\n"
          "  log file = " + t + "/log/log.%m\n"
          "  log level = 1\n"
          "  passdb backend = tdbsam:" + t + "/private/passdb.tdb\n"
          "  usershare path =\n"
          "  map to guest = bad user\n"
          "  guest account = nobody\n"
          "  load printers = no\n"
          "  printing = bsd\n"
          "  printcap name = /dev/null\n"
          "  disable spoolss = yes\n"
          "  obey pam restrictions = no\n"
          "  unix password sync = no\n"
          "  server min protocol = " + std::string(max_protocol_ == "NT1" ? "NT1" : "SMB2_02") + "\n"
          "  server max protocol = " + max_protocol_ + "\n"
          "  kernel oplocks = no\n"
          // The RPC services (the share list) run in a samba-dcerpcd that
          // the test starts itself: one smbd would start of its own would
          // leave its process group and outlive the test.
          "  rpc start on demand helpers = no\n"
          "[files]\n"
          "  path = " + t + "/files\n"
          "  read only = yes\n"
          "  valid users = " + user_ + "\n"
          "  force user = root\n"
          "[public]\n"
          "  path = " + t + "/public\n"
          "  read only = yes\n"
          "  guest ok = yes\n"
          "  guest only = yes\n"
          "  force user = root\n"
          "[printer]\n"
          "  path = " + t + "/public\n"
          "  printable = yes\n"
          "  guest ok = yes\n" + extra_;
    tmp_.file("smb.conf", text);
  }

  std::string max_protocol_;
  bk_testing::temp_dir tmp_;
  bk_testing::child_process rpc_;   // samba-dcerpcd
  bk_testing::child_process child_; // smbd
  std::string conf_, user_, extra_;
  int port_ = 0;
};

} // namespace smb_testing
