// The "sftp" backend's operations on the session of session.h. The server
// path of a request is the root's absolute path joined with the request's
// raw segments, which are never "." or "..", and a name a folder listing
// gave is used in a request only when it is one plain segment: no request
// names anything outside the root's subtree but through a link, and what a
// link leads to the server decides, as for every SFTP client.
#include "tarnu_backend_sftp.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "config.h"
#include "fail.h"
#include "folder_limit.h"
#include "host_keys.h"
#include "locator.h"
#include "lookup.h"
#include "names.h"
#include "paths.h"
#include "read.h"
#include "session.h"
#include "snapshot.h"
#include "texts.h"

using namespace sftp;

namespace sftp {

// The server path of a canonical shown path: the root joined with the
// raw segments, in a new text.
int server_path(const op &o, const char *canon, char **out, size_t *out_len) {
  char *raw;
  if (int rc = bk_raw_path(k_id, o.word, canon, &raw)) return rc;
  const state *s = o.s;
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

} // namespace sftp

namespace {

state s_state = [] {
  state s;
  init_state(&s);
  return s;
}();

state *state_of(void *ctx) { return static_cast<state *>(ctx); }

// One stat of a server path, links followed.
int stat_server(const op &o, const char *path, size_t len, LIBSSH2_SFTP_ATTRIBUTES *attrs) {
  state *s = o.s;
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
  state *s = o.s;
  if (rc != LIBSSH2_ERROR_SFTP_PROTOCOL || !s->sftp) return fail_ssh(o, rc);
  const unsigned long st = libssh2_sftp_last_error(s->sftp);
  if (st == LIBSSH2_FX_PERMISSION_DENIED) return fail_ssh(o, rc);
  LIBSSH2_SFTP_ATTRIBUTES attrs = {};
  const int r = stat_server(o, path, len, &attrs);
  if (r == 0 && is_file_attr(attrs)) return bk_fail(TARNU_INVALID_ARG, "sftp: list '%s': not a folder", o.path);
  if (r == 0) return bk_fail(TARNU_NOT_FOUND, "sftp: list '%s': no such file or folder", o.path);
  if (r == LIBSSH2_ERROR_SFTP_PROTOCOL && !bk_alloc_watch_failed()) return fail_ssh(o, rc);
  return fail_ssh(o, r);
}

// The longest name shown: longer ones (no file system of a server holds
// them) are passed over, and the rest of the folder is listed.
constexpr size_t k_name_max = 4096;
// Room for any name libssh2 can hand over (a name lies inside one SFTP
// packet, at most 256 KiB), so that it never finds the buffer too small:
// it then skips the rest of that reply.
constexpr size_t k_name_room = 256 * 1024 + 1;

// A name a request may use: one plain segment, not "." or "..".
bool plain_segment(const char *name, size_t n) {
  if (n == 0 || (n == 1 && name[0] == '.') || (n == 2 && name[0] == '.' && name[1] == '.')) return false;
  return memchr(name, '/', n) == nullptr && memchr(name, '\0', n) == nullptr;
}

int read_entries(const op &o, LIBSSH2_SFTP_HANDLE *dir, const char *path, size_t len, bk_snapshot *snap) {
  state *s = o.s;
  char *name = static_cast<char *>(malloc(k_name_room));
  if (!name) return bk_fail(TARNU_OOM, "sftp: list '%s': out of memory", o.path);
  int rc = 0;
  for (size_t seen = 0; rc == 0; ++seen) {
    if ((seen & 63) == 0 && cancelled(o)) {
      rc = fail_ssh(o, k_cancelled);
      break;
    }
    LIBSSH2_SFTP_ATTRIBUTES attrs = {};
    // libssh2 writes the buffer only for an entry: a NUL at its start
    // after a result of 0 is an empty name, its mark left standing the end
    // of the folder.
    name[0] = 'E';
    const int n = pump(o, s->timeout_ms,
                       [&] { return libssh2_sftp_readdir_ex(dir, name, k_name_room, nullptr, 0, &attrs); });
    if (n < 0) {
      rc = fail_ssh(o, n);
      break;
    }
    if (n == 0 && name[0] != '\0') break;
    const size_t nlen = static_cast<size_t>(n);
    if (nlen == 0 || nlen > k_name_max) continue;
    if ((nlen == 1 && name[0] == '.') || (nlen == 2 && name[0] == '.' && name[1] == '.')) continue;
    // A link (or an entry that came without its kind) is described by
    // what it leads to; a dangling one is left out, and so is one whose
    // name is no plain segment (a hostile server's "../x"), which no
    // request may name.
    if (!(attrs.flags & LIBSSH2_SFTP_ATTR_PERMISSIONS) || LIBSSH2_SFTP_S_ISLNK(attrs.permissions)) {
      if (!plain_segment(name, nlen)) continue;
      const size_t full_len = len + (len > 1 ? 1 : 0) + nlen;
      char *full = static_cast<char *>(malloc(full_len + 1));
      if (!full) {
        rc = bk_fail(TARNU_OOM, "sftp: list '%s': out of memory", o.path);
        break;
      }
      memcpy(full, path, len);
      size_t k = len;
      if (len > 1) full[k++] = '/';
      memcpy(full + k, name, nlen);
      full[full_len] = '\0';
      attrs = LIBSSH2_SFTP_ATTRIBUTES{};
      const int r = stat_server(o, full, full_len, &attrs);
      free(full);
      if (r == LIBSSH2_ERROR_SFTP_PROTOCOL && !bk_alloc_watch_failed()) continue;
      if (r != 0) {
        rc = fail_ssh(o, r);
        break;
      }
    }
    if (!is_folder_attr(attrs) && !is_file_attr(attrs)) continue;
    int is_folder;
    uint32_t fields;
    int64_t size, mtime;
    describe(attrs, &is_folder, &fields, &size, &mtime);
    rc = bk_snapshot_add(snap, name, nlen, is_folder, fields, size, mtime);
  }
  free(name);
  return rc;
}

int read_folder(void *ctx, const char *canon, bk_snapshot *snap, const volatile int *cancel) {
  state *s = static_cast<state *>(ctx);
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
  state *s = state_of(ctx);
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

int read_config(state *s, const char *config) {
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
  if (s->host_fp && !fingerprint_well_formed(s->host_fp)) {
    return bk_fail(TARNU_BAD_CONFIG, "sftp: open: 'host_key_sha256' must be SHA256: and 43 base64 characters, as "
                   "ssh-keygen -l prints a fingerprint");
  }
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
  state *s = state_of(ctx);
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
  state *s = state_of(ctx);
  if (!s->configured) return bk_fail(TARNU_NOT_OPEN, "sftp: list: not open");
  return bk_list(&s->lister, path, req, read_folder, s);
}

// What a stat or locator finds at p: the attributes of what its server
// path leads to (links followed). Only files and folders are found.
int sftp_describe(void *ctx, const bk_path *p, bk_found *out) {
  state *s = state_of(ctx);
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
  const state *s = state_of(ctx);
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
  state *s = state_of(ctx);
  return bk_stat(&k_lookup, s, s->configured, path, out, &s->call);
}

int sftp_locator(void *ctx, const char *path, char *out, uint64_t out_len) {
  return bk_locator(&k_lookup, ctx, state_of(ctx)->configured, path, out, out_len);
}

int sftp_read(void *ctx, tarnu_read_request *req) { return read_file(&k_lookup, state_of(ctx), req); }

const tarnu_backend k_backend = {
    TARNU_BACKEND_V2_SIZE, k_id,        CAP_STAT | TARNU_CAP_READ, &s_state, sftp_open, sftp_list,
    sftp_stat,             sftp_locator, sftp_close,               sftp_read,
};

} // namespace

extern "C" const tarnu_backend *tarnu_backend_sftp(void) { return &k_backend; }
