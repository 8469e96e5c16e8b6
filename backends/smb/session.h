// SPDX-License-Identifier: MIT
// The smb backend's state and what its operations share: the open
// session (smb.cpp) and reading (read.cpp).
#pragma once

#include <errno.h>
#include <stdint.h>

#include <libsmbclient.h>

#include "snapshot.h"
#include "texts.h"
#include "watch.h"

namespace smb_backend {

// How long a close (of a handle, of the context) waits for the server's
// answer; a server that gives none in that time is left without one.
constexpr uint64_t k_goodbye_ms = 500;

// The file read last, whose handle is kept for the next read.
struct smb_file {
  SMBCFILE *handle; // NULL when none is kept
  char *url;        // the file's URL
  uint64_t pos;     // where the handle's next read starts
  unsigned conn;    // smb_state::conn when it was opened
};

struct smb_state {
  SMBCCTX *ctx;       // NULL while closed
  char *authority;    // "HOST[:PORT]" as configured (IPv6 hosts in brackets)
  char *host;         // HOST alone, the one server the credentials go to
  char *base;         // raw path of the URL: "" or "/share[/path]"
  bool server_root;   // no share in the URL: "/" lists the shares
  int port;           // as configured; 0: the client's (445, then 139)
  bool guest;
  char *user;
  char *workgroup;
  char *password;
  bk_lister lister;
  bk_texts call; // texts of the last stat item
  smb_watch watch;
  unsigned conn; // counts the times the watch shut the connections down
  smb_file file;
};

// Runs one blocking call of the client under the watch; *end tells
// whether the watch ended it (the connections are then gone, and the
// client connects again at its next call).
template <typename F> auto watched(smb_state *s, smb_watch_end *end, F call, uint64_t silence_ms = 0) {
  smb_watch_arm(&s->watch, silence_ms);
  auto r = call();
  const int e = errno;
  *end = smb_watch_disarm(&s->watch);
  if (*end != SMB_WATCH_DONE) ++s->conn;
  errno = e;
  return r;
}

// The failure of a call of the client that set errno e, with its message
// "smb: WORD 'CANON': ...".
int client_failure(int e, const char *word, const char *canon);
// The failure of a call the watch ended.
int watch_failure(const smb_state *s, smb_watch_end end, const char *word, const char *canon);
// A failed call's status: the watch's reason when it ended the call, else
// the client's errno.
int call_failure(const smb_state *s, smb_watch_end end, int e, const char *word, const char *canon);
// The raw path of a canonical request path, for a URL (free it); names SMB
// cannot hold name nothing (TARNU_NOT_FOUND).
int request_path(const char *word, const char *canon, char **raw);
// The URL of a raw path under the configured one (free it); NULL when
// memory ran out.
char *url_of(const smb_state *s, const char *raw);

// The read operation.
int smb_read(void *ctx, tarnu_read_request *req);
// Closes the kept handle (the close, another file, a broken connection).
void drop_file(smb_state *s);

} // namespace smb_backend
