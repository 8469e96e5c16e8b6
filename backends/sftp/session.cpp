// SPDX-License-Identifier: MIT
// The SSH session of the sftp backend. The SSH library runs blocking (its
// SFTP layer reads each packet with a blocking channel read), and every
// call that may wait is watched (socket_watch.h): a cancel or the call's
// time limit shuts the session's socket down, which ends the call's waits
// at once; the session is then dropped and the next call connects again.
// The TCP connection is the backend's own (bounded, cancellable), and so
// are the lines a server may send before its version line.
#include "session.h"

#include <errno.h>
#include <fcntl.h>
#include <libssh/callbacks.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fail.h"
#include "host_keys.h"
#include "read.h"

namespace sftp {

long now_ms() { return static_cast<long>(bk_watch_now_ms()); }

namespace {

constexpr long k_step_ms = 50; // the longest single wait of the backend's own

} // namespace

const char *sftp_status_text(int status) {
  switch (status) {
  case SSH_FX_EOF: return "end of file";
  case SSH_FX_NO_SUCH_FILE: return "no such file or folder";
  case SSH_FX_PERMISSION_DENIED: return "permission denied";
  case SSH_FX_FAILURE: return "failure";
  case SSH_FX_BAD_MESSAGE: return "bad message";
  case SSH_FX_NO_CONNECTION: return "no connection";
  case SSH_FX_CONNECTION_LOST: return "connection lost";
  case SSH_FX_OP_UNSUPPORTED: return "operation unsupported";
  case SSH_FX_INVALID_HANDLE: return "invalid handle";
  case SSH_FX_NO_SUCH_PATH: return "no such path";
  case SSH_FX_WRITE_PROTECT: return "write protected";
  case SSH_FX_NO_MEDIA: return "no media";
  case 19: return "not a folder";
  case 20: return "invalid file name";
  case 21: return "too many levels of links";
  default: return "error";
  }
}

namespace {

// "list '/a'" or "open" for messages.
void describe_op(const op &o, char *w, size_t n) {
  if (o.path) {
    snprintf(w, n, "%s '%s'", o.word, o.path);
  } else {
    snprintf(w, n, "%s", o.word);
  }
}

// The session and its SFTP channel can still carry requests.
bool sound(const state *s) {
  if (!s->session || !ssh_is_connected(s->session)) return false;
  if (ssh_get_status(s->session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) return false;
  return !s->sftp || (ssh_channel_is_open(s->sftp->channel) && !ssh_channel_is_eof(s->sftp->channel));
}

// The library reports a refused allocation of its own in these words.
bool says_no_memory(const char *msg) {
  return strstr(msg, "Out of memory") || strstr(msg, "out of memory") || strstr(msg, "Not enough space") ||
         strstr(msg, "allocate");
}

} // namespace

void init_state(state *s) {
  *s = state{};
  s->fd = -1;
  s->lib_fd = -1;
  s->lister.backend = k_id;
}

bool cancelled(const op &o) {
  if (bk_cancelled(o.cancel)) return true;
  const bool closing = strcmp(o.word, "close") == 0;
  return !closing && tarnu_cancel_requested() != 0;
}

watched::watched(const op &o, long limit_ms) : o_(o) {
  bk_alloc_watch_enter_library();
  // A status is read only after the call that set it.
  if (o.s->sftp) o.s->sftp->errnum = SSH_FX_OK;
  bk_socket_watch_arm(o.s->fd, bk_watch_now_ms() + limit_ms, o.cancel, strcmp(o.word, "close") != 0);
}

int watched::finish() {
  if (done_) return 0;
  done_ = true;
  const bk_watch_end end = bk_socket_watch_disarm();
  bk_alloc_watch_leave_library();
  if (end == BK_WATCH_DONE) return 0;
  o_.s->lost = true;
  return end == BK_WATCH_CANCELLED ? k_cancelled : k_timed_out;
}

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
  if (rc == k_no_memory || bk_alloc_watch_failed()) {
    s->lost = true;
    return bk_fail(TARNU_OOM, "sftp: %s: out of memory", what);
  }
  if (rc == k_sftp_error && s->sftp && sound(s)) {
    const int st = sftp_get_error(s->sftp);
    if (st != SSH_FX_OK) {
      int code = TARNU_TRANSPORT;
      if (st == SSH_FX_NO_SUCH_FILE || st == SSH_FX_NO_SUCH_PATH || st == 19) code = TARNU_NOT_FOUND;
      if (st == SSH_FX_PERMISSION_DENIED) code = TARNU_ACCESS;
      return bk_fail(code, "sftp: %s: %s (SFTP status %d)", what, sftp_status_text(st), st);
    }
  }
  const char *msg = s->session ? ssh_get_error(s->session) : "";
  const char *reason = msg && *msg ? msg : "error";
  s->lost = true;
  if (says_no_memory(reason)) return bk_fail(TARNU_OOM, "sftp: %s: out of memory (%s)", what, reason);
  if (!sound(s)) s->broke = true;
  return bk_fail(TARNU_TRANSPORT, "sftp: %s: %s", what, reason);
}

void drop_session(state *s) {
  if (s->session) {
    const op o = {s, "close", nullptr, nullptr};
    // A goodbye of at most a second in all, on a sound session only: a
    // lost one's socket is shut first, so that nothing waits on it.
    const long brief = s->timeout_ms < 1000 ? s->timeout_ms : 1000;
    if (s->lost && s->fd >= 0) shutdown(s->fd, SHUT_RDWR);
    drop_file(s);
    {
      watched w(o, brief);
      if (s->sftp) sftp_free(s->sftp);
      s->sftp = nullptr;
      if (!s->lost) ssh_disconnect(s->session);
      if (s->fd >= 0) shutdown(s->fd, SHUT_RDWR);
      ssh_free(s->session);
    }
    s->session = nullptr;
  }
  // The library closes the descriptor it was given once its connect began
  // with it; one it never took is still this socket's, and closed here.
  if (s->lib_fd >= 0 && s->fd >= 0) {
    struct stat a, b;
    if (fstat(s->lib_fd, &a) == 0 && fstat(s->fd, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino)
      close(s->lib_fd);
  }
  s->lib_fd = -1;
  drop_file(s);
  if (s->fd >= 0) close(s->fd);
  s->fd = -1;
  s->lost = false;
}

namespace {

// A TCP connection to host:port before the deadline: its descriptor in *out.
int connect_socket(const op &o, long deadline, int *out) {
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
  *out = -1;
  for (addrinfo *a = list; a && *out < 0 && !stopped; a = a->ai_next) {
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
    *out = fd;
  }
  freeaddrinfo(list);
  if (*out >= 0) return 0;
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

// A server may send other lines before its version line ("SSH-..."); the
// SSH library takes the first line for the version. Those lines are read
// here and passed over, until the version line begins (left for the
// library), the deadline, or a cancel: a server that sends lines without
// end holds the open no longer than its limit.
int skip_pre_version_lines(const op &o, int fd, long deadline) {
  state *s = o.s;
  char buf[4096];
  bool line_start = true;
  for (;;) {
    if (cancelled(o)) return bk_fail(TARNU_CANCELLED, "sftp: %s: cancelled", o.word);
    const long left = deadline - now_ms();
    if (left <= 0) {
      return bk_fail(TARNU_TRANSPORT, "sftp: %s: no SSH handshake with %s:%u within %ld ms", o.word, s->host,
                     s->port, s->connect_timeout_ms);
    }
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left < k_step_ms ? left : k_step_ms)) <= 0) continue;
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_PEEK);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) {
      return bk_fail(TARNU_TRANSPORT, "sftp: %s: %s:%u closed the connection before its SSH version", o.word,
                     s->host, s->port);
    }
    const size_t got = static_cast<size_t>(n);
    if (line_start) {
      const size_t cmp = got < 4 ? got : 4;
      if (memcmp(buf, "SSH-", cmp) == 0) {
        if (got >= 4) return 0;
        continue; // too little yet to tell
      }
    }
    // Passes over the rest of the line, or all that came of it.
    const char *nl = static_cast<const char *>(memchr(buf, '\n', got));
    const size_t take = nl ? static_cast<size_t>(nl - buf) + 1 : got;
    if (recv(fd, buf, take, 0) < 0 && errno != EAGAIN && errno != EINTR) continue;
    line_start = nl != nullptr;
  }
}

