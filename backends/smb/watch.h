// SPDX-License-Identifier: MIT
// A watch over the client's blocking calls. libsmbclient waits on its
// sockets inside each call and offers no way to stop a wait early, and one
// call may wait several times over (a request, then the client's own checks
// and attempts to connect again, each with the full timeout). A thread of
// the backend's own watches every call: when the host cancels, or when no
// byte arrives from the server for the configured time, it shuts the
// client's connections to the server down, so that every wait of the call
// ends at once and the call returns; the next call connects again.
//
// The client's connections are told apart from the host's own sockets as
// the TCP sockets to the server's port that were not open before the watch
// started (and, while a call is being ended, the ones still connecting).
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

enum smb_watch_end {
  SMB_WATCH_DONE = 0,  // the call ended of its own
  SMB_WATCH_CANCELLED, // the host cancelled: its connections were shut down
  SMB_WATCH_STALLED,   // the server sent nothing for the timeout
};

struct smb_watch_socket {
  ino_t inode;
  uint64_t received; // bytes received when last seen
};

struct smb_watch {
  bool running; // the thread runs
  pthread_t thread;
  pthread_mutex_t mu;
  pthread_cond_t cv;
  bool armed;
  bool sleeping; // the thread waits for the next call without a beat
  smb_watch_end end;     // of the call under way
  int port;              // the server's port; 0: 445 and 139
  uint64_t timeout_ms;   // the longest silence of the server in one call
  uint64_t silence_ms;   // the same, for the call under way
  int64_t last_progress; // monotonic ms: the call began, or a byte arrived
  unsigned looks;        // in the call under way
  ino_t foreign[256];    // sockets open before the watch started
  size_t n_foreign;
  smb_watch_socket seen[16]; // the client's sockets, as last seen
  size_t n_seen;
};

// A session begins: notes the sockets open now, and starts the thread if
// it does not run yet. 0, or the errno of pthread_create.
int smb_watch_start(smb_watch *w, int port, uint64_t timeout_ms);
// The session ends. The thread stays, waiting without a beat, for the
// next session of the process: one thread per open would make every open
// pay for its start (and its first allocations).
void smb_watch_stop(smb_watch *w);
// A blocking call of the client begins; the server may stay silent for
// silence_ms in it (0: the timeout given at the start).
void smb_watch_arm(smb_watch *w, uint64_t silence_ms = 0);
// It returned: how it ended. No socket is shut down after this returns.
smb_watch_end smb_watch_disarm(smb_watch *w);
