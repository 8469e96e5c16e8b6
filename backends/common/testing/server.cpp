// SPDX-License-Identifier: MIT
#include "server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace bk_testing {

namespace {

constexpr const char k_mark_name[] = "TARNU_TEST_SERVER=";

sockaddr_in loopback(int port) {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

bool is_zombie(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

// The live processes whose environment holds mark (NAME=VALUE) as one
// entry. (A process that writes its title over its environment, as sshd
// does, loses the mark: the tree walk below finds those.)
std::vector<pid_t> marked(const std::string &mark) {
  std::vector<pid_t> out;
  DIR *d = opendir("/proc");
  if (!d) return out;
  const pid_t self = getpid();
  while (const dirent *e = readdir(d)) {
    const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
    if (pid <= 0 || pid == self) continue;
    const std::string env = read_text(std::string("/proc/") + e->d_name + "/environ");
    for (size_t at = 0; at < env.size();) {
      const size_t end = env.find('\0', at);
      const size_t len = (end == std::string::npos ? env.size() : end) - at;
      if (env.compare(at, len, mark) == 0) {
        if (!is_zombie(pid)) out.push_back(pid);
        break;
      }
      at += len + 1;
    }
  }
  closedir(d);
  return out;
}

bool has(const std::vector<pid_t> &v, pid_t p) {
  for (pid_t q : v)
    if (q == p) return true;
  return false;
}

// roots (the live ones) and every live process below them.
std::vector<pid_t> tree(std::vector<pid_t> roots) {
  std::vector<pid_t> out;
  for (pid_t r : roots)
    if (r > 0 && !has(out, r) && !is_zombie(r)) out.push_back(r);
  for (size_t i = 0; i < out.size(); ++i) {
    DIR *d = opendir("/proc");
    if (!d) break;
    while (const dirent *e = readdir(d)) {
      const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
      if (pid <= 0 || has(out, pid)) continue;
      const std::string stat = read_text(std::string("/proc/") + e->d_name + "/stat");
      const size_t close = stat.rfind(')');
      char state = 0;
      int ppid = 0;
      if (close == std::string::npos || sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
      if (ppid == out[i] && state != 'Z') out.push_back(pid);
    }
    closedir(d);
  }
  return out;
}

// The server's processes: those below the known ones and the marked.
std::vector<pid_t> server_processes(const std::vector<pid_t> &known, const std::string &mark) {
  std::vector<pid_t> roots = known;
  for (pid_t p : marked(mark)) roots.push_back(p);
  return tree(roots);
}

// Freezes every process of the server (so that none forks meanwhile),
// then kills them, until none is left; how many there were at first.
int kill_server(const std::vector<pid_t> &known, const std::string &mark) {
  int first = -1;
  for (int round = 0; round < 100; ++round) {
    std::vector<pid_t> left = server_processes(known, mark);
    if (first < 0) first = static_cast<int>(left.size());
    if (left.empty()) break;
    for (pid_t p : left) kill(p, SIGSTOP);
    left = server_processes(left, mark);
    for (pid_t p : left) {
      kill(p, SIGKILL);
      kill(p, SIGCONT);
    }
    usleep(10000);
  }
  return first < 0 ? 0 : first;
}

// The reaper: keeps track of the server's processes (also of those its
// main process leaves behind when it dies) until the test process closes
// its end of the pipe, in stop or by dying; then kills them all.
[[noreturn]] void reap_when_closed(int fd, pid_t main, const std::string &mark) {
  setsid(); // outlives a kill of the test's process group
  for (int other = 0; other < 1024; ++other)
    if (other != fd) close(other);
  std::vector<pid_t> known = {main};
  for (;;) {
    pollfd p = {fd, POLLIN, 0};
    const int ready = poll(&p, 1, 300);
    if (ready < 0 && errno == EINTR) continue;
    if (ready != 0) break; // closed (no one writes to it)
    known = server_processes(known, mark);
  }
  kill_server(known, mark);
  _exit(0);
}

int s_started = 0; // servers started by this process, for the marks

} // namespace

int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) close(fd);
  return port;
}

int listen_loopback(int backlog, int *port) {
  *port = 0;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, backlog) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

full_listener::full_listener() {
  fd_ = listen_loopback(0, &port_);
  if (fd_ < 0) return;
  const sockaddr_in a = loopback(port_);
  // Connections that are never accepted fill the queue (a backlog of 0
  // holds one); each is made before the next, until one stays unanswered.
  for (int i = 0; i < 4 && connecting() == 0; ++i) {
    const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (c < 0) break;
    fillers_.push_back(c);
    connect(c, reinterpret_cast<const sockaddr *>(&a), sizeof a);
    // Connected, or seen unanswered for 100 ms (at most 2 s).
    for (int unanswered = 0, k = 0; k < 200 && unanswered < 10; ++k) {
      pollfd p = {c, POLLOUT, 0};
      if (poll(&p, 1, 10) == 1) break;
      unanswered = connecting() > 0 ? unanswered + 1 : 0;
    }
  }
}

full_listener::~full_listener() {
  for (int c : fillers_) close(c);
  if (fd_ >= 0) close(fd_);
}

int full_listener::connecting() const {
  const std::string tcp = read_text("/proc/net/tcp");
  char want[16];
  snprintf(want, sizeof want, ":%04X 02 ", port_);
  int n = 0;
  for (size_t at = tcp.find(want); at != std::string::npos; at = tcp.find(want, at + 1)) ++n;
  return n;
}

bool holds_listener(const std::vector<pid_t> &pids, int port) {
  char want[32];
  snprintf(want, sizeof want, "0100007F:%04X", port);
  const std::string tcp = read_text("/proc/net/tcp");
  std::string inode;
  for (size_t at = tcp.find('\n'); at != std::string::npos && inode.empty();) {
    const size_t next = tcp.find('\n', at + 1);
    const std::string line = tcp.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1);
    at = next;
    char local[64], st[8];
    unsigned long ino = 0;
    if (sscanf(line.c_str(), "%*s %63s %*s %7s %*s %*s %*s %*s %*s %lu", local, st, &ino) == 3 &&
        strcmp(local, want) == 0 && strcmp(st, "0A") == 0)
      inode = "socket:[" + std::to_string(ino) + "]";
  }
  if (inode.empty()) return false;
  for (pid_t pid : pids) {
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(fds.c_str());
    if (!d) continue;
    bool found = false;
    while (const dirent *e = readdir(d)) {
      char target[128];
      const ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
      if (n > 0) {
        target[n] = '\0';
        if (inode == target) found = true;
      }
    }
    closedir(d);
    if (found) return true;
  }
  return false;
}

