// SPDX-License-Identifier: MIT
// A real OpenSSH server for the sftp backend's tests: its own host keys
// (ED25519, ECDSA and RSA, as a stock server holds),
// user key, sshd_config and authorized keys in a temporary folder, on
// 127.0.0.1 at a free port, started once per test suite and stopped at its
// end. The login user is the one running the tests (root may log in with
// a key only). A connection's processes run in a session of their own;
// pausing or stopping "the server" reaches them through the mark that
// every process of the server carries (see server.h).
#pragma once

#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "backend_testing.h"
#include "server.h"

namespace sftp_testing {

inline std::string slurp_first_line(const std::string &path) {
  std::string t = bk_testing::read_text(path);
  const size_t nl = t.find('\n');
  return nl == std::string::npos ? t : t.substr(0, nl);
}

// "type base64" of a .pub file (its comment left out).
inline std::string public_key(const std::string &pub) {
  const std::string line = slurp_first_line(pub);
  const size_t sp = line.find(' ');
  const size_t sp2 = sp == std::string::npos ? sp : line.find(' ', sp + 1);
  return sp2 == std::string::npos ? line : line.substr(0, sp2);
}

// True once every thread of every process of pids is stopped (a stop
// signal takes effect some time after kill returns); polled for at most
// 5 s.
inline bool wait_stopped(const std::vector<pid_t> &pids) {
  for (int i = 0; i < 500; ++i) {
    bool stopped = true;
    for (pid_t pid : pids) {
      const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
      DIR *d = opendir(tasks.c_str());
      if (!d) continue;
      while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string stat = bk_testing::read_text(tasks + "/" + e->d_name + "/stat");
        const size_t at = stat.rfind(") ");
        // Stopped, or (a process on its way out) a zombie.
        if (at != std::string::npos && at + 2 < stat.size() && !strchr("TtZX", stat[at + 2])) stopped = false;
      }
      closedir(d);
    }
    if (stopped) return true;
    usleep(10 * 1000);
  }
  return false;
}

class sshd_server {
 public:
  // Empty when the server runs; else why it does not.
  std::string problem;
  bk_testing::temp_dir tmp;
  int port = 0;
  std::string user;

  std::string dir() const { return tmp.path(); }
  std::string host_key() const { return dir() + "/keys/host_key"; }
  std::string user_key() const { return dir() + "/keys/user_key"; }
  std::string known_hosts() const { return dir() + "/keys/known_hosts"; }

  // Generates the keys and the configuration, then starts the server.
  void start() {
    const std::string sshd = bk_testing::find_program("sshd");
    keygen_ = bk_testing::find_program("ssh-keygen");
    if (sshd.empty() || keygen_.empty()) {
      problem = "no OpenSSH server (sshd, ssh-keygen; Debian openssh-server)";
      return;
    }
    if (const passwd *pw = getpwuid(geteuid())) user = pw->pw_name;
    // The folder is read by the login user's side of the server.
    chmod(dir().c_str(), 0755);
    tmp.folder("keys");
    // The three host keys of a stock server; user keys of each kind, RSA
    // in OpenSSH and in PEM form.
    if (!keygen("host_key", "") || !keygen("host_key_ecdsa", "", "ecdsa") || !keygen("host_key_rsa", "", "rsa") ||
        !keygen("user_key", "") || !keygen("other_key", "") || !keygen("other_host_key", "") ||
        !keygen("locked_key", "pass phrase") || !keygen("user_rsa", "", "rsa") ||
        !keygen("user_rsa_pem", "", "rsa", true) || !keygen("user_ecdsa", "", "ecdsa")) {
      problem = "ssh-keygen failed";
      return;
    }
    std::string authorized;
    for (const char *k : {"user_key", "locked_key", "user_rsa", "user_rsa_pem", "user_ecdsa"})
      authorized += bk_testing::read_text(dir() + "/keys/" + k + ".pub");
    tmp.file("keys/authorized_keys", authorized);
    tmp.file("keys/passphrase", "pass phrase\n");
    tmp.file("keys/wrong_passphrase", "not it\n");
    tmp.file("keys/password", "no-such-password-4711\n");
    // The server's privilege separation folder, which the system's
    // service would make at boot.
    if (geteuid() == 0) mkdir("/run/sshd", 0755);
    argv_ = {sshd, "-D", "-e", "-f", dir() + "/sshd_config"};
    // A port free a moment ago may be taken by another test's server
    // before this one binds it: then it exits, and another port is tried.
    for (int attempt = 0; attempt < 5; ++attempt) {
      problem.clear();
      port = bk_testing::free_port();
      if (!write_files()) return;
      run();
      if (problem.empty()) return;
      stop_all();
    }
  }

