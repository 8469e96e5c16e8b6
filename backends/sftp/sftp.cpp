// The "sftp" backend. One SSH session, opened by the open and kept until
// the close, runs non-blocking: every libssh2 call that would block is
// called again after a poll of the socket that lasts at most 50 ms, so the
// request's cancel flag and the time limits are looked at while the server
// thinks (or has stopped answering). The server path of a request is the
// root's absolute path joined with the request's raw segments, which are
// never "." or "..", so no request names anything outside the root's
// subtree but through a link, and what a link leads to the server decides,
// as for every SFTP client.
#include "tarnu_backend_sftp.h"

#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <libssh2.h>
#include <libssh2_sftp.h>

#include "config.h"
#include "fail.h"
#include "folder_limit.h"
#include "locator.h"
#include "lookup.h"
#include "names.h"
#include "paths.h"
#include "snapshot.h"
#include "texts.h"

namespace {

constexpr const char *k_id = "sftp";
constexpr long k_step_ms = 50;  // the longest single wait on the socket
// Outcomes of a wait, beside libssh2's own (negative, above -1000) codes.
constexpr int k_cancelled = -1001;
constexpr int k_timed_out = -1002;

long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long>(ts.tv_sec) * 1000L + ts.tv_nsec / 1000000L;
}

// Every block libssh2 allocates for a session is kept on a list, so that
// whatever its state machines still hold when a session is dropped in the
// middle of a request (a cancel, a lost connection) is freed with it.
struct arena_block {
  arena_block *prev, *next;
  size_t size;
  size_t pad; // keeps the block's data 16-byte aligned
};

struct arena {
  arena_block head; // a ring through head
  bool failed;      // an allocation failed since the flag was cleared
};

void arena_init(arena *a) {
  a->head.prev = a->head.next = &a->head;
  a->failed = false;
}

void *arena_link(arena *a, arena_block *b, size_t size) {
  b->size = size;
  b->next = a->head.next;
  b->prev = &a->head;
  a->head.next->prev = b;
  a->head.next = b;
  return b + 1;
}

void arena_unlink(arena_block *b) {
  b->prev->next = b->next;
  b->next->prev = b->prev;
}

LIBSSH2_ALLOC_FUNC(arena_alloc) {
  arena *a = static_cast<arena *>(*abstract);
  if (count > SIZE_MAX - sizeof(arena_block)) {
    a->failed = true;
    return nullptr;
  }
  arena_block *b = static_cast<arena_block *>(malloc(sizeof(arena_block) + count));
  if (!b) {
    a->failed = true;
    return nullptr;
  }
  return arena_link(a, b, count);
}

LIBSSH2_FREE_FUNC(arena_free) {
  (void)abstract;
  if (!ptr) return;
  arena_block *b = static_cast<arena_block *>(ptr) - 1;
  arena_unlink(b);
  free(b);
}

LIBSSH2_REALLOC_FUNC(arena_realloc) {
  arena *a = static_cast<arena *>(*abstract);
  if (!ptr) return arena_alloc(count, abstract);
  if (count > SIZE_MAX - sizeof(arena_block)) return nullptr;
  arena_block *b = static_cast<arena_block *>(ptr) - 1;
  arena_unlink(b);
  arena_block *grown = static_cast<arena_block *>(realloc(b, sizeof(arena_block) + count));
  if (!grown) {
    arena_link(a, b, b->size); // the old block stays valid
    a->failed = true;
    return nullptr;
  }
  return arena_link(a, grown, count);
}

void arena_free_all(arena *a) {
  while (a->head.next != &a->head) {
    arena_block *b = a->head.next;
    arena_unlink(b);
    free(b);
  }
}

struct sftp_state {
  bk_config cfg;           // the open's configuration; texts below point into it
  bool configured;
  bool ssh_started;         // libssh2_init done, libssh2_exit due
  const char *host, *user, *root_cfg;
  const char *key_file, *passphrase_file, *password_file, *known_hosts, *host_fp;
  unsigned port;
  long timeout_ms, connect_timeout_ms;
  char *root;              // absolute server path of the root, found at the first connect
  int fd;                  // the session's socket; -1 when none
  LIBSSH2_SESSION *session;
  LIBSSH2_SFTP *sftp;
  arena blocks;            // libssh2's allocations for the session
  bool lost;               // the session is unusable: drop it, connect again on the next call
  bool broke;              // ... because its connection broke during this call
  bk_lister lister;
  bk_texts call;           // texts of the last stat item
};

sftp_state make_state() {
  sftp_state s = {};
  s.fd = -1;
  arena_init(&s.blocks);
  s.lister.backend = k_id;
  return s;
}

sftp_state s_state = make_state();

sftp_state *state_of(void *ctx) { return static_cast<sftp_state *>(ctx); }

// The request being served: for messages and the wait's limits.
struct op {
  sftp_state *s;
  const char *word;            // "open", "list", "stat", "locator"
  const char *path;            // the shown path, or NULL
  const volatile int *cancel;  // NULL where the operation has none
};

// ---------------------------------------------------------------------------
// Failures

