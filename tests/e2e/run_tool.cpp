// SPDX-License-Identifier: MIT
#include "run_tool.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <sys/ioctl.h>
#include <stdlib.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <sstream>

namespace {

// Time allowed for the output loop of a run, counted from just after the fork. A command that
// still holds a stream open when it runs out is killed and reported with status -1.
constexpr int k_timeout_ms = 20000;

long long now_ms() {
  struct timespec ts;
  // Monotonic, so a change of the system clock during a test neither cuts a run short nor
  // stretches it.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// True while process pid catches signal sig (its handler in place, not
// yet reset by taking the signal).
bool catches(pid_t pid, int sig) {
  char name[64];
  snprintf(name, sizeof name, "/proc/%d/status", static_cast<int>(pid));
  FILE *f = fopen(name, "r");
  if (!f) return false;
  char line[256];
  unsigned long long mask = 0;
  while (fgets(line, sizeof line, f))
    if (sscanf(line, "SigCgt: %llx", &mask) == 1) break;
  fclose(f);
  // Signal n is bit n - 1 of the mask: with a mask of 4002 hex, SIGINT (2) shifts it by 1 to 2001,
  // and the low bit says caught. A process with no such line leaves the mask at 0, which reads as
  // not caught.
  return (mask >> (sig - 1)) & 1u;
}

[[noreturn]] void exec_child(const std::vector<std::string> &args, const tool_input &in, pid_t parent,
                             int fds[3][2]) {
  const std::vector<std::string> &env = in.env;
  // Ends with the test, so that a test that dies leaves no command behind.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  // A parent that died before the prctl call would never trigger the death signal, so the pid
  // taken before the fork is compared here.
  if (getppid() != parent) _exit(126);
  for (const std::string &var : env) putenv(const_cast<char *>(var.c_str()));
  dup2(fds[0][0], STDIN_FILENO);
  dup2(fds[1][1], STDOUT_FILENO);
  dup2(fds[2][1], STDERR_FILENO);
  // The standard descriptors are in place, so all six originals go. A write end of its own
  // standard input left open here would keep the command from ever reading end of file.
  for (int i = 0; i < 3; ++i) {
    close(fds[i][0]);
    close(fds[i][1]);
  }
  if (!in.stdout_file.empty()) {
    const int fd = open(in.stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || dup2(fd, STDOUT_FILENO) < 0) _exit(125);
    close(fd);
  }
  if (in.file_size_limit > 0) {
    // Writes past the limit fail with EFBIG rather than ending the command.
    const struct rlimit lim = {static_cast<rlim_t>(in.file_size_limit), static_cast<rlim_t>(in.file_size_limit)};
    signal(SIGXFSZ, SIG_IGN);
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(124);
  }
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(TARNU_EXE));
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  // run_tool ignores SIGPIPE before the fork, and an ignored signal stays ignored across execv, so
  // the default is put back for the command.
  signal(SIGPIPE, SIG_DFL);
  execv(TARNU_EXE, argv.data());
  _exit(127);
}

} // namespace

