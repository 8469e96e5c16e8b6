// The SSH session of the sftp backend. libssh2 runs non-blocking: every
// call that would block is called again after a poll of the socket that
// lasts at most 50 ms, so the cancel flags and the time limits are looked at
// while the server thinks (or has stopped answering). The socket's reads go
// through a callback of ours that refuses to read past the wait's deadline
// or after a cancel: a library loop that keeps reading while data comes
// cannot outlast the limit either.
#include "session.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "fail.h"
#include "host_keys.h"
#include "read.h"

namespace sftp {

long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long>(ts.tv_sec) * 1000L + ts.tv_nsec / 1000000L;
}

namespace {

void arena_init(arena_block *head) { head->prev = head->next = head; }

void *arena_link(arena_block *head, arena_block *b, size_t size) {
  b->size = size;
  b->next = head->next;
  b->prev = head;
  head->next->prev = b;
  head->next = b;
  return b + 1;
}

void arena_unlink(arena_block *b) {
  b->prev->next = b->next;
  b->next->prev = b->prev;
}

// libssh2's allocations go through the common allocation watch, which
// notes a refusal: libssh2 does not always say that memory ran out (a key
// exchange that could not allocate is a failed key exchange).
LIBSSH2_ALLOC_FUNC(arena_alloc) {
  state *s = static_cast<state *>(*abstract);
  if (count > SIZE_MAX - sizeof(arena_block)) return bk_watch_malloc(SIZE_MAX);
  arena_block *b = static_cast<arena_block *>(bk_watch_malloc(sizeof(arena_block) + count));
  return b ? arena_link(&s->blocks, b, count) : nullptr;
}

LIBSSH2_FREE_FUNC(arena_free) {
  (void)abstract;
  if (!ptr) return;
  arena_block *b = static_cast<arena_block *>(ptr) - 1;
  arena_unlink(b);
  bk_watch_free(b);
}

LIBSSH2_REALLOC_FUNC(arena_realloc) {
  state *s = static_cast<state *>(*abstract);
  if (!ptr) return arena_alloc(count, abstract);
  if (count > SIZE_MAX - sizeof(arena_block)) return nullptr;
  arena_block *b = static_cast<arena_block *>(ptr) - 1;
  arena_unlink(b);
  arena_block *grown = static_cast<arena_block *>(bk_watch_realloc(b, sizeof(arena_block) + count));
  if (!grown) {
    arena_link(&s->blocks, b, b->size); // the old block stays valid
    return nullptr;
  }
  return arena_link(&s->blocks, grown, count);
}

void arena_free_all(arena_block *head) {
  if (!head->next) return; // never linked
  while (head->next != head) {
    arena_block *b = head->next;
    arena_unlink(b);
    bk_watch_free(b);
  }
}

// The socket's reads for libssh2: none past the wait's deadline or after a
// cancel (then the connection counts as broken by us).
LIBSSH2_RECV_FUNC(bounded_recv) {
  state *s = static_cast<state *>(*abstract);
  const op o = {s, s->io_heeds_call ? "read" : "close", nullptr, s->io_cancel};
  if (!s->io_tripped && cancelled(o)) s->io_tripped = k_cancelled;
  if (!s->io_tripped && now_ms() > s->io_deadline) s->io_tripped = k_timed_out;
  if (s->io_tripped) return -ECONNABORTED;
  const ssize_t n = recv(socket, buffer, length, flags);
  return n < 0 ? -errno : n;
}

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

} // namespace

void init_state(state *s) {
  *s = state{};
  s->fd = -1;
  s->lister.backend = k_id;
}

bool cancelled(const op &o) {
  if (bk_cancelled(o.cancel)) return true;
  const bool closing = strcmp(o.word, "close") == 0;
  return !closing && tarnu_cancel_requested() != 0;
}

int last_errno(const state *s) { return libssh2_session_last_errno(s->session); }