const char *sftp_status_text(unsigned long status) {
  switch (status) {
  case LIBSSH2_FX_EOF: return "end of file";
  case LIBSSH2_FX_NO_SUCH_FILE: return "no such file or folder";
  case LIBSSH2_FX_PERMISSION_DENIED: return "permission denied";
  case LIBSSH2_FX_FAILURE: return "failure";
  case LIBSSH2_FX_BAD_MESSAGE: return "bad message";
  case LIBSSH2_FX_NO_CONNECTION: return "no connection";
  case LIBSSH2_FX_CONNECTION_LOST: return "connection lost";
  case LIBSSH2_FX_OP_UNSUPPORTED: return "operation unsupported";
  case LIBSSH2_FX_INVALID_HANDLE: return "invalid handle";
  case LIBSSH2_FX_NO_SUCH_PATH: return "no such path";
  case LIBSSH2_FX_WRITE_PROTECT: return "write protected";
  case LIBSSH2_FX_NO_MEDIA: return "no media";
  case LIBSSH2_FX_NOT_A_DIRECTORY: return "not a folder";
  case LIBSSH2_FX_INVALID_FILENAME: return "invalid file name";
  case LIBSSH2_FX_LINK_LOOP: return "too many levels of links";
  default: return "error";
  }
}

// "list '/a'" or "open" for messages.
void describe_op(const op &o, char *w, size_t n) {
  if (o.path) {
    snprintf(w, n, "%s '%s'", o.word, o.path);
  } else {
    snprintf(w, n, "%s", o.word);
  }
}

bool connection_broke(int rc) {
  switch (rc) {
  case LIBSSH2_ERROR_SOCKET_NONE:
  case LIBSSH2_ERROR_SOCKET_SEND:
  case LIBSSH2_ERROR_SOCKET_RECV:
  case LIBSSH2_ERROR_SOCKET_DISCONNECT:
  case LIBSSH2_ERROR_BANNER_RECV:
  case LIBSSH2_ERROR_CHANNEL_CLOSED:
  case LIBSSH2_ERROR_CHANNEL_EOF_SENT:
  case LIBSSH2_ERROR_BAD_SOCKET:
    return true;
  default:
    return false;
  }
}

// The status of a libssh2 result rc (< 0), its reason handed to the host.
// An SFTP status leaves the session as it was; anything else leaves it
// unusable, and it is dropped on the way out of the call.
int fail_ssh(const op &o, int rc) {
  sftp_state *s = o.s;
  char what[600];
  describe_op(o, what, sizeof what);
  if (rc == k_cancelled) {
    s->lost = true;
    return bk_fail(TARNU_CANCELLED, "sftp: %s: cancelled", what);
  }
  if (rc == k_timed_out) {
    s->lost = true;
    return bk_fail(TARNU_TRANSPORT, "sftp: %s: no answer from %s:%u within the time limit", what, s->host, s->port);
  }
  // libssh2 does not always say that memory ran out (a key exchange that
  // could not allocate is a failed key exchange): a failed allocation of
  // its own during the call says it.
  if (rc == LIBSSH2_ERROR_ALLOC || s->blocks.failed) {
    s->lost = true;
    return bk_fail(TARNU_OOM, "sftp: %s: out of memory", what);
  }
  if (rc == LIBSSH2_ERROR_SFTP_PROTOCOL && s->sftp) {
    const unsigned long st = libssh2_sftp_last_error(s->sftp);
    int code = TARNU_TRANSPORT;
    if (st == LIBSSH2_FX_NO_SUCH_FILE || st == LIBSSH2_FX_NO_SUCH_PATH || st == LIBSSH2_FX_NOT_A_DIRECTORY)
      code = TARNU_NOT_FOUND;
    if (st == LIBSSH2_FX_PERMISSION_DENIED) code = TARNU_ACCESS;
    return bk_fail(code, "sftp: %s: %s (SFTP status %lu)", what, sftp_status_text(st), st);
  }
  char *msg = nullptr;
  if (s->session) libssh2_session_last_error(s->session, &msg, nullptr, 0);
  const char *reason = msg && *msg ? msg : "error";
  if (rc == LIBSSH2_ERROR_AUTHENTICATION_FAILED || rc == LIBSSH2_ERROR_PUBLICKEY_UNVERIFIED ||
      rc == LIBSSH2_ERROR_FILE || rc == LIBSSH2_ERROR_KEYFILE_AUTH_FAILED ||
      rc == LIBSSH2_ERROR_PASSWORD_EXPIRED) {
    return bk_fail(TARNU_ACCESS, "sftp: %s: %s@%s:%u refused: %s", what, s->user, s->host, s->port, reason);
  }
  s->lost = true;
  if (connection_broke(rc)) s->broke = true;
  return bk_fail(TARNU_TRANSPORT, "sftp: %s: %s (libssh2 error %d)", what, reason, rc);
}

// ---------------------------------------------------------------------------
// Waiting