  // Starts the server again on the same port (after stop_all). Its pid
  // file names it and it holds the listening socket: the port answering
  // alone could be another server's.
  void run() {
    const std::string pid_file = dir() + "/sshd.pid";
    unlink(pid_file.c_str());
    if (!child_.start(argv_, dir(), dir() + "/sshd.log")) {
      problem = "sshd did not start";
      return;
    }
    for (int i = 0; i < 250 && atoi(bk_testing::read_text(pid_file).c_str()) != child_.pid(); ++i) usleep(20 * 1000);
    if (atoi(bk_testing::read_text(pid_file).c_str()) != child_.pid() || !child_.wait_listening(port, 5000))
      problem = "sshd did not listen: " + bk_testing::read_text(dir() + "/sshd.log");
  }

  ~sshd_server() { stop_all(); }

  // The listener first, then every process of the server (the
  // connections).
  std::vector<pid_t> pids() const { return child_.processes(); }

  void signal_all(int sig) const {
    for (pid_t p : pids()) kill(p, sig);
  }
  // Stops every process of the server and returns once all are stopped:
  // nothing of it answers after this. False when that did not come.
  bool pause_all() const {
    signal_all(SIGSTOP);
    return wait_stopped(pids());
  }
  // The connections' processes end; the listener stays.
  void drop_connections() const {
    const std::vector<pid_t> all = pids();
    for (size_t i = 1; i < all.size(); ++i) kill(all[i], SIGKILL);
  }
  // The listener goes first, so that no connection can reach it while the
  // others end (a client's reconnect would otherwise be served by a
  // session that outlives the stop); then every connection, paused ones
  // included. True when nothing of the server is left.
  bool stop_all() {
    child_.kill_main();
    child_.stop();
    return child_.processes().empty();
  }

  // The configuration of the backend for the served folder root (a path
  // under dir()), with extra members ("\"k\":v,...") appended.
  std::string config(const std::string &root, const std::string &extra = "") const {
    std::string c = "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(port) + ",\"user\":" +
                    bk_testing::json_quote(user) + ",\"root\":" + bk_testing::json_quote(root) +
                    ",\"key_file\":" + bk_testing::json_quote(user_key()) +
                    ",\"known_hosts\":" + bk_testing::json_quote(known_hosts());
    if (!extra.empty()) c += "," + extra;
    return c + "}";
  }

  // The host key's fingerprint as ssh-keygen -l prints it.
  std::string fingerprint(const std::string &pub) const {
    int status = 0;
    const std::string out = bk_testing::run_capture({keygen_, "-l", "-f", pub}, &status);
    const size_t a = out.find(' ');
    const size_t b = a == std::string::npos ? a : out.find(' ', a + 1);
    return b == std::string::npos ? "" : out.substr(a + 1, b - a - 1);
  }

 private:
  bool keygen(const std::string &name, const std::string &passphrase, const char *type = "ed25519",
              bool pem = false) {
    int status = 0;
    std::vector<std::string> argv = {keygen_, "-q", "-t", type, "-N", passphrase, "-C", "tarnu-test", "-f",
                                     dir() + "/keys/" + name};
    if (pem) argv.insert(argv.end(), {"-m", "PEM"});
    // 2048-bit RSA keys: made in a fraction of the default's time, and as
    // good for these tests.
    if (std::string(type) == "rsa") argv.insert(argv.end(), {"-b", "2048"});
    bk_testing::run_capture(argv, &status);
    return status == 0;
  }
  // The files that name the port: the known_hosts variants and the
  // server's configuration.
  bool write_files() {
    write_known_hosts("keys/known_hosts", public_key(host_key() + ".pub"));
    write_known_hosts("keys/wrong_known_hosts", public_key(dir() + "/keys/other_host_key.pub"));
    // The same entries with hashed host names, as HashKnownHosts writes them.
    tmp.file("keys/hashed_known_hosts", bk_testing::read_text(known_hosts()) + "\n");
    int hashed = 0;
    bk_testing::run_capture({keygen_, "-H", "-f", dir() + "/keys/hashed_known_hosts"}, &hashed);
    if (hashed != 0) {
      problem = "ssh-keygen -H failed";
      return false;
    }
    tmp.file("keys/other_known_hosts", "[127.0.0.1]:1 " + public_key(host_key() + ".pub") + "\n");
    tmp.file("sshd_config", "ListenAddress 127.0.0.1:" + std::to_string(port) + "\n" +
                                "HostKey " + host_key() + "\n" + "HostKey " + host_key() + "_ecdsa\n" +
                                "HostKey " + host_key() + "_rsa\n" +
                                "AuthorizedKeysFile " + dir() + "/keys/authorized_keys\n" +
                                "PidFile " + dir() + "/sshd.pid\n" +
                                "StrictModes no\nUsePAM no\nPermitRootLogin prohibit-password\n"
                                "PasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
                                "MaxStartups 100\nLogLevel ERROR\n"
                                "Subsystem sftp internal-sftp\n");
    return true;
  }
  // The server's line comes last, without a line end, as a hand-edited
  // file may have it.
  void write_known_hosts(const std::string &rel, const std::string &key) const {
    tmp.file(rel, "# a comment\nexample.invalid " + key + "\n[127.0.0.1]:" + std::to_string(port) + " " + key);
  }

  std::string keygen_;
  std::vector<std::string> argv_;
  bk_testing::child_process child_;
};

} // namespace sftp_testing
