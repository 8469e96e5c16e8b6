// SPDX-License-Identifier: MIT
// The watch's thread. It looks every 10 ms while a call is armed at the
// host's cancel, every 100 ms at the client's sockets (how many bytes each
// has received), and, once the call is to end, shuts those sockets down on
// every look (the client may open new ones while it gives up). Its work
// runs with the mutex held, so that disarming waits for a look under way.
// It allocates nothing (the fd table is read with getdents64 into a buffer
// of its own), so it never competes with the caller for memory.
#include "watch.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "socket_watch.h"
#include "tarnu.h"

namespace {

constexpr long k_tick_ns = 10 * 1000000L;
// The kernel's TCP states (include/net/tcp_states.h), as TCP_INFO gives them.
constexpr uint8_t k_syn_sent = 2, k_listen = 10;

int64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

struct linux_dirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

// Calls fn(fd, inode) for every TCP socket of the process.
template <typename F> void each_tcp_socket(F fn) {
  const int dir = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(8) char buf[4096];
  for (int round = 0; round < 1024; ++round) {
    const long n = syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      const linux_dirent64 *d = reinterpret_cast<const linux_dirent64 *>(buf + at);
      at += d->d_reclen;
      char *end;
      const long fd = strtol(d->d_name, &end, 10);
      if (*end || end == d->d_name || fd == dir) continue;
      struct stat st;
      if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
      int type = 0, domain = 0;
      socklen_t len = sizeof type;
      if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) continue;
      len = sizeof domain;
      if (getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 ||
          (domain != AF_INET && domain != AF_INET6))
        continue;
      fn(static_cast<int>(fd), st.st_ino);
    }
  }
  close(dir);
}

int peer_port(int fd) {
  sockaddr_storage a;
  socklen_t len = sizeof a;
  if (getpeername(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) return -1;
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in *>(&a)->sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6 *>(&a)->sin6_port);
  return -1;
}

bool is_foreign(const smb_watch *w, ino_t inode) {
  for (size_t i = 0; i < w->n_foreign; ++i)
    if (w->foreign[i] == inode) return true;
  return false;
}

// A socket of the client: to the server's port, or (only when the call is
// being ended) still connecting.
bool is_clients(const smb_watch *w, int fd, ino_t inode, bool connecting_too, tcp_info *info) {
  if (is_foreign(w, inode)) return false;
  socklen_t len = sizeof *info;
  memset(info, 0, sizeof *info);
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, info, &len) != 0) return false;
  if (info->tcpi_state == k_listen) return false;
  const int port = peer_port(fd);
  if (port > 0) return w->port ? port == w->port : port == 445 || port == 139;
  return connecting_too && info->tcpi_state == k_syn_sent;
}

// Reading the fd table and each socket's counters costs more than the
// cancel flag (and the socket's lock, which its receiving path takes
// too): the server's silence is measured on every tenth look only.
constexpr unsigned k_looks_per_count = 10;

// One look, with the mutex held.
void look(smb_watch *w) {
  if (w->end == SMB_WATCH_DONE && tarnu_cancel_requested()) w->end = SMB_WATCH_CANCELLED;
  if (w->end == SMB_WATCH_DONE && w->looks++ % k_looks_per_count != 0) return;
  if (w->end != SMB_WATCH_DONE) {
    each_tcp_socket([&](int fd, ino_t inode) {
      tcp_info info;
      if (is_clients(w, fd, inode, true, &info)) shutdown(fd, SHUT_RDWR);
    });
    return;
  }
  // Progress: a socket that received more than when last seen (a new one:
  // anything at all). A socket gone or new with nothing is none.
  smb_watch_socket now[16];
  size_t n = 0;
  bool progress = false;
  each_tcp_socket([&](int fd, ino_t inode) {
    tcp_info info;
    if (n == 16 || !is_clients(w, fd, inode, false, &info)) return;
    now[n] = {inode, info.tcpi_bytes_received};
    uint64_t before = 0;
    for (size_t i = 0; i < w->n_seen; ++i)
      if (w->seen[i].inode == inode) before = w->seen[i].received;
    if (now[n].received > before) progress = true;
    ++n;
  });
  memcpy(w->seen, now, n * sizeof now[0]);
  w->n_seen = n;
  const int64_t t = now_ms();
  if (progress) w->last_progress = t;
  else if (t - w->last_progress >= static_cast<int64_t>(w->silence_ms)) w->end = SMB_WATCH_STALLED;
  if (w->end != SMB_WATCH_DONE) look(w);
}

// While calls come one after another (a host reading a file in pieces),
// the thread keeps its 10 ms beat rather than being woken for each call;
// it waits without a beat once no call was armed for this long.
constexpr int k_idle_ticks = 20;

void *watch_thread(void *arg) {
  smb_watch *w = static_cast<smb_watch *>(arg);
  pthread_mutex_lock(&w->mu);
  int idle = 0;
  for (;;) {
    if (w->armed) {
      idle = 0;
      look(w);
    } else if (++idle > k_idle_ticks) {
      w->sleeping = true;
      pthread_cond_wait(&w->cv, &w->mu);
      w->sleeping = false;
      continue;
    }
    bk_watch_tick_wait(&w->cv, &w->mu, k_tick_ns);
  }
}

} // namespace

namespace {

// A fork's child has no copy of the thread: its next open starts one.
smb_watch *s_forked;
void after_fork() {
  if (s_forked) s_forked->running = s_forked->armed = s_forked->sleeping = false;
}

} // namespace

int smb_watch_start(smb_watch *w, int port, uint64_t timeout_ms) {
  if (w->running) pthread_mutex_lock(&w->mu);
  w->armed = false;
  w->end = SMB_WATCH_DONE;
  w->port = port;
  w->timeout_ms = timeout_ms;
  w->n_foreign = w->n_seen = 0;
  each_tcp_socket([&](int, ino_t inode) {
    if (w->n_foreign < sizeof w->foreign / sizeof w->foreign[0]) w->foreign[w->n_foreign++] = inode;
  });
  if (w->running) {
    pthread_mutex_unlock(&w->mu);
    return 0;
  }
  w->sleeping = false;
  if (const int e = bk_watch_thread_start(&w->mu, &w->cv, watch_thread, w, &w->thread)) return e;
  if (!s_forked) {
    s_forked = w;
    pthread_atfork(nullptr, nullptr, after_fork);
  }
  w->running = true;
  return 0;
}

void smb_watch_stop(smb_watch *w) {
  if (!w->running) return;
  pthread_mutex_lock(&w->mu);
  w->armed = false;
  w->end = SMB_WATCH_DONE;
  pthread_mutex_unlock(&w->mu);
}

void smb_watch_arm(smb_watch *w, uint64_t silence_ms) {
  if (!w->running) return;
  pthread_mutex_lock(&w->mu);
  w->armed = true;
  w->silence_ms = silence_ms ? silence_ms : w->timeout_ms;
  w->end = SMB_WATCH_DONE;
  w->n_seen = 0;
  w->looks = 0;
  w->last_progress = now_ms();
  if (w->sleeping) pthread_cond_signal(&w->cv);
  pthread_mutex_unlock(&w->mu);
}

smb_watch_end smb_watch_disarm(smb_watch *w) {
  if (!w->running) return SMB_WATCH_DONE;
  pthread_mutex_lock(&w->mu);
  w->armed = false;
  const smb_watch_end end = w->end;
  w->end = SMB_WATCH_DONE;
  pthread_mutex_unlock(&w->mu);
  return end;
}