// One wait for the socket in the direction libssh2 asked for: 0 to call
// again, or k_cancelled / k_timed_out.
int wait_socket(const op &o, long deadline) {
  if (bk_cancelled(o.cancel)) return k_cancelled;
  const long left = deadline - now_ms();
  if (left <= 0) return k_timed_out;
  const int dir = o.s->session ? libssh2_session_block_directions(o.s->session) : 0;
  pollfd p = {o.s->fd, 0, 0};
  if (dir & LIBSSH2_SESSION_BLOCK_INBOUND) p.events |= POLLIN;
  if (dir & LIBSSH2_SESSION_BLOCK_OUTBOUND) p.events |= POLLOUT;
  if (!p.events) p.events = POLLIN;
  poll(&p, 1, static_cast<int>(left < k_step_ms ? left : k_step_ms));
  // The server may hold its next segment until ours acknowledges the
  // last (its side of a non-interactive session keeps Nagle's algorithm):
  // acknowledge at once rather than after the delayed-ACK timer.
  const int one = 1;
  setsockopt(o.s->fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
  return bk_cancelled(o.cancel) ? k_cancelled : 0;
}

// Calls f until it no longer says it would block: its result, or
// k_cancelled / k_timed_out. The limit counts from the call.
template <typename F> int pump(const op &o, long limit_ms, F f) {
  const long deadline = now_ms() + limit_ms;
  for (;;) {
    const int rc = f();
    if (rc != LIBSSH2_ERROR_EAGAIN) return rc;
    if (const int w = wait_socket(o, deadline)) return w;
  }
}

// libssh2's result code after a call that returned NULL.
int last_errno(const sftp_state *s) { return libssh2_session_last_errno(s->session); }

// ---------------------------------------------------------------------------
// The session

// Drops the session. A graceful goodbye is tried only while the connection
// is sound, and briefly; a broken or stuck one is shut first, so that
// nothing waits on it.
void drop_session(sftp_state *s) {
  if (s->session) {
    const op o = {s, "close", nullptr, nullptr};
    // A goodbye of at most a second in all.
    const long end = now_ms() + (s->timeout_ms < 1000 ? s->timeout_ms : 1000);
    auto brief = [&] {
      const long left = end - now_ms();
      return left > 0 ? left : 1;
    };
    if (s->lost && s->fd >= 0) shutdown(s->fd, SHUT_RDWR);
    // A lost session's SFTP state goes with the session's blocks.
    if (s->sftp && !s->lost) {
      int r = pump(o, brief(), [&] { return libssh2_sftp_shutdown(s->sftp); });
      if (r == k_timed_out) {
        s->lost = true;
        shutdown(s->fd, SHUT_RDWR);
        for (int i = 0; i < 8 && r == k_timed_out; ++i) {
          r = libssh2_sftp_shutdown(s->sftp);
          if (r == LIBSSH2_ERROR_EAGAIN) r = k_timed_out;
        }
      }
    }
    s->sftp = nullptr;
    if (!s->lost) pump(o, brief(), [&] { return libssh2_session_disconnect(s->session, "closed"); });
    // With the socket shut, nothing can block any more; a few calls
    // finish what the state machines had begun.
    if (s->fd >= 0) shutdown(s->fd, SHUT_RDWR);
    for (int i = 0; i < 8 && libssh2_session_free(s->session) == LIBSSH2_ERROR_EAGAIN; ++i) {
    }
    s->session = nullptr;
  }
  arena_free_all(&s->blocks);
  if (s->fd >= 0) close(s->fd);
  s->fd = -1;
  s->lost = false;
}

// A TCP connection to host:port within the connect limit.
int connect_socket(const op &o) {
  sftp_state *s = o.s;
  char port[16];
  snprintf(port, sizeof port, "%u", s->port);
  addrinfo hints = {};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo *list = nullptr;
  // An address needs no name service.
  int g = getaddrinfo(s->host, port, &hints, &list);
  if (g == EAI_NONAME) {
    hints.ai_flags = AI_NUMERICSERV;
    g = getaddrinfo(s->host, port, &hints, &list);
  }
  if (g != 0) {
    if (g == EAI_MEMORY) return bk_fail(TARNU_OOM, "sftp: open: out of memory");
    return bk_fail(TARNU_TRANSPORT, "sftp: %s: cannot resolve '%s': %s", o.word, s->host, gai_strerror(g));
  }
  const long deadline = now_ms() + s->connect_timeout_ms;
  int err = 0;
  bool timed_out = false;
  for (addrinfo *a = list; a && s->fd < 0; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    if (connect(fd, a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
      err = errno;
      close(fd);
      continue;
    }
    int so = EINPROGRESS;
    for (;;) {
      const long left = deadline - now_ms();
      if (left <= 0) {
        timed_out = true;
        break;
      }
      pollfd p = {fd, POLLOUT, 0};
      if (poll(&p, 1, static_cast<int>(left < k_step_ms ? left : k_step_ms)) > 0) {
        socklen_t len = sizeof so;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &so, &len) != 0) so = errno;
        break;
      }
    }
    if (so != 0) {
      if (!timed_out) err = so;
      close(fd);
      continue;
    }
    // Requests and answers are small: send each at once.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    s->fd = fd;
  }
  freeaddrinfo(list);
  if (s->fd >= 0) return 0;
  if (err == ENOMEM || err == ENOBUFS) return bk_fail(TARNU_OOM, "sftp: %s: out of memory", o.word);
  if (timed_out) {
    return bk_fail(TARNU_TRANSPORT, "sftp: %s: cannot connect to %s:%u: no answer within %ld ms", o.word, s->host,
                   s->port, s->connect_timeout_ms);
  }
  return bk_fail(TARNU_TRANSPORT, "sftp: %s: cannot connect to %s:%u: %s", o.word, s->host, s->port,
                 strerror(err ? err : ECONNREFUSED));
}

const char *key_type_name(int type) {
  switch (type) {
  case LIBSSH2_HOSTKEY_TYPE_RSA: return "RSA";
  case LIBSSH2_HOSTKEY_TYPE_DSS: return "DSA";
  case LIBSSH2_HOSTKEY_TYPE_ECDSA_256:
  case LIBSSH2_HOSTKEY_TYPE_ECDSA_384:
  case LIBSSH2_HOSTKEY_TYPE_ECDSA_521: return "ECDSA";
  case LIBSSH2_HOSTKEY_TYPE_ED25519: return "ED25519";
  default: return "unknown";
  }
}

int known_host_bits(int type) {
  switch (type) {
  case LIBSSH2_HOSTKEY_TYPE_RSA: return LIBSSH2_KNOWNHOST_KEY_SSHRSA;
  case LIBSSH2_HOSTKEY_TYPE_DSS: return LIBSSH2_KNOWNHOST_KEY_SSHDSS;
  case LIBSSH2_HOSTKEY_TYPE_ECDSA_256: return LIBSSH2_KNOWNHOST_KEY_ECDSA_256;
  case LIBSSH2_HOSTKEY_TYPE_ECDSA_384: return LIBSSH2_KNOWNHOST_KEY_ECDSA_384;
  case LIBSSH2_HOSTKEY_TYPE_ECDSA_521: return LIBSSH2_KNOWNHOST_KEY_ECDSA_521;
  case LIBSSH2_HOSTKEY_TYPE_ED25519: return LIBSSH2_KNOWNHOST_KEY_ED25519;
  default: return LIBSSH2_KNOWNHOST_KEY_UNKNOWN;
  }
}