int fail_ssh(const op &o, int rc) {
  state *s = o.s;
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
  if (rc == LIBSSH2_ERROR_ALLOC || bk_alloc_watch_failed()) {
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

int wait_socket(const op &o, long deadline) {
  if (cancelled(o)) return k_cancelled;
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
  return cancelled(o) ? k_cancelled : 0;
}

void drop_session(state *s) {
  drop_file(s);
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
      // Called again only while its call is under way: a call that the
      // socket's cut ended has freed the SFTP state already.
      if (r == k_timed_out && s->io_last_rc == LIBSSH2_ERROR_EAGAIN) {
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
    s->io_tripped = 0;
    s->io_deadline = now_ms() + 1000;
    for (int i = 0; i < 8 && libssh2_session_free(s->session) == LIBSSH2_ERROR_EAGAIN; ++i) {
    }
    s->session = nullptr;
  }
  arena_free_all(&s->blocks);
  if (s->fd >= 0) close(s->fd);
  s->fd = -1;
  s->lost = false;
}

namespace {

// A TCP connection to host:port before the deadline.
int connect_socket(const op &o, long deadline) {
  state *s = o.s;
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
  int err = 0;
  bool timed_out = false, stopped = false;
  for (addrinfo *a = list; a && s->fd < 0 && !stopped; a = a->ai_next) {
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
      if (cancelled(o)) {
        stopped = true;
        break;
      }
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
      if (!timed_out && !stopped) err = so;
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
  if (stopped) return bk_fail(TARNU_CANCELLED, "sftp: %s: cancelled", o.word);
  if (err == ENOMEM || err == ENOBUFS) return bk_fail(TARNU_OOM, "sftp: %s: out of memory", o.word);
  if (timed_out) {
    return bk_fail(TARNU_TRANSPORT, "sftp: %s: cannot connect to %s:%u: no answer within %ld ms", o.word, s->host,
                   s->port, s->connect_timeout_ms);
  }
  const bool bare_v6 = strchr(s->host, ':') != nullptr;
  return bk_fail(TARNU_TRANSPORT, "sftp: %s: cannot connect to %s:%u: %s%s", o.word, s->host, s->port,
                 strerror(err ? err : ECONNREFUSED),
                 bare_v6 ? " (an IPv6 address with a port is written [ADDRESS]:PORT)" : "");
}

// Reads the secret file named by key, again at every connection, so that
// no secret is kept between connections; bk_secret_free frees it.
int read_secret(const op &o, const char *key, char **out) { return bk_config_secret(&o.s->cfg, key, out); }

int authenticate(const op &o) {
  state *s = o.s;
  const unsigned ulen = static_cast<unsigned>(strlen(s->user));
  int rc = LIBSSH2_ERROR_AUTHENTICATION_FAILED;
  bool rsa = false;
  if (s->key_file) {
    char *key;
    size_t key_len;
    if (int r = read_key_file(o, &key, &key_len, &rsa)) return r;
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
  if (rc == 0) return 0;
  const int code = fail_ssh(o, rc);
  // libssh2 (1.10) signs with an RSA key only by ssh-rsa (SHA-1), which
  // OpenSSH 8.8 and later refuses.
  if (code == TARNU_ACCESS && rsa && !s->password_file) {
    bk_fail(code, "sftp: %s: %s@%s:%u refused the RSA key '%s': this libssh2 signs RSA keys only with ssh-rsa, "
            "which OpenSSH 8.8 and later refuses; use an ED25519 or ECDSA key", o.word, s->user, s->host, s->port,
            s->key_file);
  }
  return code;
}

// A failure to find the root: its own words for a missing or refused one.
int root_failure(const op &o, const char *text, int rc) {
  state *s = o.s;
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
  state *s = o.s;
  char buf[4097];
  const unsigned tlen = static_cast<unsigned>(strlen(text));
  int rc = pump(o, s->timeout_ms, [&] {
    return libssh2_sftp_symlink_ex(s->sftp, text, tlen, buf, sizeof buf - 1, LIBSSH2_SFTP_REALPATH);
  });
  if (rc < 0) return root_failure(o, text, rc);
  buf[rc] = '\0';
  if (buf[0] != '/') return bk_fail(TARNU_TRANSPORT, "sftp: %s: root '%s': the server gave no absolute path", o.word, text);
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

// One connection up to a verified host key, offering the host key
// algorithms given. 0, a status code with its message, or k_no_common_key
// when the server offers none of them (no message yet).
constexpr int k_no_common_key = -2000;

int handshake(const op &o, long deadline, host_key_plan *plan) {
  state *s = o.s;
  drop_session(s);
  if (int rc = connect_socket(o, deadline)) return rc;
  arena_init(&s->blocks);
  s->session = libssh2_session_init_ex(arena_alloc, arena_free, arena_realloc, s);
  if (!s->session) return bk_fail(TARNU_OOM, "sftp: %s: out of memory", o.word);
  libssh2_session_callback_set(s->session, LIBSSH2_CALLBACK_RECV, reinterpret_cast<void *>(bounded_recv));
  libssh2_session_set_blocking(s->session, 0);
  if (!plan->made) {
    if (int rc = plan_host_keys(o, plan)) return rc;
  }
  char algorithms[256];
  plan_algorithms(*plan, algorithms, sizeof algorithms);
  if (libssh2_session_method_pref(s->session, LIBSSH2_METHOD_HOSTKEY, algorithms) != 0)
    return fail_ssh(o, last_errno(s));
  const long left = deadline - now_ms();
  int rc = pump(o, left > 0 ? left : 1, [&] { return libssh2_session_handshake(s->session, s->fd); });
  if (rc == k_timed_out) {
    return bk_fail(TARNU_TRANSPORT, "sftp: %s: no SSH handshake with %s:%u within %ld ms", o.word, s->host, s->port,
                   s->connect_timeout_ms);
  }
  if (rc == LIBSSH2_ERROR_KEX_FAILURE && !bk_alloc_watch_failed()) return k_no_common_key;
  return rc == 0 ? 0 : fail_ssh(o, rc);
}

} // namespace

int connect_session(const op &o) {
  state *s = o.s;
  // The whole of the connection, every host key tried, the banner and the
  // handshake, is bounded by connect_timeout_ms.
  const long deadline = now_ms() + s->connect_timeout_ms;
  bk_alloc_watch_reset();
  host_key_plan plan = {};
  int rc = 0;
  while (rc == 0) {
    rc = handshake(o, deadline, &plan);
    if (rc == k_no_common_key) {
      rc = no_common_key(o, plan);
      break;
    }
    if (rc != 0) break;
    rc = verify_host_key(o, &plan);
    // A key that is not host_key_sha256 leaves its kind out of the next try.
    if (rc != k_try_next_key) break;
    rc = 0;
  }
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

} // namespace sftp