// Reads the secret file named by key, again at every connection, so that
// no secret is kept between connections; bk_secret_free frees it.
int read_secret(const op &o, const char *key, char **out) { return bk_config_secret(&o.s->cfg, key, out); }

int refused(const op &o) {
  state *s = o.s;
  if (bk_alloc_watch_failed()) return fail_ssh(o, k_no_memory);
  const char *msg = ssh_get_error(s->session);
  const char *reason = msg && *msg ? msg : "refused";
  if (says_no_memory(reason)) return fail_ssh(o, k_ssh_error);
  return bk_fail(TARNU_ACCESS, "sftp: %s: %s@%s:%u refused: %s", o.word, s->user, s->host, s->port, reason);
}

int authenticate(const op &o) {
  state *s = o.s;
  int rc = SSH_AUTH_DENIED;
  if (s->key_file) {
    char *text;
    size_t text_len;
    if (int r = read_key_file(o, &text, &text_len)) return r;
    char *passphrase = nullptr;
    if (int r = read_secret(o, "key_passphrase_file", &passphrase)) {
      wipe_free(text, text_len);
      return r;
    }
    ssh_key key = nullptr;
    bk_alloc_watch_enter_library();
    const int imported = ssh_pki_import_privkey_base64(text, passphrase, nullptr, nullptr, &key);
    bk_alloc_watch_leave_library();
    bk_secret_free(passphrase);
    wipe_free(text, text_len);
    if (imported != SSH_OK) {
      if (bk_alloc_watch_failed()) return fail_ssh(o, k_no_memory);
      if (s->passphrase_file) {
        return bk_fail(TARNU_ACCESS, "sftp: %s: %s@%s:%u refused: key_file '%s' cannot be read with the passphrase "
                       "of key_passphrase_file", o.word, s->user, s->host, s->port, s->key_file);
      }
      return bk_fail(TARNU_BAD_CONFIG, "sftp: %s: key_file '%s' holds no private key that can be read", o.word,
                     s->key_file);
    }
    watched w(o, s->timeout_ms);
    rc = ssh_userauth_publickey(s->session, nullptr, key);
    const int end = w.finish();
    ssh_key_free(key);
    if (end) return fail_ssh(o, end);
    if (rc == SSH_AUTH_ERROR) return fail_ssh(o, k_ssh_error);
  }
  if (rc != SSH_AUTH_SUCCESS && s->password_file) {
    char *password = nullptr;
    if (int r = read_secret(o, "password_file", &password)) return r;
    watched w(o, s->timeout_ms);
    rc = ssh_userauth_password(s->session, nullptr, password);
    const int end = w.finish();
    bk_secret_free(password);
    if (end) return fail_ssh(o, end);
    if (rc == SSH_AUTH_ERROR) return fail_ssh(o, k_ssh_error);
  }
  return rc == SSH_AUTH_SUCCESS ? 0 : refused(o);
}