// "SHA256:" and the unpadded base64 of the 32-byte digest, as ssh-keygen -l
// prints a fingerprint.
void fingerprint_text(const unsigned char *d, char *w) {
  static const char k_b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t k = 0;
  memcpy(w, "SHA256:", 7);
  k = 7;
  for (size_t i = 0; i < 32; i += 3) {
    const unsigned v = (static_cast<unsigned>(d[i]) << 16) | (i + 1 < 32 ? static_cast<unsigned>(d[i + 1]) << 8 : 0u) |
                       (i + 2 < 32 ? static_cast<unsigned>(d[i + 2]) : 0u);
    w[k++] = k_b64[(v >> 18) & 63];
    w[k++] = k_b64[(v >> 12) & 63];
    if (i + 1 < 32) w[k++] = k_b64[(v >> 6) & 63];
    if (i + 2 < 32) w[k++] = k_b64[v & 63];
  }
  w[k] = '\0';
}

// The configured fingerprint equals the key's: "SHA256:" optional,
// base64 padding ignored.
bool fingerprint_matches(const char *configured, const char *actual) {
  if (strncmp(configured, "SHA256:", 7) == 0) configured += 7;
  actual += 7;
  size_t n = strlen(configured);
  while (n > 0 && configured[n - 1] == '=') --n;
  return n == strlen(actual) && memcmp(configured, actual, n) == 0;
}

// The whole of a file, read with plain system calls, in a new block
// (with room for a line end and a NUL after it). errno says why not.
bool read_whole_file(const char *path, char **out, size_t *len) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t cap = 4096, n = 0;
  char *buf = static_cast<char *>(malloc(cap));
  for (;;) {
    if (!buf) {
      close(fd);
      errno = ENOMEM;
      return false;
    }
    if (cap - n < 3) {
      char *more = static_cast<char *>(realloc(buf, cap * 2));
      if (!more) free(buf);
      buf = more;
      cap *= 2;
      continue;
    }
    const ssize_t got = read(fd, buf + n, cap - n - 2);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int e = errno;
      free(buf);
      close(fd);
      errno = e;
      return false;
    }
    if (got == 0) break;
    n += static_cast<size_t>(got);
  }
  close(fd);
  buf[n] = '\0';
  *out = buf;
  *len = n;
  return true;
}

// Overwrites a block that held a secret, then frees it.
void wipe_free(char *p, size_t n) {
  if (!p) return;
  volatile char *v = p;
  for (size_t i = 0; i < n; ++i) v[i] = 0;
  free(p);
}

// known_hosts read line by line: a line libssh2 cannot read (a key type it
// does not know, a marker) is passed over rather than failing the file.
int read_known_hosts(const op &o, LIBSSH2_KNOWNHOSTS *kh) {
  sftp_state *s = o.s;
  char *text;
  size_t len;
  if (!read_whole_file(s->known_hosts, &text, &len)) {
    const int e = errno;
    if (e == ENOMEM) return bk_fail(TARNU_OOM, "sftp: %s: out of memory", o.word);
    return bk_fail(TARNU_BAD_CONFIG, "sftp: %s: cannot read known_hosts '%s': %s", o.word, s->known_hosts,
                   strerror(e));
  }
  // libssh2 reads a line with its line end (without one it loses the
  // key's last character): a last line without one gets it.
  if (len > 0 && text[len - 1] != '\n') {
    text[len++] = '\n';
    text[len] = '\0';
  }
  int rc = 0;
  for (char *line = text; line < text + len;) {
    char *end = static_cast<char *>(memchr(line, '\n', static_cast<size_t>(text + len - line)));
    const size_t n = static_cast<size_t>(end - line) + 1;
    if (line[0] != '#' && line[0] != '\n' &&
        libssh2_knownhost_readline(kh, line, n, LIBSSH2_KNOWNHOST_FILE_OPENSSH) != 0 && s->blocks.failed) {
      rc = bk_fail(TARNU_OOM, "sftp: %s: out of memory", o.word);
      break;
    }
    line = end + 1;
  }
  free(text);
  return rc;
}

