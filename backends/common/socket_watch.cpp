// SPDX-License-Identifier: MIT
// The socket watch's thread. While a call is armed it looks every 10 ms at
// the cancel flags and the deadline; once the call is to end it shuts the
// socket down (once: the call's waits end, and the caller drops the
// session). Its looks run with the mutex held, so that disarming waits for
// a look under way. While calls come one after another (a listing, a
// read in pieces) it keeps its beat rather than being woken for each call,
// and waits without a beat once none was armed for 200 ms. It allocates
// nothing after its start.
#include "socket_watch.h"

#include <pthread.h>
#include <sys/socket.h>
#include <time.h>

#include "fail.h"
#include "tarnu.h"

namespace {

constexpr long k_tick_ns = 10 * 1000000L;
constexpr int k_idle_ticks = 20;

struct watch {
  bool running;
  pthread_mutex_t mu;
  pthread_cond_t cv;
  bool armed;
  bool sleeping;
  bool shut;
  int fd;
  long long deadline;
  const volatile int *cancel;
  bool heed_host;
  bk_watch_end end;
};

watch s_watch;

void look(watch *w) {
  if (w->end == BK_WATCH_DONE) {
    if (bk_cancelled(w->cancel) || (w->heed_host && tarnu_cancel_requested() != 0)) {
      w->end = BK_WATCH_CANCELLED;
    } else if (bk_watch_now_ms() >= w->deadline) {
      w->end = BK_WATCH_TIMED_OUT;
    }
  }
  if (w->end != BK_WATCH_DONE && !w->shut) {
    shutdown(w->fd, SHUT_RDWR);
    w->shut = true;
  }
}

void *watch_thread(void *arg) {
  watch *w = static_cast<watch *>(arg);
  pthread_mutex_lock(&w->mu);
  int idle = 0;
  for (;;) {
    if (w->armed) {
      idle = 0;
      look(w);
    } else if (++idle > k_idle_ticks) {
      w->sleeping = true;
      while (!w->armed) pthread_cond_wait(&w->cv, &w->mu);
      w->sleeping = false;
      continue;
    }
    bk_watch_tick_wait(&w->cv, &w->mu, k_tick_ns);
  }
  return nullptr;
}

// A fork's child has no copy of the thread: its next start makes one.
void after_fork() { s_watch.running = s_watch.armed = s_watch.sleeping = false; }

} // namespace

long long bk_watch_now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void bk_watch_tick_wait(pthread_cond_t *cv, pthread_mutex_t *mu, long tick_ns) {
  timespec until;
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_nsec += tick_ns;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  pthread_cond_timedwait(cv, mu, &until);
}

int bk_watch_thread_start(pthread_mutex_t *mu, pthread_cond_t *cv, void *(*fn)(void *), void *arg,
                          pthread_t *thread) {
  pthread_condattr_t ca;
  pthread_condattr_init(&ca);
  pthread_condattr_setclock(&ca, CLOCK_MONOTONIC);
  pthread_mutex_init(mu, nullptr);
  pthread_cond_init(cv, &ca);
  pthread_condattr_destroy(&ca);
  pthread_attr_t ta;
  pthread_attr_init(&ta);
  pthread_attr_setdetachstate(&ta, PTHREAD_CREATE_DETACHED);
  const int e = pthread_create(thread, &ta, fn, arg);
  pthread_attr_destroy(&ta);
  if (e) {
    pthread_cond_destroy(cv);
    pthread_mutex_destroy(mu);
  }
  return e;
}

int bk_socket_watch_start() {
  watch *w = &s_watch;
  if (w->running) return 0;
  static bool fork_handled = false;
  w->armed = w->sleeping = false;
  pthread_t thread;
  if (const int e = bk_watch_thread_start(&w->mu, &w->cv, watch_thread, w, &thread)) return e;
  if (!fork_handled) {
    fork_handled = true;
    pthread_atfork(nullptr, nullptr, after_fork);
  }
  w->running = true;
  return 0;
}

void bk_socket_watch_arm(int fd, long long deadline_ms, const volatile int *cancel, bool heed_host) {
  watch *w = &s_watch;
  if (!w->running) return;
  pthread_mutex_lock(&w->mu);
  w->fd = fd;
  w->deadline = deadline_ms;
  w->cancel = cancel;
  w->heed_host = heed_host;
  w->end = BK_WATCH_DONE;
  w->shut = false;
  w->armed = true;
  if (w->sleeping) pthread_cond_signal(&w->cv);
  pthread_mutex_unlock(&w->mu);
}

bk_watch_end bk_socket_watch_disarm() {
  watch *w = &s_watch;
  if (!w->running) return BK_WATCH_DONE;
  pthread_mutex_lock(&w->mu);
  w->armed = false;
  const bk_watch_end end = w->end;
  w->end = BK_WATCH_DONE;
  pthread_mutex_unlock(&w->mu);
  return end;
}
