// A server the tests start themselves: a child process in its own process
// group on 127.0.0.1, killed when the test process dies (PR_SET_PDEATHSIG)
// and stopped at the end of the scope even when the test fails.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace bk_testing {

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();

// True when something accepts connections on 127.0.0.1:port within ms.
bool wait_for_port(int port, int ms);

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
  // SIGTERM to the group, then SIGKILL after ms; waits for the child.
  void stop(int ms = 2000);
  // SIGSTOP / SIGCONT to the group: a server that stops answering.
  void pause();
  void resume();
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// The text of a file ("" when it cannot be read), e.g. a server's log.
std::string read_text(const std::string &path);

} // namespace bk_testing