std::string find_program(const std::string &name) {
  std::string path = getenv("PATH") ? getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  for (size_t start = 0; start <= path.size();) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    const std::string candidate = path.substr(start, end - start) + "/" + name;
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

bool child_process::start(const std::vector<std::string> &argv, const std::string &cwd, const std::string &log,
                          const std::vector<std::string> &env) {
  stop();
  const pid_t parent = getpid();
  mark_ = std::string(k_mark_name) + std::to_string(parent) + "." + std::to_string(++s_started);
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    setpgid(0, 0);
    const int out = open(log.empty() ? "/dev/null" : log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int in = open("/dev/null", O_RDONLY);
    if (out >= 0) {
      dup2(out, 1);
      dup2(out, 2);
    }
    if (in >= 0) dup2(in, 0);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    putenv(strdup(mark_.c_str()));
    for (const std::string &e : env) putenv(strdup(e.c_str()));
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  setpgid(pid, pid);
  pid_ = pid;
  // The reaper stops the server when the test process dies (the server
  // has no parent-death signal: it would end the main process before the
  // reaper could see what it forked).
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) == 0) {
    const pid_t reaper = fork();
    if (reaper == 0) reap_when_closed(pipe_fds[0], pid, mark_);
    close(pipe_fds[0]);
    if (reaper > 0) {
      reaper_ = reaper;
      reaper_fd_ = pipe_fds[1];
    } else {
      close(pipe_fds[1]);
    }
  }
  if (reaper_ <= 0) {
    stop();
    return false;
  }
  return true;
}

void child_process::stop(int ms) {
  if (pid_ > 0) {
    // What runs outside the group is noted first: it is orphaned (and out
    // of sight of the walk below the main process) once that ends.
    kept_ = processes();
    resume();
    kill(-pid_, SIGTERM);
    const long end = now_ms() + ms;
    int st;
    while (waitpid(pid_, &st, WNOHANG) == 0) {
      if (now_ms() >= end) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, &st, 0);
        break;
      }
      usleep(10000);
    }
    kill(-pid_, SIGKILL); // whatever the server forked into its group
    pid_ = -1;
  }
  if (!mark_.empty()) strays_ = kill_server(kept_, mark_);
  kept_.clear();
  if (reaper_fd_ >= 0) {
    close(reaper_fd_); // the reaper finds nothing left and exits
    reaper_fd_ = -1;
  }
  if (reaper_ > 0) {
    int st;
    waitpid(reaper_, &st, 0);
    reaper_ = -1;
  }
}

void child_process::kill_main() {
  if (pid_ <= 0) return;
  kept_ = processes();
  kill(pid_, SIGKILL);
  int st;
  waitpid(pid_, &st, 0);
  pid_ = -1;
}

std::vector<pid_t> child_process::processes() const {
  if (mark_.empty()) return {};
  std::vector<pid_t> known = kept_;
  if (pid_ > 0) known.insert(known.begin(), pid_);
  return server_processes(known, mark_);
}

bool child_process::wait_listening(int port, int ms) const {
  const long end = now_ms() + ms;
  do {
    if (holds_listener(processes(), port)) return true;
    if (pid_ > 0 && is_zombie(pid_)) return false; // it exited (its port taken, say)
    usleep(20000);
  } while (now_ms() < end);
  return false;
}

void child_process::pause() const {
  for (pid_t p : processes()) kill(p, SIGSTOP);
}

void child_process::resume() const {
  for (pid_t p : processes()) kill(p, SIGCONT);
}

std::string read_text(const std::string &path) {
  std::string out;
  if (FILE *f = fopen(path.c_str(), "rb")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
    fclose(f);
  }
  return out;
}

} // namespace bk_testing
