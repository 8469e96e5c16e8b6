// SPDX-License-Identifier: MIT
// A server the tests start themselves: a child process in its own process
// group on 127.0.0.1, stopped at the end of the scope even when the test
// fails. Its processes are the main one, all below it (also in sessions of
// their own) and all that carry its mark in their environment (inherited
// by whatever it forks); stopping it reaches all of them, paused ones
// included: from stop(), and from a reaper process that keeps track of
// them and stops them when the test process dies.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace bk_testing {

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();

// A socket listening on 127.0.0.1 at a port the kernel picks, with the
// given backlog; *port is that port. -1 (and *port 0) when it cannot be made.
int listen_loopback(int backlog, int *port);

// A listener on 127.0.0.1 that never accepts, its queue filled by
// connections of its own: the kernel drops every further SYN, so a client's
// connect stays unanswered (SYN_SENT) until its own bound ends it.
class full_listener {
 public:
  full_listener();
  ~full_listener();
  full_listener(const full_listener &) = delete;
  full_listener &operator=(const full_listener &) = delete;
  int port() const { return port_; }
  // Connects to the listener that wait unanswered (sockets in SYN_SENT
  // towards it).
  int connecting() const;

 private:
  int fd_ = -1, port_ = 0;
  std::vector<int> fillers_;
};

// True when one of pids holds the socket that listens on 127.0.0.1:port:
// the server answering is that one, not another test's on the same port.
bool holds_listener(const std::vector<pid_t> &pids, int port);

// The full path of a program (searched on PATH and in /usr/sbin, /sbin),
// or "" when there is none.
std::string find_program(const std::string &name);

class child_process {
 public:
  child_process() = default;
  ~child_process() { stop(); }
  child_process(const child_process &) = delete;
  child_process &operator=(const child_process &) = delete;

  // Starts argv (argv[0] a full path) in folder cwd with stdout and stderr
  // into log (a file path; "" for /dev/null). false when it could not start.
  bool start(const std::vector<std::string> &argv, const std::string &cwd, const std::string &log,
             const std::vector<std::string> &env = {});
  // SIGTERM to the group, then SIGKILL after ms; waits for the child. Then
  // every marked process left (paused ones resumed first) is killed; their
  // number is kept in strays().
  void stop(int ms = 2000);
  // SIGKILL to the child alone, waited for: its listening socket is closed
  // when this returns, while what it forked lives on.
  void kill_main();
  // SIGSTOP / SIGCONT to every process of the server: one that stops
  // answering.
  void pause() const;
  void resume() const;
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // The server's live processes, the child first while it runs.
  std::vector<pid_t> processes() const;
  // True when the server listens on 127.0.0.1:port within ms.
  bool wait_listening(int port, int ms) const;
  // Processes that outlived the child at the last stop (outside its
  // group, or forked while it was stopped).
  int strays() const { return strays_; }

 private:
  pid_t pid_ = -1;
  pid_t reaper_ = -1;
  int reaper_fd_ = -1; // the reaper stops the server when this closes
  int strays_ = 0;
  std::vector<pid_t> kept_; // processes noted before the main one ended
  std::string mark_;   // NAME=VALUE in the environment of every process
};

// The text of a file ("" when it cannot be read), e.g. a server's log.
std::string read_text(const std::string &path);

} // namespace bk_testing
