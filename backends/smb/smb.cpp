// SPDX-License-Identifier: MIT
// The "smb" backend. Every open makes a client context of its own
// (smbc_new_context), gives it a client configuration of its own instead of
// whatever the machine's or the user's files say, and answers its
// authentication requests from the open's configuration alone. Every
// operation turns the request path into its raw bytes and those into one
// percent-encoded URL under the configured one; a folder is read once with
// opendir/readdirplus (each entry arrives with its attributes) into the
// common sorted snapshot.
#include "tarnu_backend_smb.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libsmbclient.h>

#include "config.h"
#include "fail.h"
#include "locator.h"
#include "lookup.h"
#include "names.h"
#include "paths.h"
#include "snapshot.h"
#include "session.h"
#include "texts.h"

namespace smb_backend {
namespace {

constexpr const char *k_id = "smb";
constexpr uint16_t k_attr_directory = 0x10; // FILE_ATTRIBUTE_DIRECTORY


smb_state s_state = {nullptr, nullptr, nullptr, nullptr, false, 0, false, nullptr, nullptr, nullptr,
                     {k_id, nullptr, 0, 0, {}, {}, {}, {}}, {}, {}, 0, {}};

smb_state *state_of(void *ctx) { return static_cast<smb_state *>(ctx); }

char *dup_text(const char *s, size_t n) {
  char *d = static_cast<char *>(malloc(n + 1));
  if (d) {
    memcpy(d, s, n);
    d[n] = '\0';
  }
  return d;
}

// The status an errno of the client stands for. ENOTDIR on the way to an
// entry means the path names nothing; listing a file is told apart by the
// caller.
int status_of(int e) {
  // A missing share comes back as ENODEV or ENXIO.
  if (e == ENODEV || e == ENXIO) return TARNU_NOT_FOUND;
  return bk_status_of_errno(e);
}

} // namespace

int client_failure(int e, const char *word, const char *canon) {
  const int code = status_of(e);
  if (code == TARNU_NOT_FOUND) return bk_fail(code, "smb: %s '%s': no such file, folder or share", word, canon);
  if (code == TARNU_OOM) return bk_fail(code, "smb: %s '%s': out of memory", word, canon);
  if (code == TARNU_ACCESS) return bk_fail(code, "smb: %s '%s': logon failure or access denied (%s)", word, canon,
                                           strerror(e));
  // The client says EINVAL when it cannot resolve the server's name.
  if (e == EINVAL)
    return bk_fail(code, "smb: %s '%s': the server was not found or did not understand the request (%s)", word, canon,
                   strerror(e));
  return bk_fail(code, "smb: %s '%s': %s", word, canon, e ? strerror(e) : "the client failed");
}

int watch_failure(const smb_state *s, smb_watch_end end, const char *word, const char *canon) {
  if (end == SMB_WATCH_CANCELLED) return bk_fail(TARNU_CANCELLED, "smb: %s '%s': cancelled", word, canon);
  return bk_fail(TARNU_TRANSPORT, "smb: %s '%s': the server sent nothing for %llu ms (timeout_ms)", word, canon,
                 static_cast<unsigned long long>(s->watch.timeout_ms));
}

int call_failure(const smb_state *s, smb_watch_end end, int e, const char *word, const char *canon) {
  return end != SMB_WATCH_DONE ? watch_failure(s, end, word, canon) : client_failure(e, word, canon);
}

namespace {

// The client's log would go to the host's stdout or stderr; it goes
// nowhere (it may quote URLs and names the host did not ask to see).
void drop_log(void *, int, const char *) {}

// Credentials for the configured host only: a referral to any other server
// gets no user and no password.
void answer_auth(SMBCCTX *c, const char *server, const char *, char *wg, int wglen, char *un, int unlen, char *pw,
                 int pwlen) {
  const smb_state *s = static_cast<const smb_state *>(smbc_getOptionUserData(c));
  const bool ours = s && server && strcasecmp(server, s->host) == 0;
  if (unlen > 0) snprintf(un, static_cast<size_t>(unlen), "%s", ours && s->user ? s->user : "");
  if (pwlen > 0) snprintf(pw, static_cast<size_t>(pwlen), "%s", ours && s->password ? s->password : "");
  if (ours && s->workgroup && wglen > 0) snprintf(wg, static_cast<size_t>(wglen), "%s", s->workgroup);
}

// The raw path of a request, for a URL. A name SMB cannot hold would not
// reach the entry it names: the client takes a backslash for a separator, the
// server reads ":" as a stream and the wildcards as a pattern. No such
// name can be on the share, so the path names nothing.
constexpr char k_unholdable[] = "\\?*:|\"<>";

int check_holdable(const char *word, const char *canon, const char *raw) {
  if (raw[strcspn(raw, k_unholdable)] == '\0') return 0;
  return bk_fail(TARNU_NOT_FOUND, "smb: %s '%s': no such file, folder or share (an SMB name cannot hold any of %s)",
                 word, canon, k_unholdable);
}

} // namespace

int request_path(const char *word, const char *canon, char **raw) {
  if (int rc = bk_raw_path(k_id, word, canon, raw)) return rc;
  const int rc = check_holdable(word, canon, *raw);
  if (rc) {
    free(*raw);
    *raw = nullptr;
  }
  return rc;
}

namespace {

// ---- the configured URL ----

int parse_url(smb_state *s, const char *url) {
  if (strncasecmp(url, "smb://", 6) != 0) return bk_fail(TARNU_BAD_CONFIG, "smb: open: url must start with smb://");
  // The URL may hold a password: no message quotes it.
  if (strpbrk(url, "?#")) return bk_fail(TARNU_BAD_CONFIG, "smb: open: url must not hold a query or fragment");
  const char *a = url + 6;
  const char *end = strchr(a, '/');
  const size_t alen = end ? static_cast<size_t>(end - a) : strlen(a);
  if (memchr(a, '@', alen) || memchr(a, ';', alen))
    return bk_fail(TARNU_BAD_CONFIG,
                   "smb: open: url must not hold a user, password or domain (use user, password_file, workgroup)");
  const char *host = a;
  size_t hlen;
  const char *rest;
  if (alen > 0 && a[0] == '[') {
    const char *close = static_cast<const char *>(memchr(a, ']', alen));
    if (!close) return bk_fail(TARNU_BAD_CONFIG, "smb: open: url has an unclosed '[' in its host");
    host = a + 1;
    hlen = static_cast<size_t>(close - host);
    rest = close + 1;
  } else {
    const char *colon = static_cast<const char *>(memchr(a, ':', alen));
    hlen = colon ? static_cast<size_t>(colon - a) : alen;
    rest = a + hlen;
  }
  if (hlen == 0) return bk_fail(TARNU_BAD_CONFIG, "smb: open: url names no host");
  const char *aend = a + alen;
  if (rest < aend) {
    if (*rest != ':' || rest + 1 == aend || aend - rest > 6)
      return bk_fail(TARNU_BAD_CONFIG, "smb: open: url has a bad port");
    long port = 0;
    for (const char *p = rest + 1; p < aend; ++p) {
      if (*p < '0' || *p > '9') return bk_fail(TARNU_BAD_CONFIG, "smb: open: url has a bad port");
      port = port * 10 + (*p - '0');
    }
    if (port < 1 || port > 65535) return bk_fail(TARNU_BAD_CONFIG, "smb: open: url has a bad port");
    s->port = static_cast<int>(port);
  }
  s->authority = dup_text(a, alen);
  s->host = dup_text(host, hlen);
  // The path: segments read back from their escapes, empty ones dropped.
  const char *p = end ? end : a + alen;
  const size_t plen = strlen(p);
  s->base = static_cast<char *>(malloc(plen + 1));
  if (!s->authority || !s->host || !s->base) return bk_fail(TARNU_OOM, "smb: open: out of memory");
  size_t k = 0;
  while (*p) {
    while (*p == '/') ++p;
    const char *seg = p;
    while (*p && *p != '/') ++p;
    const size_t n = static_cast<size_t>(p - seg);
    if (n == 0) break;
    char *w = s->base + k + 1;
    const size_t m = bk_percent_decode(seg, n, w);
    if ((m == 1 && w[0] == '.') || (m == 2 && w[0] == '.' && w[1] == '.') || memchr(w, '/', m) ||
        memchr(w, '\0', m) || m == 0)
      return bk_fail(TARNU_BAD_CONFIG, "smb: open: url has a path segment that names no folder");
    s->base[k] = '/';
    k += 1 + m;
  }
  s->base[k] = '\0';
  s->server_root = k == 0;
  return 0;
}

} // namespace

// "smb://" + authority + the base path + raw (a raw path, "/" for the
// root), percent-encoded, in a new text. Locators are the same text.
char *url_of(const smb_state *s, const char *raw) {
  const size_t alen = strlen(s->authority);
  const size_t blen = strlen(s->base);
  const size_t rlen = strlen(raw);
  const size_t n = 6 + alen + bk_percent_encode(s->base, blen, "/", nullptr) + bk_percent_encode(raw, rlen, "/", nullptr);
  char *u = static_cast<char *>(malloc(n + 1));
  if (!u) return nullptr;
  memcpy(u, "smb://", 6);
  memcpy(u + 6, s->authority, alen);
  size_t k = 6 + alen;
  k += bk_percent_encode(s->base, blen, "/", u + k);
  k += bk_percent_encode(raw, rlen, "/", u + k);
  u[k] = '\0';
  return u;
}

namespace {

// ---- the client context ----

// The client reads the machine's SMB configuration, or the user's own
// ($HOME/.smb/smb.conf, smb.conf.append), when its first context is made,
// and offers no way to keep it from doing so; a configuration given to a
// context later is read on top of it. So every context is given a
// configuration of its own that sets each parameter deciding how the
// client finds servers, what it sends and how it reads names back to the
// client's own defaults: what those files say about them does not apply.
// The protocols and the log level are set through the context (they then
// hold against any file read later).
constexpr const char k_own_config[] =
    "[global]\n"
    "  unix charset = UTF-8\n"
    "  dos charset = CP850\n"
    "  name resolve order = lmhosts host wins bcast\n"
    "  wins server =\n"
    "  smb ports = 445 139\n"
    "  disable netbios = no\n"
    "  socket options = TCP_NODELAY\n"
    "  realm =\n"
    "  workgroup = WORKGROUP\n"
    "  client use kerberos = off\n"
    "  client ntlmv2 auth = yes\n"
    "  client lanman auth = no\n"
    "  client plaintext auth = no\n"
    "  client signing = default\n"
    "  client ipc signing = default\n"
    "  client smb encrypt = default\n"
    "  client protection = default\n"
    "  logging =\n"
    "  syslog = 0\n";

int own_configuration(SMBCCTX *c) {
  // A file that only this process sees, read through its descriptor.
  const int fd = memfd_create("tarnu-smb.conf", MFD_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    return bk_fail(e == ENOMEM ? TARNU_OOM : TARNU_TRANSPORT, "smb: open: no room for the client's configuration (%s)",
                   strerror(e));
  }
  const size_t n = sizeof k_own_config - 1;
  if (write(fd, k_own_config, n) != static_cast<ssize_t>(n)) {
    const int e = errno;
    close(fd);
    return bk_fail(e == ENOMEM ? TARNU_OOM : TARNU_TRANSPORT, "smb: open: the client's configuration (%s)", strerror(e));
  }
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  errno = 0;
  const int r = smbc_setConfiguration(c, path);
  const int e = errno;
  close(fd);
  if (r < 0) {
    if (e == ENOMEM) return bk_fail(TARNU_OOM, "smb: open: out of memory");
    return bk_fail(TARNU_TRANSPORT, "smb: open: the client refused its configuration (%s)", strerror(e));
  }
  return 0;
}

// The client's global state (its parameters, its log) is set up when the
// first context is made and torn down when the last initialised one is
// freed; each such round leaks a block in the client. One initialised
// context without connections is therefore kept from the first open to the
// end of the process, so the state is set up once (the plugin module is
// never unloaded, so that the kept state stays where the process can reach
// it).
//
// The client's log is global to the process too ("applied at global
// level", its header says), and setting the state up reads the machine's
// or the user's configuration, whose log level may be high: the log goes
// nowhere from before that first read on.
SMBCCTX *s_keeper = nullptr;

int no_context(int e, const char *what) {
  return e == ENOMEM || e == 0 ? bk_fail(TARNU_OOM, "smb: open: out of memory")
                               : bk_fail(TARNU_TRANSPORT, "smb: open: %s (%s)", what, strerror(e));
}

// Frees a context that smbc_init_context did not accept. The client counts
// it off all the same, which may tear its state down under the kept
// context: that one is then given up (a rare way out of memory) and the
// next open sets the state up again.
void free_uninitialised(SMBCCTX *c) {
  smbc_free_context(c, 1);
  s_keeper = nullptr;
}

int keep_client_state() {
  if (s_keeper) return 0;
  smbc_setLogCallback(nullptr, nullptr, drop_log);
  errno = 0;
  SMBCCTX *c = smbc_new_context();
  if (!c) return no_context(errno, "no client context");
  smbc_setLogCallback(c, nullptr, drop_log);
  smbc_setUser(c, "");
  errno = 0;
  if (!smbc_getUser(c) || !smbc_init_context(c)) {
    const int e = errno;
    free_uninitialised(c);
    return no_context(e, "the client did not start");
  }
  s_keeper = c;
  return 0;
}

int make_context(smb_state *s, uint64_t timeout_ms, bool allow_smb1) {
  if (int rc = keep_client_state()) return rc;
  errno = 0;
  SMBCCTX *c = smbc_new_context();
  if (!c) return no_context(errno, "no client context");
  smbc_setLogCallback(c, nullptr, drop_log);
  smbc_setDebug(c, 0);
  smbc_setOptionUserData(c, s);
  smbc_setFunctionAuthDataWithContext(c, answer_auth);
  // Without a user the client would take $USER.
  smbc_setUser(c, s->user ? s->user : "");
  if (s->workgroup) smbc_setWorkgroup(c, s->workgroup);
  errno = 0;
  if (!smbc_getUser(c) || (s->workgroup && !smbc_getWorkgroup(c)) || !smbc_init_context(c)) {
    const int e = errno;
    free_uninitialised(c);
    return no_context(e, "the client did not start");
  }
  // Everything else is read when a connection is made.
  if (int rc = own_configuration(c)) {
    smbc_free_context(c, 1);
    return rc;
  }
  if (!smbc_setOptionProtocols(c, allow_smb1 ? "NT1" : "SMB2_02", "SMB3")) {
    smbc_free_context(c, 1);
    return bk_fail(TARNU_OOM, "smb: open: out of memory");
  }
  // The watch ends a call once the server has been silent for timeout_ms;
  // the client's own timeout, a little longer, is only a backstop.
  smbc_setTimeout(c, static_cast<int>(timeout_ms + 500));
  // Credentials come from the configuration only: no Kerberos tickets, no
  // winbind cache, no quiet fall-back to an anonymous logon.
  smbc_setOptionUseKerberos(c, false);
  smbc_setOptionFallbackAfterKerberos(c, false);
  smbc_setOptionUseCCache(c, false);
  smbc_setOptionNoAutoAnonymousLogin(c, !s->guest);
  smbc_setOptionUrlEncodeReaddirEntries(c, false);
  s->ctx = c;
  return 0;
}

// ---- listing ----

int64_t ms_of(const struct timespec &t) {
  if (t.tv_sec == 0 && t.tv_nsec == 0) return -1; // the server gave none
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

int read_folder(void *ctx, const char *canon, bk_snapshot *snap, const volatile int *cancel) {
  smb_state *s = state_of(ctx);
  if (bk_cancelled(cancel)) return TARNU_CANCELLED;
  char *raw;
  if (int rc = request_path("list", canon, &raw)) return rc;
  const bool shares = s->server_root && strcmp(raw, "/") == 0;
  char *url = url_of(s, raw);
  free(raw);
  if (!url) return bk_fail(TARNU_OOM, "smb: list '%s': out of memory", canon);
  errno = 0;
  smb_watch_end end;
  SMBCFILE *dir = watched(s, &end, [&] { return smbc_getFunctionOpendir(s->ctx)(s->ctx, url); });
  const int e = errno;
  int rc = 0;
  if (!dir) {
    // A call the host gave up on while it blocked ends as cancelled.
    if (bk_cancelled(cancel)) {
      free(url);
      return TARNU_CANCELLED;
    }
    if (end != SMB_WATCH_DONE) {
      free(url);
      return watch_failure(s, end, "list", canon);
    }
    struct stat st;
    auto is_folder = [&] {
      const int r = watched(s, &end, [&] { return smbc_getFunctionStat(s->ctx)(s->ctx, url, &st); });
      return r == 0 ? S_ISDIR(st.st_mode) ? 1 : 0 : -1;
    };
    if (e == ENOTDIR) {
      // A file: the client says so only when the path exists.
      if (is_folder() == 0) rc = bk_fail(TARNU_INVALID_ARG, "smb: list '%s': not a folder", canon);
    } else if (e == EINVAL && is_folder() == 1) {
      // The folder is there, but the client refused the server's answer:
      // it drops a whole listing (and the connection) when one name in it
      // holds a backslash, which a Samba share with "mangled names = no"
      // sends for such Unix names, and it offers no way to skip the entry.
      rc = bk_fail(TARNU_TRANSPORT,
                   "smb: list '%s': the client refused the server's listing of this folder, as it does when a name "
                   "in it holds a backslash (a share with 'mangled names = no' sends such names)",
                   canon);
    }
    free(url);
    if (!rc) rc = call_failure(s, end, e, "list", canon);
    return rc;
  }
  free(url);
  // The client has read the whole folder by now; the cancel flag is still
  // looked at before every entry.
  while (rc == 0) {
    if (bk_cancelled(cancel)) {
      rc = TARNU_CANCELLED;
      break;
    }
    if (shares) {
      const struct smbc_dirent *d = smbc_getFunctionReaddir(s->ctx)(s->ctx, dir);
      if (!d) break;
      if (d->smbc_type != SMBC_FILE_SHARE) continue;
      // Out of memory, or past the folder limit; the message is given.
      rc = bk_snapshot_add(snap, d->name, strlen(d->name), 1, 0, 0, 0);
    } else {
      const struct libsmb_file_info *f = smbc_getFunctionReaddirPlus(s->ctx)(s->ctx, dir);
      if (!f) break;
      if (!f->name) continue;
      const int folder = (f->attrs & k_attr_directory) ? 1 : 0;
      const uint32_t fields = F_MTIME | (folder ? 0u : F_SIZE);
      const int64_t size = f->size > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<int64_t>(f->size);
      rc = bk_snapshot_add(snap, f->name, strlen(f->name), folder, fields, size, ms_of(f->mtime_ts));
    }
  }
  smbc_getFunctionClosedir(s->ctx)(s->ctx, dir);
  return rc;
}

// ---- stat and locators ----


// What a stat or locator finds at p: one stat of its URL.
int smb_describe(void *ctx, const bk_path *p, bk_found *out) {
  smb_state *s = state_of(ctx);
  if (s->server_root && p->raw.n == 0) {
    // The server itself: a folder, whatever stat would say of it.
    out->is_folder = 1;
    return 0;
  }
  if (int rc = check_holdable(p->word, p->canon, p->raw_text)) return rc;
  char *url = url_of(s, p->raw_text);
  if (!url) return bk_fail(TARNU_OOM, "smb: %s '%s': out of memory", p->word, p->canon);
  struct stat st;
  errno = 0;
  int rc = 0;
  smb_watch_end end;
  if (watched(s, &end, [&] { return smbc_getFunctionStat(s->ctx)(s->ctx, url, &st); }) != 0) {
    rc = call_failure(s, end, errno, p->word, p->canon);
  } else {
    out->is_folder = S_ISDIR(st.st_mode) ? 1 : 0;
    // A share in the server's list has no time there (the list carries
    // none), so its stat gives none either.
    const bool share = s->server_root && p->raw.n == 1;
    out->fields = F_SIZE | (share ? 0u : F_MTIME);
    out->size = static_cast<int64_t>(st.st_size);
    out->mtime_ms = ms_of(st.st_mtim);
  }
  free(url);
  return rc;
}

// The file's URL, percent-encoded, without credentials.
int smb_locate(void *ctx, const bk_path *p, const bk_found *, bk_out *o) {
  char *url = url_of(state_of(ctx), p->raw_text);
  if (!url) return bk_fail(TARNU_OOM, "smb: locator '%s': out of memory", p->canon);
  bk_out_put(o, url, strlen(url));
  free(url);
  return 0;
}

const bk_lookup k_lookup = {k_id, false, smb_describe, smb_locate};

int smb_stat(void *ctx, const char *path, tarnu_item *out) {
  smb_state *s = state_of(ctx);
  return bk_stat(&k_lookup, s, s->ctx != nullptr, path, out, &s->call);
}

int smb_locator(void *ctx, const char *path, char *out, uint64_t out_len) {
  return bk_locator(&k_lookup, ctx, state_of(ctx)->ctx != nullptr, path, out, out_len);
}

// ---- open, list, close ----

void smb_close(void *ctx) {
  smb_state *s = state_of(ctx);
  drop_file(s);
  bk_lister_free(&s->lister);
  bk_texts_free(&s->call);
  // Freeing the context says goodbye to the server and waits for its
  // answer.
  if (s->ctx) {
    smb_watch_end end;
    watched(s, &end, [&] { return smbc_free_context(s->ctx, 1); }, k_goodbye_ms);
  }
  s->ctx = nullptr;
  smb_watch_stop(&s->watch);
  free(s->authority);
  free(s->host);
  free(s->base);
  free(s->user);
  free(s->workgroup);
  bk_secret_free(s->password);
  s->authority = s->host = s->base = s->user = s->workgroup = s->password = nullptr;
  s->server_root = s->guest = false;
  s->port = 0;
}

// The configured URL must name a folder (a share, a folder in one, or a
// server); the first round trip also proves the logon.
int check_root(smb_state *s) {
  char *url = url_of(s, "/");
  if (!url) return bk_fail(TARNU_OOM, "smb: open: out of memory");
  int rc = 0;
  errno = 0;
  smb_watch_end end;
  if (s->server_root) {
    SMBCFILE *dir = watched(s, &end, [&] { return smbc_getFunctionOpendir(s->ctx)(s->ctx, url); });
    if (!dir) rc = call_failure(s, end, errno, "open", "/");
    else smbc_getFunctionClosedir(s->ctx)(s->ctx, dir);
  } else {
    struct stat st;
    if (watched(s, &end, [&] { return smbc_getFunctionStat(s->ctx)(s->ctx, url, &st); }) != 0)
      rc = call_failure(s, end, errno, "open", "/");
    else if (!S_ISDIR(st.st_mode)) rc = bk_fail(TARNU_INVALID_ARG, "smb: open: the url names a file, not a folder");
  }
  free(url);
  return rc;
}

int smb_open(void *ctx, const char *config) {
  static const char *const k_keys[] = {"url",   "user",       "workgroup",  "password_file",
                                       "guest", "timeout_ms", "allow_smb1", BK_FOLDER_LIMIT_KEYS,
                                       nullptr};
  smb_state *s = state_of(ctx);
  smb_close(ctx);
  bk_config c;
  if (int rc = bk_config_read(&c, k_id, config, k_keys)) return rc;
  const char *url = nullptr, *user = nullptr, *workgroup = nullptr, *password_file = nullptr;
  bool guest = false, allow_smb1 = false;
  uint64_t timeout_ms = 20000;
  int rc = bk_config_string(&c, "url", true, &url);
  if (!rc) rc = bk_config_string(&c, "user", false, &user);
  if (!rc) rc = bk_config_string(&c, "workgroup", false, &workgroup);
  if (!rc) rc = bk_config_string(&c, "password_file", false, &password_file);
  if (!rc) rc = bk_config_bool(&c, "guest", false, &guest);
  if (!rc) rc = bk_config_bool(&c, "allow_smb1", false, &allow_smb1);
  if (!rc) rc = bk_config_uint(&c, "timeout_ms", 20000, 1000, 600000, &timeout_ms);
  if (!rc) rc = bk_config_folder_limit(&c, &s->lister.limit);
  if (!rc && guest && (user || password_file))
    rc = bk_fail(TARNU_BAD_CONFIG, "smb: open: a guest takes no user and no password_file");
  if (!rc && !guest && !user) rc = bk_fail(TARNU_BAD_CONFIG, "smb: open: configuration key 'user' is required unless 'guest' is true");
  if (!rc && user && !*user) rc = bk_fail(TARNU_BAD_CONFIG, "smb: open: configuration key 'user' is empty");
  if (!rc) rc = parse_url(s, url);
  if (!rc) rc = bk_config_secret(&c, "password_file", &s->password);
  if (!rc) {
    s->guest = guest;
    s->user = user ? strdup(user) : nullptr;
    s->workgroup = workgroup ? strdup(workgroup) : nullptr;
    if ((user && !s->user) || (workgroup && !s->workgroup)) rc = bk_fail(TARNU_OOM, "smb: open: out of memory");
  }
  bk_config_free(&c);
  if (!rc) {
    if (const int e = smb_watch_start(&s->watch, s->port, timeout_ms))
      rc = bk_fail(e == EAGAIN || e == ENOMEM ? TARNU_OOM : TARNU_TRANSPORT, "smb: open: no thread to watch the client (%s)",
                   strerror(e));
  }
  if (!rc) rc = make_context(s, timeout_ms, allow_smb1);
  if (!rc) rc = check_root(s);
  if (rc) smb_close(ctx);
  return rc;
}

int smb_list(void *ctx, const char *path, tarnu_list_request *req) {
  smb_state *s = state_of(ctx);
  if (!s->ctx) return bk_fail(TARNU_NOT_OPEN, "smb: list: not open");
  return bk_list(&s->lister, path, req, read_folder, s);
}

const tarnu_backend k_backend = {
    sizeof(tarnu_backend), k_id,     CAP_STAT | CAP_READ, &s_state,  smb_open,
    smb_list,              smb_stat, smb_locator,         smb_close, smb_read,
};

} // namespace
} // namespace smb_backend

using smb_backend::k_backend;

extern "C" const tarnu_backend *tarnu_backend_smb(void) { return &k_backend; }
