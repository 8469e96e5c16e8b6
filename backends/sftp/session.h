// SPDX-License-Identifier: MIT
// The sftp backend's SSH session: its state, the watched blocking calls
// every request makes, failures mapped to status codes, and the connection
// itself (socket, handshake, host key, authentication, the SFTP subsystem,
// the root), dropped and opened again when it was lost.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include "alloc_watch.h"
#include "config.h"
#include "snapshot.h"
#include "socket_watch.h"
#include "texts.h"

namespace sftp {

constexpr const char *k_id = "sftp";
// Outcomes of a call besides success (0).
constexpr int k_cancelled = -1001;
constexpr int k_timed_out = -1002;
constexpr int k_ssh_error = -1003;  // the session failed: ssh_get_error says why
constexpr int k_sftp_error = -1004; // an SFTP call failed: its status, or the session's error
constexpr int k_no_memory = -1005;  // the backend could not allocate

long now_ms();

// The text of an SFTP status code.
const char *sftp_status_text(int status);

struct state {
  bk_config cfg; // the open's configuration; texts below point into it
  bool configured;
  bool ssh_started; // ssh_init done, ssh_finalize due
  const char *host, *user, *root_cfg;
  const char *key_file, *passphrase_file, *password_file, *known_hosts, *host_fp;
  unsigned port;
  long timeout_ms, connect_timeout_ms;
  char *root; // absolute server path of the root, found at the first connect
  // A duplicate of the session's socket, which only the backend closes:
  // the watch shuts it down to end a call's waits (the library closes its
  // own descriptor, at times on an error of its own). -1 when none.
  int fd;
  int lib_fd; // the library's own descriptor of it, while it may not have taken it
  ssh_session session;
  sftp_session sftp;
  bool lost;  // the session is unusable: drop it, connect again on the next call
  bool broke; // ... because its connection broke during this call
  bk_lister lister;
  bk_texts call; // texts of the last stat item
  // The file read last: its handle (of the session), server path, and
  // where the handle's next read starts.
  sftp_file file;
  char *file_path;
  uint64_t file_pos;
  uint64_t file_size;    // as the open saw it; UINT64_MAX when the server did not say
  uint32_t file_request; // what one READ asks for: less once the server gave less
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

// One blocking call of the SSH library, watched from its construction to
// finish(): a cancel or the end of limit_ms shuts the session's socket
// down, which ends the call's waits. The stretch is marked as the
// library's for the allocation watch.
class watched {
 public:
  watched(const op &o, long limit_ms);
  ~watched() { finish(); }
  watched(const watched &) = delete;
  watched &operator=(const watched &) = delete;
  // 0 when the call ended of its own, else k_cancelled or k_timed_out (the
  // session is then lost).
  int finish();

 private:
  const op &o_;
  bool done_ = false;
};

// The status of a failed call (k_* above, or a watched call's outcome),
// its reason handed to the host. An SFTP status leaves the session as it
// was; anything else leaves it unusable, and it is dropped on the way out
// of the call.
int fail_ssh(const op &o, int rc);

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