// A failure to find the root: its own words for a missing or refused one.
int root_failure(const op &o, const char *text) {
  state *s = o.s;
  if (s->sftp && sound(s) && !bk_alloc_watch_failed()) {
    const int st = sftp_get_error(s->sftp);
    if (st == SSH_FX_NO_SUCH_FILE || st == SSH_FX_NO_SUCH_PATH)
      return bk_fail(TARNU_NOT_FOUND, "sftp: %s: root '%s': no such folder", o.word, text);
    if (st == SSH_FX_PERMISSION_DENIED)
      return bk_fail(TARNU_ACCESS, "sftp: %s: root '%s': permission denied", o.word, text);
  }
  return fail_ssh(o, k_sftp_error);
}

// The absolute, resolved server path of text (the configured root, or "."
// for the login folder), which must be a folder.
int resolve_root(const op &o, const char *text) {
  state *s = o.s;
  watched w(o, s->timeout_ms);
  char *real = sftp_canonicalize_path(s->sftp, text);
  if (int end = w.finish()) {
    ssh_string_free_char(real);
    return fail_ssh(o, end);
  }
  if (!real) return root_failure(o, text);
  if (real[0] != '/') {
    ssh_string_free_char(real);
    return bk_fail(TARNU_TRANSPORT, "sftp: %s: root '%s': the server gave no absolute path", o.word, text);
  }
  watched again(o, s->timeout_ms);
  sftp_attributes attrs = sftp_stat(s->sftp, real);
  int rc = again.finish();
  if (rc) rc = fail_ssh(o, rc);
  else if (!attrs) rc = root_failure(o, text);
  else if (!(attrs->flags & SSH_FILEXFER_ATTR_PERMISSIONS) || !S_ISDIR(attrs->permissions))
    rc = bk_fail(TARNU_INVALID_ARG, "sftp: %s: root '%s' is not a folder", o.word, text);
  sftp_attributes_free(attrs);
  if (rc == 0) {
    // "/" stays "/"; any other root loses a trailing slash.
    size_t n = strlen(real);
    while (n > 1 && real[n - 1] == '/') --n;
    s->root = static_cast<char *>(malloc(n + 1));
    if (!s->root) {
      rc = bk_fail(TARNU_OOM, "sftp: %s: out of memory", o.word);
    } else {
      memcpy(s->root, real, n);
      s->root[n] = '\0';
    }
  }
  ssh_string_free_char(real);
  return rc;
}

// One connection up to a verified host key, offering the host key
// algorithms given. 0, a status code with its message, or k_no_common_key
// when the server offers none of them (no message yet).
constexpr int k_no_common_key = -2000;

