// SPDX-License-Identifier: MIT
// A watch over a library's blocking calls on one socket. Some client
// libraries wait inside their calls with no way to end a wait early (a
// blocking SSH session reads its packets until they come). A thread of the
// process's own is armed around each such call with the call's deadline:
// when the host cancels (tarnu_cancel_requested(), or the request's own
// flag) or the deadline passes, it shuts the socket down, which ends every
// wait of the call at once; disarming says how the call ended. The socket
// given is a descriptor that only the caller closes (a dup of the one the
// library holds, which the library may close on an error of its own), so
// that a shutdown never reaches a descriptor number reused meanwhile.
//
// One watch serves the process: the library serves one caller at a time.
// The thread is started by the first bk_socket_watch_start and stays; it
// waits without a beat while no call is armed.
#pragma once

#include <pthread.h>

enum bk_watch_end {
  BK_WATCH_DONE = 0,   // the call ended of its own
  BK_WATCH_CANCELLED,  // a cancel was seen: the socket was shut down
  BK_WATCH_TIMED_OUT,  // the deadline passed: the socket was shut down
};

// Starts the thread if it does not run yet: 0, or pthread_create's errno.
int bk_socket_watch_start();
// A blocking call on fd begins; it may last until deadline_ms (of
// bk_watch_now_ms). cancel is the request's own flag or NULL; heed_host
// adds tarnu_cancel_requested() (not while closing). Looks every 10 ms.
void bk_socket_watch_arm(int fd, long long deadline_ms, const volatile int *cancel, bool heed_host);
// The call returned: how it ended. No shutdown happens after this returns.
bk_watch_end bk_socket_watch_disarm();
// Monotonic milliseconds.
long long bk_watch_now_ms();

// The start of a watch thread, for this watch and smb's: makes mu and cv
// (cv timed on the monotonic clock, as the watches' beats are) and starts
// fn(arg) on a detached thread. 0, or pthread_create's errno, with mu and
// cv destroyed again.
int bk_watch_thread_start(pthread_mutex_t *mu, pthread_cond_t *cv, void *(*fn)(void *), void *arg,
                          pthread_t *thread);
// One beat of a watch thread: waits on cv (made by bk_watch_thread_start,
// mu held) until it is signalled or tick_ns (below a second) have passed.
void bk_watch_tick_wait(pthread_cond_t *cv, pthread_mutex_t *mu, long tick_ns);