// Holds the server's host key against the configuration: an unknown or
// changed key is refused, and the message gives its fingerprint.
int verify_host_key(const op &o) {
  sftp_state *s = o.s;
  size_t len = 0;
  int type = 0;
  const char *key = libssh2_session_hostkey(s->session, &len, &type);
  const char *hash = libssh2_hostkey_hash(s->session, LIBSSH2_HOSTKEY_HASH_SHA256);
  if (!key || !hash) return bk_fail(TARNU_TRANSPORT, "sftp: %s: the server showed no host key", o.word);
  char fp[64];
  fingerprint_text(reinterpret_cast<const unsigned char *>(hash), fp);
  const char *kind = key_type_name(type);
  if (s->host_fp && !fingerprint_matches(s->host_fp, fp)) {
    return bk_fail(TARNU_ACCESS, "sftp: %s: host key of %s:%u is %s %s, not host_key_sha256", o.word, s->host,
                   s->port, kind, fp);
  }
  if (!s->known_hosts) return 0;
  LIBSSH2_KNOWNHOSTS *kh = libssh2_knownhost_init(s->session);
  if (!kh) return bk_fail(TARNU_OOM, "sftp: %s: out of memory", o.word);
  int rc = read_known_hosts(o, kh);
  if (rc == 0) {
    libssh2_knownhost *found = nullptr;
    const int check = libssh2_knownhost_checkp(kh, s->host, static_cast<int>(s->port), key, len,
                                               LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW |
                                                   known_host_bits(type),
                                               &found);
    if (s->blocks.failed) {
      rc = bk_fail(TARNU_OOM, "sftp: %s: out of memory", o.word);
    } else if (check == LIBSSH2_KNOWNHOST_CHECK_MISMATCH) {
      rc = bk_fail(TARNU_ACCESS, "sftp: %s: host key of %s:%u has changed: the server shows %s %s, not the key in '%s'",
                   o.word, s->host, s->port, kind, fp, s->known_hosts);
    } else if (check == LIBSSH2_KNOWNHOST_CHECK_NOTFOUND) {
      rc = bk_fail(TARNU_ACCESS, "sftp: %s: host key of %s:%u is not in '%s': the server shows %s %s", o.word,
                   s->host, s->port, s->known_hosts, kind, fp);
    } else if (check != LIBSSH2_KNOWNHOST_CHECK_MATCH) {
      rc = last_errno(s) == LIBSSH2_ERROR_ALLOC
               ? bk_fail(TARNU_OOM, "sftp: %s: out of memory", o.word)
               : bk_fail(TARNU_ACCESS, "sftp: %s: host key of %s:%u (%s %s) could not be checked", o.word, s->host,
                         s->port, kind, fp);
    }
  }
  libssh2_knownhost_free(kh);
  return rc;
}

// Reads the secret file named by key, again at every connection, so that
// no secret is kept between connections; bk_secret_free frees it.
int read_secret(const op &o, const char *key, char **out) { return bk_config_secret(&o.s->cfg, key, out); }

int authenticate(const op &o) {
  sftp_state *s = o.s;
  const unsigned ulen = static_cast<unsigned>(strlen(s->user));
  int rc = LIBSSH2_ERROR_AUTHENTICATION_FAILED;
  if (s->key_file) {
    char *key;
    size_t key_len;
    if (!read_whole_file(s->key_file, &key, &key_len)) {
      const int e = errno;
      if (e == ENOMEM) return bk_fail(TARNU_OOM, "sftp: %s: out of memory", o.word);
      return bk_fail(TARNU_BAD_CONFIG, "sftp: %s: cannot read key_file '%s': %s", o.word, s->key_file, strerror(e));
    }
    char *passphrase = nullptr;
    if (int r = read_secret(o, "key_passphrase_file", &passphrase)) {
      wipe_free(key, key_len);
      return r;
    }
    rc = pump(o, s->timeout_ms, [&] {
      return libssh2_userauth_publickey_frommemory(s->session, s->user, ulen, nullptr, 0, key, key_len, passphrase);
    });
    bk_secret_free(passphrase);
    wipe_free(key, key_len);
  }
  if (rc != 0 && s->password_file && (rc == LIBSSH2_ERROR_AUTHENTICATION_FAILED ||
                                      rc == LIBSSH2_ERROR_PUBLICKEY_UNVERIFIED || !s->key_file)) {
    char *password = nullptr;
    if (int r = read_secret(o, "password_file", &password)) return r;
    const unsigned plen = static_cast<unsigned>(strlen(password));
    rc = pump(o, s->timeout_ms, [&] {
      return libssh2_userauth_password_ex(s->session, s->user, ulen, password, plen, nullptr);
    });
    bk_secret_free(password);
  }
  return rc == 0 ? 0 : fail_ssh(o, rc);
}

// A failure to find the root: its own words for a missing or refused one.
int root_failure(const op &o, const char *text, int rc) {
  sftp_state *s = o.s;
  if (rc == LIBSSH2_ERROR_SFTP_PROTOCOL && s->sftp) {
    const unsigned long st = libssh2_sftp_last_error(s->sftp);
    if (st == LIBSSH2_FX_NO_SUCH_FILE || st == LIBSSH2_FX_NO_SUCH_PATH)
      return bk_fail(TARNU_NOT_FOUND, "sftp: %s: root '%s': no such folder", o.word, text);
    if (st == LIBSSH2_FX_PERMISSION_DENIED)
      return bk_fail(TARNU_ACCESS, "sftp: %s: root '%s': permission denied", o.word, text);
  }
  return fail_ssh(o, rc);
}

// The absolute, resolved server path of text (the configured root, or "."
// for the login folder), which must be a folder.
int resolve_root(const op &o, const char *text) {
  sftp_state *s = o.s;
  char buf[4097];
  const unsigned tlen = static_cast<unsigned>(strlen(text));
  int rc = pump(o, s->timeout_ms, [&] {
    return libssh2_sftp_symlink_ex(s->sftp, text, tlen, buf, sizeof buf - 1, LIBSSH2_SFTP_REALPATH);
  });
  if (rc < 0) return root_failure(o, text, rc);
  buf[rc] = '\0';
  LIBSSH2_SFTP_ATTRIBUTES attrs = {};
  const unsigned blen = static_cast<unsigned>(rc);
  rc = pump(o, s->timeout_ms, [&] { return libssh2_sftp_stat_ex(s->sftp, buf, blen, LIBSSH2_SFTP_STAT, &attrs); });
  if (rc < 0) return root_failure(o, text, rc);
  if (!(attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) || !LIBSSH2_SFTP_S_ISDIR(attrs.permissions))
    return bk_fail(TARNU_INVALID_ARG, "sftp: %s: root '%s' is not a folder", o.word, text);
  // "/" stays "/"; any other root loses a trailing slash.
  size_t n = blen;
  while (n > 1 && buf[n - 1] == '/') --n;
  s->root = static_cast<char *>(malloc(n + 1));
  if (!s->root) return bk_fail(TARNU_OOM, "sftp: %s: out of memory", o.word);
  memcpy(s->root, buf, n);
  s->root[n] = '\0';
  return 0;
}