// libssh tells of a key exchange that found no host key kind in common only
// by its error text, and the socket error it notices right after (the
// server hangs up) may overwrite that text before ssh_connect returns. Its
// log sees every error text as it is set: the first one of this kind in a
// connect is kept here. The library serves one call at a time, so one copy
// serves the process.
constexpr const char k_no_common_text[] = "no match for method server host key";
char s_kex_failure[512];

void log_library_error(int, const char *, const char *text, void *) {
  if (s_kex_failure[0] == '\0' && strstr(text, k_no_common_text)) {
    snprintf(s_kex_failure, sizeof s_kex_failure, "%s", text);
  }
}

// Errors reach the log at its warning level; nothing is written anywhere
// else, since the callback replaces the library's own output.
void watch_library_errors() {
  static bool set = false;
  if (set) return;
  set = true;
  ssh_set_log_callback(log_library_error);
  ssh_set_log_level(SSH_LOG_WARNING);
}

int handshake(const op &o, long deadline, host_key_plan *plan) {
  state *s = o.s;
  drop_session(s);
  if (!plan->made) {
    if (int rc = plan_host_keys(o, plan)) return rc;
  }
  int fd;
  if (int rc = connect_socket(o, deadline, &fd)) return rc;
  s->fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (s->fd < 0) {
    close(fd);
    return bk_fail(errno == EMFILE ? TARNU_TRANSPORT : TARNU_OOM, "sftp: %s: no descriptor for the socket: %s",
                   o.word, strerror(errno));
  }
  if (int rc = skip_pre_version_lines(o, s->fd, deadline)) {
    close(fd);
    return rc;
  }
  char algorithms[256];
  plan_algorithms(*plan, algorithms, sizeof algorithms);
  // The library's own wait bound stands behind the watch's.
  const long limit = s->timeout_ms > s->connect_timeout_ms ? s->timeout_ms : s->connect_timeout_ms;
  const long backstop_s = limit / 1000 + 5;
  const bool no = false;
  bk_alloc_watch_enter_library();
  s->session = ssh_new();
  bool set = s->session && ssh_options_set(s->session, SSH_OPTIONS_PROCESS_CONFIG, &no) == 0 &&
             ssh_options_set(s->session, SSH_OPTIONS_USER, s->user) == 0 &&
             ssh_options_set(s->session, SSH_OPTIONS_HOSTKEYS, algorithms) == 0 &&
             ssh_options_set(s->session, SSH_OPTIONS_TIMEOUT, &backstop_s) == 0;
  if (set) set = ssh_options_set(s->session, SSH_OPTIONS_FD, &fd) == 0;
  bk_alloc_watch_leave_library();
  if (set) s->lib_fd = fd;
  if (!set) {
    close(fd);
    return fail_ssh(o, k_no_memory);
  }
  watch_library_errors();
  s_kex_failure[0] = '\0';
  watched w(o, deadline - now_ms() > 0 ? deadline - now_ms() : 1);
  const int rc = ssh_connect(s->session);
  const int end = w.finish();
  if (end == k_timed_out) {
    return bk_fail(TARNU_TRANSPORT, "sftp: %s: no SSH handshake with %s:%u within %ld ms", o.word, s->host, s->port,
                   s->connect_timeout_ms);
  }
  if (end) return fail_ssh(o, end);
  if (rc == SSH_OK) return 0;
  if (!bk_alloc_watch_failed() && s_kex_failure[0] != '\0') {
    note_server_algorithms(plan, s_kex_failure);
    return k_no_common_key;
  }
  return fail_ssh(o, k_ssh_error);
}

} // namespace

int connect_session(const op &o) {
  state *s = o.s;
  // The whole of the connection, every host key tried, the banner and the
  // handshake, is bounded by connect_timeout_ms.
  const long deadline = now_ms() + s->connect_timeout_ms;
  bk_alloc_watch_reset();
  int rc = bk_socket_watch_start();
  if (rc != 0) return bk_fail(TARNU_OOM, "sftp: %s: cannot start the watch thread: %s", o.word, strerror(rc));
  host_key_plan plan = {};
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
    watched w(o, s->timeout_ms);
    s->sftp = sftp_new(s->session);
    int ok = s->sftp && sftp_init(s->sftp) == SSH_OK;
    if (const int end = w.finish()) {
      rc = fail_ssh(o, end);
    } else if (!ok) {
      rc = fail_ssh(o, k_ssh_error);
    }
  }
  if (rc == 0 && !s->root) rc = resolve_root(o, s->root_cfg ? s->root_cfg : ".");
  if (rc != 0) {
    s->lost = true;
    drop_session(s);
  }
  return rc;
}

} // namespace sftp