tool_run run_tool(const std::vector<std::string> &args, const tool_input &in) {
  signal(SIGPIPE, SIG_IGN); // a command that exits early must not kill the test
  tool_run run;
  int fds[3][2];
  for (int i = 0; i < 3; ++i) {
    if (i == 2 && in.stderr_terminal) {
      struct termios raw;
      if (openpty(&fds[2][0], &fds[2][1], nullptr, nullptr, nullptr) != 0 || tcgetattr(fds[2][1], &raw) != 0)
        return run;
      // Without raw mode the terminal would turn a newline into carriage return and newline, and
      // the text read back would differ from what a pipe gives.
      cfmakeraw(&raw);
      tcsetattr(fds[2][1], TCSANOW, &raw);
    } else if (pipe(fds[i]) != 0) {
      return run;
    }
  }
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid == 0) exec_child(args, in, parent, fds);
  // The parent drops the child's ends; while it held a write end itself, the reads below would
  // never see the end of the command's output.
  close(fds[0][0]);
  close(fds[1][1]);
  close(fds[2][1]);
  int to_child = fds[0][1];
  // Non-blocking, because a blocking write of a long text could wait on a command that is itself
  // waiting for its output to be read.
  fcntl(to_child, F_SETFL, O_NONBLOCK);
  size_t written = 0;
  if (in.stdin_text.empty() && !in.interrupt_when_armed) {
    close(to_child);
    to_child = -1;
  }
  int interrupted = 0; // SIGINTs sent
  long long last_interrupt = 0;
  int open_streams = 2;
  const long long deadline = now_ms() + k_timeout_ms;
  std::string *sinks[2] = {&run.out, &run.err};
  const int sources[2] = {fds[1][0], fds[2][0]};
  bool done[2] = {false, false};
  while (open_streams > 0 && now_ms() < deadline) {
    struct pollfd p[3];
    int n = 0;
    // Waiting for a full pipe: stdout is left unread until then.
    const bool hold_output = in.interrupt_when_output_full && !interrupted;
    for (int i = hold_output ? 1 : 0; i < 2; ++i)
      if (!done[i]) p[n++] = {sources[i], POLLIN, 0};
    if (to_child >= 0 && written < in.stdin_text.size()) p[n++] = {to_child, POLLOUT, 0};
    // Neither a newly installed handler nor a filling pipe wakes poll, so these are looked at
    // every 5 ms in place of 100.
    const bool watching = in.interrupt_when_armed || hold_output || interrupted;
    if (poll(p, static_cast<nfds_t>(n), watching ? 5 : 100) < 0) continue;
    for (int k = 0; k < n; ++k) {
      if (!p[k].revents) continue;
      if (p[k].fd == to_child) {
        const ssize_t w = write(to_child, in.stdin_text.data() + written, in.stdin_text.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // The command gets end of file once the whole text is written, or after a write error.
        // When the test waits for the handler, the pipe stays open until the signal is sent, and
        // the block below closes it.
        if (w < 0 || (written == in.stdin_text.size() && !(in.interrupt_when_armed && !interrupted))) {
          close(to_child);
          to_child = -1;
        }
        continue;
      }
      const int i = p[k].fd == sources[0] ? 0 : 1;
      char buf[4096];
      const ssize_t r = read(sources[i], buf, sizeof buf);
      if (r > 0) {
        sinks[i]->append(buf, static_cast<size_t>(r));
      } else if (r < 0 && errno == EINTR) {
        continue;
      } else {
        // (A terminal's master side reads EIO once the command has ended.)
        done[i] = true;
        --open_streams;
      }
    }
    const bool marker = !in.interrupt_when.empty() && run.err.find(in.interrupt_when) != std::string::npos;
    int queued = 0;
    const bool full = hold_output && ioctl(sources[0], FIONREAD, &queued) == 0 &&
                      queued >= fcntl(sources[0], F_GETPIPE_SZ);
    if (!interrupted && (marker || full || (in.interrupt_when_armed && catches(pid, in.interrupt_signal)))) {
      // Whatever the command wrote before the marker is in the pipe by now.
      // (A full pipe is left as it is: draining it would let the command
      // write on before the signal.)
      const int flags = fcntl(sources[0], F_GETFL);
      // With O_NONBLOCK the drain stops at an empty pipe instead of waiting for output that a held
      // command will not write.
      fcntl(sources[0], F_SETFL, flags | O_NONBLOCK);
      char buf[4096];
      ssize_t r;
      while (!full && !done[0] && (r = read(sources[0], buf, sizeof buf)) > 0)
        run.out.append(buf, static_cast<size_t>(r));
      fcntl(sources[0], F_SETFL, flags);
      run.out_at_interrupt = run.out;
      kill(pid, in.interrupt_signal);
      last_interrupt = now_ms();
      interrupted = 1;
      if (to_child >= 0 && written == in.stdin_text.size()) {
        close(to_child);
        to_child = -1;
      }
    } else if (interrupted && interrupted < in.interrupts && !catches(pid, in.interrupt_signal)) {
      // The one before was taken (the handler is reset on taking it).
      kill(pid, in.interrupt_signal);
      last_interrupt = now_ms();
      ++interrupted;
    }
  }
  if (to_child >= 0) close(to_child);
  close(sources[0]);
  close(sources[1]);
  const bool timed_out = open_streams > 0;
  if (timed_out) kill(pid, SIGKILL);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  if (interrupted) run.ms_after_interrupt = now_ms() - last_interrupt;
  // A run killed here for its time keeps signal 0, which tells it from one that ended by a signal
  // the test sent.
  if (timed_out) run.status = -1;
  else if (WIFEXITED(wstatus)) run.status = WEXITSTATUS(wstatus);
  else if (WIFSIGNALED(wstatus)) run.signal = WTERMSIG(wstatus);
  return run;
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}