// Opens a session: connection, handshake, host key, authentication, the
// SFTP subsystem, and at the first time the root.
int connect_session(const op &o) {
  sftp_state *s = o.s;
  drop_session(s);
  if (int rc = connect_socket(o)) return rc;
  arena_init(&s->blocks);
  s->session = libssh2_session_init_ex(arena_alloc, arena_free, arena_realloc, &s->blocks);
  if (!s->session) {
    drop_session(s);
    return bk_fail(TARNU_OOM, "sftp: %s: out of memory", o.word);
  }
  libssh2_session_set_blocking(s->session, 0);
  int rc = pump(o, s->connect_timeout_ms, [&] { return libssh2_session_handshake(s->session, s->fd); });
  if (rc == k_timed_out) {
    rc = bk_fail(TARNU_TRANSPORT, "sftp: %s: no SSH handshake with %s:%u within %ld ms", o.word, s->host, s->port,
                 s->connect_timeout_ms);
  } else if (rc != 0) {
    rc = fail_ssh(o, rc);
  }
  if (rc == 0) rc = verify_host_key(o);
  if (rc == 0) rc = authenticate(o);
  if (rc == 0) {
    rc = pump(o, s->timeout_ms, [&] {
      s->sftp = libssh2_sftp_init(s->session);
      return s->sftp ? 0 : last_errno(s);
    });
    if (rc != 0) rc = fail_ssh(o, rc);
  }
  if (rc == 0 && !s->root) rc = resolve_root(o, s->root_cfg ? s->root_cfg : ".");
  if (rc != 0) {
    s->lost = true;
    drop_session(s);
  }
  return rc;
}

// Runs f() on a working session: a session dropped earlier is connected
// again first; a session whose connection broke during f, and that had
// served a call before (the server may have dropped it while idle), is
// connected again once and f run once more.
template <typename F> int with_session(const op &o, F f) {
  sftp_state *s = o.s;
  s->blocks.failed = false;
  bool fresh = false;
  if (!s->session || s->lost) {
    if (int rc = connect_session(o)) return rc;
    fresh = true;
  }
  s->broke = false;
  int rc = f();
  if (rc != 0 && s->broke && !fresh && !bk_cancelled(o.cancel)) {
    if (int again = connect_session(o)) return again;
    rc = f();
  }
  if (s->lost) drop_session(s);
  return rc;
}

// The server path of a canonical shown path: the root joined with the
// raw segments, in a new text.
int server_path(const op &o, const char *canon, char **out, size_t *out_len) {
  char *raw;
  if (int rc = bk_raw_path(k_id, o.word, canon, &raw)) return rc;
  const sftp_state *s = o.s;
  const size_t rl = strcmp(s->root, "/") == 0 ? 0 : strlen(s->root);
  const size_t pl = strcmp(raw, "/") == 0 ? (rl ? 0 : 1) : strlen(raw);
  char *p = static_cast<char *>(malloc(rl + pl + 1));
  if (!p) {
    free(raw);
    return bk_fail(TARNU_OOM, "sftp: %s '%s': out of memory", o.word, canon);
  }
  memcpy(p, s->root, rl);
  memcpy(p + rl, raw, pl);
  p[rl + pl] = '\0';
  free(raw);
  *out = p;
  *out_len = rl + pl;
  return 0;
}

// One stat of a server path, links followed.
int stat_server(const op &o, const char *path, size_t len, LIBSSH2_SFTP_ATTRIBUTES *attrs) {
  sftp_state *s = o.s;
  const unsigned n = static_cast<unsigned>(len);
  return pump(o, s->timeout_ms, [&] { return libssh2_sftp_stat_ex(s->sftp, path, n, LIBSSH2_SFTP_STAT, attrs); });
}

bool is_folder_attr(const LIBSSH2_SFTP_ATTRIBUTES &a) {
  return (a.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) && LIBSSH2_SFTP_S_ISDIR(a.permissions);
}
bool is_file_attr(const LIBSSH2_SFTP_ATTRIBUTES &a) {
  return (a.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) && LIBSSH2_SFTP_S_ISREG(a.permissions);
}

void describe(const LIBSSH2_SFTP_ATTRIBUTES &a, int *is_folder, uint32_t *fields, int64_t *size, int64_t *mtime) {
  *is_folder = is_folder_attr(a) ? 1 : 0;
  *fields = 0;
  *size = -1;
  *mtime = -1;
  if (!*is_folder && (a.flags & LIBSSH2_SFTP_ATTR_SIZE) && a.filesize <= static_cast<uint64_t>(INT64_MAX)) {
    *fields |= F_SIZE;
    *size = static_cast<int64_t>(a.filesize);
  }
  if ((a.flags & LIBSSH2_SFTP_ATTR_ACMODTIME) && a.mtime <= static_cast<unsigned long>(INT64_MAX / 1000)) {
    *fields |= F_MTIME;
    *mtime = static_cast<int64_t>(a.mtime) * 1000;
  }
}

