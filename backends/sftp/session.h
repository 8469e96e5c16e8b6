// The sftp backend's SSH session: its state, the bounded waits every call
// makes, failures mapped to status codes, and the connection itself
// (socket, handshake, host key, authentication, the SFTP subsystem, the
// root), dropped and opened again when it was lost.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <libssh2.h>
#include <libssh2_sftp.h>

#include "alloc_watch.h"
#include "config.h"
#include "snapshot.h"
#include "texts.h"

namespace sftp {

constexpr const char *k_id = "sftp";
constexpr long k_step_ms = 50; // the longest single wait on the socket
// Outcomes of a wait, beside libssh2's own (negative, above -1000) codes.
constexpr int k_cancelled = -1001;
constexpr int k_timed_out = -1002;

long now_ms();

// Every block libssh2 allocates for a session is kept on a list, so that
// whatever its state machines still hold when a session is dropped in the
// middle of a request (a cancel, a lost connection) is freed with it.
struct arena_block {
  arena_block *prev, *next;
  size_t size;
  size_t pad; // keeps the block's data 16-byte aligned
};

struct state {
  bk_config cfg; // the open's configuration; texts below point into it
  bool configured;
  bool ssh_started; // libssh2_init done, libssh2_exit due
  const char *host, *user, *root_cfg;
  const char *key_file, *passphrase_file, *password_file, *known_hosts, *host_fp;
  unsigned port;
  long timeout_ms, connect_timeout_ms;
  char *root; // absolute server path of the root, found at the first connect
  int fd;     // the session's socket; -1 when none
  LIBSSH2_SESSION *session;
  LIBSSH2_SFTP *sftp;
  arena_block blocks; // a ring of libssh2's allocations for the session
  bool lost;          // the session is unusable: drop it, connect again on the next call
  bool broke;         // ... because its connection broke during this call
  // The socket's reads during a wait: its deadline and cancel, and which of
  // the two ended it (k_cancelled, k_timed_out), so that a library that
  // keeps reading while data comes (a banner without end) stops too.
  long io_deadline;
  const volatile int *io_cancel;
  bool io_heeds_call; // the library call's own cancel is heard as well
  int io_tripped;
  int io_last_rc; // libssh2's last result in pump: EAGAIN while its call is still under way
  bk_lister lister;
  bk_texts call; // texts of the last stat item
  // The file read last: its handle (of the session), server path, and
  // where the handle's next read starts.
  LIBSSH2_SFTP_HANDLE *file;
  char *file_path;
  uint64_t file_pos;
};

void init_state(state *s);

// The request being served: for messages and the wait's limits.
struct op {
  state *s;
  const char *word;           // "open", "list", "stat", "locator", "close"
  const char *path;           // the shown path, or NULL
  const volatile int *cancel; // the request's own flag, or NULL
};

// The request's flag, or (but while closing) the library call's cancel.
bool cancelled(const op &o);

// The status of a libssh2 result rc (< 0), its reason handed to the host.
// An SFTP status leaves the session as it was; anything else leaves it
// unusable, and it is dropped on the way out of the call.
int fail_ssh(const op &o, int rc);

// One wait for the socket in the direction libssh2 asked for: 0 to call
// again, or k_cancelled / k_timed_out.
int wait_socket(const op &o, long deadline);

// Calls f until it no longer says it would block: its result, or
// k_cancelled / k_timed_out (also when the socket's reads were cut by
// them). The limit counts from the call. f returns libssh2's int or
// ssize_t result, and so does pump.
template <typename F> auto pump(const op &o, long limit_ms, F f) -> decltype(f()) {
  state *s = o.s;
  const long deadline = now_ms() + limit_ms;
  s->io_deadline = deadline;
  s->io_cancel = o.cancel;
  s->io_heeds_call = strcmp(o.word, "close") != 0;
  s->io_tripped = 0;
  for (;;) {
    const auto rc = f();
    s->io_last_rc = rc < 0 ? static_cast<int>(rc) : 0;
    if (s->io_tripped) return s->io_tripped;
    if (rc != LIBSSH2_ERROR_EAGAIN) return rc;
    // libssh2 (1.10) may go on asking to be called again after one of its
    // allocations failed (a READ it could not queue), waiting for an
    // answer to a request it never sent: the session is given up instead.
    if (bk_alloc_watch_failed()) return LIBSSH2_ERROR_ALLOC;
    if (const int w = wait_socket(o, deadline)) return w;
  }
}

// libssh2's result code after a call that returned NULL.
int last_errno(const state *s);

// Drops the session: a graceful goodbye while the connection is sound, and
// briefly; a broken or stuck one is shut first, so that nothing waits on it.
void drop_session(state *s);

// Opens a session: connection, handshake, host key, authentication, the
// SFTP subsystem, and at the first time the root.
int connect_session(const op &o);

// Runs f() on a working session: a session dropped earlier is connected
// again first; a session whose connection broke during f, and that had
// served a call before (the server may have dropped it while idle), is
// connected again once and f run once more.
template <typename F> int with_session(const op &o, F f) {
  state *s = o.s;
  bk_alloc_watch_reset();
  bool fresh = false;
  if (!s->session || s->lost) {
    if (int rc = connect_session(o)) return rc;
    fresh = true;
  }
  s->broke = false;
  int rc = f();
  if (rc != 0 && s->broke && !fresh && !cancelled(o)) {
    if (int again = connect_session(o)) return again;
    rc = f();
  }
  if (s->lost) drop_session(s);
  return rc;
}

} // namespace sftp