// Why opendir failed: a file is no folder to list (TARNU_INVALID_ARG); a
// path that names nothing shown is not found.
int opendir_failure(const op &o, int rc, const char *path, size_t len) {
  sftp_state *s = o.s;
  if (rc != LIBSSH2_ERROR_SFTP_PROTOCOL || !s->sftp) return fail_ssh(o, rc);
  const unsigned long st = libssh2_sftp_last_error(s->sftp);
  if (st == LIBSSH2_FX_PERMISSION_DENIED) return fail_ssh(o, rc);
  LIBSSH2_SFTP_ATTRIBUTES attrs = {};
  const int r = stat_server(o, path, len, &attrs);
  if (r == 0 && is_file_attr(attrs)) return bk_fail(TARNU_INVALID_ARG, "sftp: list '%s': not a folder", o.path);
  if (r == 0) return bk_fail(TARNU_NOT_FOUND, "sftp: list '%s': no such file or folder", o.path);
  if (r == LIBSSH2_ERROR_SFTP_PROTOCOL && !s->blocks.failed) return fail_ssh(o, rc);
  return fail_ssh(o, r);
}

int read_entries(const op &o, LIBSSH2_SFTP_HANDLE *dir, const char *path, size_t len, bk_snapshot *snap) {
  sftp_state *s = o.s;
  char name[4097];
  for (size_t seen = 0;; ++seen) {
    if ((seen & 63) == 0 && bk_cancelled(o.cancel)) return fail_ssh(o, k_cancelled);
    LIBSSH2_SFTP_ATTRIBUTES attrs = {};
    const int n = pump(o, s->timeout_ms,
                       [&] { return libssh2_sftp_readdir_ex(dir, name, sizeof name, nullptr, 0, &attrs); });
    if (n == 0) return 0;
    if (n < 0) {
      // A name longer than any this backend reads is passed over.
      if (n == LIBSSH2_ERROR_BUFFER_TOO_SMALL) continue;
      return fail_ssh(o, n);
    }
    const size_t nlen = static_cast<size_t>(n);
    if ((nlen == 1 && name[0] == '.') || (nlen == 2 && name[0] == '.' && name[1] == '.')) continue;
    // A link (or an entry that came without its kind) is described by
    // what it leads to; a dangling one is left out.
    if (!(attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) || LIBSSH2_SFTP_S_ISLNK(attrs.permissions)) {
      const size_t full_len = len + (len > 1 ? 1 : 0) + nlen;
      char *full = static_cast<char *>(malloc(full_len + 1));
      if (!full) return bk_fail(TARNU_OOM, "sftp: list '%s': out of memory", o.path);
      memcpy(full, path, len);
      size_t k = len;
      if (len > 1) full[k++] = '/';
      memcpy(full + k, name, nlen);
      full[full_len] = '\0';
      attrs = LIBSSH2_SFTP_ATTRIBUTES{};
      const int r = stat_server(o, full, full_len, &attrs);
      free(full);
      if (r == LIBSSH2_ERROR_SFTP_PROTOCOL && !s->blocks.failed) continue;
      if (r != 0) return fail_ssh(o, r);
    }
    if (!is_folder_attr(attrs) && !is_file_attr(attrs)) continue;
    int is_folder;
    uint32_t fields;
    int64_t size, mtime;
    describe(attrs, &is_folder, &fields, &size, &mtime);
    if (const int rc = bk_snapshot_add(snap, name, nlen, is_folder, fields, size, mtime)) return rc;
  }
}

int read_folder(void *ctx, const char *canon, bk_snapshot *snap, const volatile int *cancel) {
  sftp_state *s = static_cast<sftp_state *>(ctx);
  const op o = {s, "list", canon, cancel};
  return with_session(o, [&] {
    char *path;
    size_t len;
    if (int rc = server_path(o, canon, &path, &len)) return rc;
    LIBSSH2_SFTP_HANDLE *dir = nullptr;
    const unsigned plen = static_cast<unsigned>(len);
    int rc = pump(o, s->timeout_ms, [&] {
      dir = libssh2_sftp_open_ex(s->sftp, path, plen, 0, 0, LIBSSH2_SFTP_OPENDIR);
      return dir ? 0 : last_errno(s);
    });
    if (rc != 0) {
      rc = opendir_failure(o, rc, path, len);
      free(path);
      return rc;
    }
    // What an earlier attempt of this call read is dropped.
    bk_snapshot_free(snap);
    rc = read_entries(o, dir, path, len, snap);
    free(path);
    if (!s->lost) {
      const int c = pump(o, s->timeout_ms, [&] { return libssh2_sftp_close_handle(dir); });
      if (c != 0 && rc == 0) rc = fail_ssh(o, c);
    }
    // A handle of a dropped session goes with the session's blocks.
    return rc;
  });
}

void sftp_close(void *ctx) {
  sftp_state *s = state_of(ctx);
  drop_session(s);
  bk_lister_free(&s->lister);
  bk_texts_free(&s->call);
  free(s->root);
  s->root = nullptr;
  if (s->configured) bk_config_free(&s->cfg);
  s->configured = false;
  if (s->ssh_started) libssh2_exit();
  s->ssh_started = false;
}

int read_config(sftp_state *s, const char *config) {
  static const char *const k_keys[] = {"host",          "port",        "user",           "root",
                                       "key_file",      "key_passphrase_file",           "password_file",
                                       "known_hosts",   "host_key_sha256", "timeout_ms", "connect_timeout_ms",
                                       BK_FOLDER_LIMIT_KEYS, nullptr};
  if (int rc = bk_config_read(&s->cfg, k_id, config, k_keys)) return rc;
  s->configured = true;
  bk_config *c = &s->cfg;
  uint64_t port, timeout, connect_timeout;
  int rc = bk_config_string(c, "host", true, &s->host);
  if (!rc) rc = bk_config_string(c, "user", true, &s->user);
  if (!rc) rc = bk_config_uint(c, "port", 22, 1, 65535, &port);
  if (!rc) rc = bk_config_string(c, "root", false, &s->root_cfg);
  if (!rc) rc = bk_config_string(c, "key_file", false, &s->key_file);
  if (!rc) rc = bk_config_string(c, "key_passphrase_file", false, &s->passphrase_file);
  if (!rc) rc = bk_config_string(c, "password_file", false, &s->password_file);
  if (!rc) rc = bk_config_string(c, "known_hosts", false, &s->known_hosts);
  if (!rc) rc = bk_config_string(c, "host_key_sha256", false, &s->host_fp);
  if (!rc) rc = bk_config_uint(c, "timeout_ms", 30000, 1, 86400000, &timeout);
  if (!rc) rc = bk_config_uint(c, "connect_timeout_ms", 5000, 1, 86400000, &connect_timeout);
  if (!rc) rc = bk_config_folder_limit(c, &s->lister.limit);
  if (rc) return rc;
  if (!s->host[0]) return bk_fail(TARNU_BAD_CONFIG, "sftp: open: configuration key 'host' is empty");
  if (!s->user[0]) return bk_fail(TARNU_BAD_CONFIG, "sftp: open: configuration key 'user' is empty");
  if (!s->known_hosts && !s->host_fp)
    return bk_fail(TARNU_BAD_CONFIG, "sftp: open: 'known_hosts' or 'host_key_sha256' is required: the host key is always verified");
  if (!s->key_file && !s->password_file)
    return bk_fail(TARNU_BAD_CONFIG, "sftp: open: 'key_file' or 'password_file' is required");
  if (s->passphrase_file && !s->key_file)
    return bk_fail(TARNU_BAD_CONFIG, "sftp: open: 'key_passphrase_file' needs 'key_file'");
  if (s->key_file && access(s->key_file, R_OK) != 0) {
    return bk_fail(TARNU_BAD_CONFIG, "sftp: open: cannot read key_file '%s': %s", s->key_file, strerror(errno));
  }
  s->port = static_cast<unsigned>(port);
  s->timeout_ms = static_cast<long>(timeout);
  s->connect_timeout_ms = static_cast<long>(connect_timeout);
  return 0;
}

int sftp_open(void *ctx, const char *config) {
  sftp_state *s = state_of(ctx);
  sftp_close(ctx);
  s->fd = -1;
  int rc = read_config(s, config);
  if (rc == 0) {
    if (libssh2_init(0) != 0) {
      rc = bk_fail(TARNU_TRANSPORT, "sftp: open: libssh2 failed to start");
    } else {
      s->ssh_started = true;
    }
  }
  if (rc == 0) {
    const op o = {s, "open", nullptr, nullptr};
    rc = connect_session(o);
  }
  if (rc != 0) sftp_close(ctx);
  return rc;
}

int sftp_list(void *ctx, const char *path, tarnu_list_request *req) {
  sftp_state *s = state_of(ctx);
  if (!s->configured) return bk_fail(TARNU_NOT_OPEN, "sftp: list: not open");
  return bk_list(&s->lister, path, req, read_folder, s);
}

// What a stat or locator finds at p: the attributes of what its server
// path leads to (links followed). Only files and folders are found.
int sftp_describe(void *ctx, const bk_path *p, bk_found *out) {
  sftp_state *s = state_of(ctx);
  const op o = {s, p->word, p->canon, nullptr};
  LIBSSH2_SFTP_ATTRIBUTES attrs = {};
  int rc = with_session(o, [&] {
    char *server;
    size_t len = 0;
    if (int r = server_path(o, p->canon, &server, &len)) return r;
    const int r = stat_server(o, server, len, &attrs);
    free(server);
    return r != 0 ? fail_ssh(o, r) : 0;
  });
  if (rc == 0 && !is_folder_attr(attrs) && !is_file_attr(attrs))
    rc = bk_fail(TARNU_NOT_FOUND, "sftp: %s '%s': no such file or folder", p->word, p->canon);
  if (rc == 0) describe(attrs, &out->is_folder, &out->fields, &out->size, &out->mtime_ms);
  return rc;
}

// "sftp://USER@HOST:PORT" and the percent-encoded absolute server path of
// a file; never a password.
int sftp_locate(void *ctx, const bk_path *p, const bk_found *, bk_out *o) {
  const sftp_state *s = state_of(ctx);
  const op at = {state_of(ctx), p->word, p->canon, nullptr};
  char *server;
  size_t len;
  if (int rc = server_path(at, p->canon, &server, &len)) return rc;
  bk_out_put(o, "sftp://", 7);
  bk_out_encode(o, s->user, strlen(s->user), "");
  bk_out_put(o, "@", 1);
  const bool v6 = strchr(s->host, ':') != nullptr;
  if (v6) bk_out_put(o, "[", 1);
  bk_out_encode(o, s->host, strlen(s->host), v6 ? ":" : "");
  if (v6) bk_out_put(o, "]", 1);
  char port[16];
  const int pn = snprintf(port, sizeof port, ":%u", s->port);
  bk_out_put(o, port, static_cast<size_t>(pn));
  bk_out_encode(o, server, len, "/");
  free(server);
  return 0;
}

const bk_lookup k_lookup = {k_id, false, sftp_describe, sftp_locate};

int sftp_stat(void *ctx, const char *path, tarnu_item *out) {
  sftp_state *s = state_of(ctx);
  return bk_stat(&k_lookup, s, s->configured, path, out, &s->call);
}

int sftp_locator(void *ctx, const char *path, char *out, uint64_t out_len) {
  return bk_locator(&k_lookup, ctx, state_of(ctx)->configured, path, out, out_len);
}

const tarnu_backend k_backend = {
    sizeof(tarnu_backend), k_id, CAP_STAT, &s_state, sftp_open, sftp_list, sftp_stat, sftp_locator, sftp_close,
};

} // namespace

extern "C" const tarnu_backend *tarnu_backend_sftp(void) { return &k_backend; }
