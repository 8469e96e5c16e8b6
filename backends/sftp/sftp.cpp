// SPDX-License-Identifier: MIT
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
#include <sys/stat.h>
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

// One stat of a server path, links followed: its attributes (for
// sftp_attributes_free), or NULL with *rc set (k_* of session.h).
sftp_attributes stat_server(const op &o, const char *path, int *rc) {
  state *s = o.s;
  watched w(o, s->timeout_ms);
  sftp_attributes a = sftp_stat(s->sftp, path);
  *rc = w.finish();
  if (*rc) {
    sftp_attributes_free(a);
    return nullptr;
  }
  if (!a) *rc = k_sftp_error;
  return a;
}

bool has_mode(const sftp_attributes_struct &a) { return (a.flags & SSH_FILEXFER_ATTR_PERMISSIONS) != 0; }
bool is_folder_attr(const sftp_attributes_struct &a) { return has_mode(a) && S_ISDIR(a.permissions); }
bool is_file_attr(const sftp_attributes_struct &a) { return has_mode(a) && S_ISREG(a.permissions); }

// The kind of an entry whose attributes came without permission bits, from
// its long name (the "ls -l" text of a READDIR answer), as well as it can
// say: 'd' a folder, 0 something neither file nor folder (a FIFO, device or
// socket: not shown), else 'f' a file (a link's long name too, its target
// having no kind either, and a long name that says nothing).
char kind_without_mode(const char *longname) {
  if (!longname || !longname[0]) return 'f';
  if (longname[0] == 'd') return 'd';
  if (strchr("pcbs", longname[0])) return 0;
  return 'f';
}

void describe(const sftp_attributes_struct &a, bool folder, int *is_folder, uint32_t *fields, int64_t *size,
              int64_t *mtime) {
  *is_folder = folder ? 1 : 0;
  *fields = 0;
  *size = -1;
  *mtime = -1;
  if (!*is_folder && (a.flags & SSH_FILEXFER_ATTR_SIZE) && a.size <= static_cast<uint64_t>(INT64_MAX)) {
    *fields |= F_SIZE;
    *size = static_cast<int64_t>(a.size);
  }
  if (a.flags & SSH_FILEXFER_ATTR_ACMODTIME) {
    *fields |= F_MTIME;
    *mtime = static_cast<int64_t>(a.mtime) * 1000;
  }
}

// A notice about an entry that came without its kind.
void kind_notice(const char *word, const char *path, const char *name, char kind) {
  char text[600];
  const char *as = kind == 'd' ? "shown as a folder" : kind == 'f' ? "shown as a file" : "left out";
  if (name) {
    snprintf(text, sizeof text, "sftp: %s '%s': '%.300s' has no kind in its attributes: %s", word, path, name, as);
  } else {
    snprintf(text, sizeof text, "sftp: %s '%s': no kind in its attributes: %s", word, path, as);
  }
  tarnu_backend_notice(text);
}

// True when a failed SFTP request was answered with a status (the
// session is sound and nothing ran out of memory): the entry it was about
// is passed over, or its status reported.
bool answered_with_status(const state *s) {
  return s->sftp && !s->lost && !bk_alloc_watch_failed() && sftp_get_error(s->sftp) != SSH_FX_OK &&
         ssh_is_connected(s->session);
}

// Why opendir failed: a file is no folder to list (TARNU_INVALID_ARG); a
// path that names nothing shown is not found.
int opendir_failure(const op &o, const char *path) {
  state *s = o.s;
  if (!answered_with_status(s) || sftp_get_error(s->sftp) == SSH_FX_PERMISSION_DENIED)
    return fail_ssh(o, k_sftp_error);
  const int first = sftp_get_error(s->sftp);
  int r = 0;
  sftp_attributes a = stat_server(o, path, &r);
  int rc;
  if (a && is_file_attr(*a)) rc = bk_fail(TARNU_INVALID_ARG, "sftp: list '%s': not a folder", o.path);
  else if (a) rc = bk_fail(TARNU_NOT_FOUND, "sftp: list '%s': no such file or folder", o.path);
  else if (r == k_sftp_error && answered_with_status(s)) {
    s->sftp->errnum = first;
    rc = fail_ssh(o, k_sftp_error);
  } else {
    rc = fail_ssh(o, r);
  }
  sftp_attributes_free(a);
  return rc;
}

// The longest name shown: longer ones (no file system of a server holds
// them) are passed over, and the rest of the folder is listed.
constexpr size_t k_name_max = 4096;

// A name a request may use: one plain segment, not "." or "..".
bool plain_segment(const char *name, size_t n) {
  if (n == 0 || (n == 1 && name[0] == '.') || (n == 2 && name[0] == '.' && name[1] == '.')) return false;
  return memchr(name, '/', n) == nullptr;
}

// An entry passed over still counts toward the folder limit, so that a
// server answering without end with names that are never kept is stopped
// there too. 0, or TARNU_TRANSPORT past the limit.
int pass_over(bk_snapshot *snap, size_t nlen) {
  return bk_folder_count_one(&snap->count, snap->limit, nlen, snap->backend ? snap->backend : k_id,
                             snap->folder ? snap->folder : "");
}

// One entry of a folder into snap: 0, or a status code with its message.
// *dots counts the "." and ".." entries: a folder's own two are free.
int add_entry(const op &o, sftp_attributes a, const char *path, size_t len, bk_snapshot *snap, int *dots) {
  state *s = o.s;
  const char *name = a->name ? a->name : "";
  const size_t nlen = strlen(name);
  if (nlen == 0 || nlen > k_name_max) return pass_over(snap, nlen);
  if ((nlen == 1 && name[0] == '.') || (nlen == 2 && name[0] == '.' && name[1] == '.'))
    return ++*dots <= 2 ? 0 : pass_over(snap, nlen);
  sftp_attributes shown = a, target = nullptr;
  // A link (or an entry that came without its kind) is described by what
  // it leads to; a dangling one is left out, and so is one whose name is
  // no plain segment (a hostile server's "../x"), which no request may
  // name.
  if (!has_mode(*a) || S_ISLNK(a->permissions)) {
    if (!plain_segment(name, nlen)) return pass_over(snap, nlen);
    const size_t full_len = len + (len > 1 ? 1 : 0) + nlen;
    char *full = static_cast<char *>(malloc(full_len + 1));
    if (!full) return bk_fail(TARNU_OOM, "sftp: list '%s': out of memory", o.path);
    memcpy(full, path, len);
    size_t k = len;
    if (len > 1) full[k++] = '/';
    memcpy(full + k, name, nlen);
    full[full_len] = '\0';
    int r = 0;
    target = stat_server(o, full, &r);
    free(full);
    if (!target) return r == k_sftp_error && answered_with_status(s) ? pass_over(snap, nlen) : fail_ssh(o, r);
    shown = target;
  }
  int rc = 0;
  char kind = is_folder_attr(*shown) ? 'd' : is_file_attr(*shown) ? 'f' : 0;
  if (!has_mode(*shown)) {
    kind = kind_without_mode(a->longname);
    kind_notice("list", o.path, name, kind);
  }
  if (kind) {
    int is_folder;
    uint32_t fields;
    int64_t size, mtime;
    describe(*shown, kind == 'd', &is_folder, &fields, &size, &mtime);
    rc = bk_snapshot_add(snap, name, nlen, is_folder, fields, size, mtime);
  } else {
    rc = pass_over(snap, nlen);
  }
  sftp_attributes_free(target);
  return rc;
}

int read_entries(const op &o, sftp_dir dir, const char *path, size_t len, bk_snapshot *snap) {
  state *s = o.s;
  int rc = 0, dots = 0;
  for (;;) {
    watched w(o, s->timeout_ms);
    sftp_attributes a = sftp_readdir(s->sftp, dir);
    if (int end = w.finish()) {
      sftp_attributes_free(a);
      return fail_ssh(o, end);
    }
    if (!a) {
      if (sftp_dir_eof(dir) && !bk_alloc_watch_failed()) return 0;
      return fail_ssh(o, k_sftp_error);
    }
    rc = add_entry(o, a, path, len, snap, &dots);
    sftp_attributes_free(a);
    if (rc) return rc;
  }
}

int read_folder(void *ctx, const char *canon, bk_snapshot *snap, const volatile int *cancel) {
  state *s = static_cast<state *>(ctx);
  const op o = {s, "list", canon, cancel};
  return with_session(o, [&] {
    char *path;
    size_t len;
    if (int rc = server_path(o, canon, &path, &len)) return rc;
    watched w(o, s->timeout_ms);
    sftp_dir dir = sftp_opendir(s->sftp, path);
    int rc = w.finish();
    if (rc) {
      if (dir) sftp_closedir(dir);
      free(path);
      return fail_ssh(o, rc);
    }
    if (!dir) {
      rc = opendir_failure(o, path);
      free(path);
      return rc;
    }
    // What an earlier attempt of this call read is dropped.
    bk_snapshot_free(snap);
    rc = read_entries(o, dir, path, len, snap);
    free(path);
    // On a lost session (its socket shut) the close fails at once; the
    // handle's memory goes either way.
    watched closing(o, s->timeout_ms);
    const int c = sftp_closedir(dir);
    const int end = closing.finish();
    if (rc == 0 && end) rc = fail_ssh(o, end);
    if (rc == 0 && c != SSH_OK) rc = fail_ssh(o, k_sftp_error);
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
  if (s->ssh_started) {
    bk_alloc_watch_enter_library();
    ssh_finalize();
    bk_alloc_watch_leave_library();
  }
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
    bk_alloc_watch_enter_library();
    const int started = ssh_init();
    bk_alloc_watch_leave_library();
    if (started != SSH_OK) {
      rc = bk_fail(bk_alloc_watch_failed() ? TARNU_OOM : TARNU_TRANSPORT, "sftp: open: the SSH library failed to start");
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

// The kind of the entry at a server path whose attributes came without
// permission bits, as a listing of its folder shows it (from its long
// name), so that a stat and a listing agree: the entry is looked for in its
// folder's READDIR answers, at most the folder limit's count of them.
// 0, or k_* with *kind left as it was.
int kind_in_folder(const op &o, const char *path, size_t len, char *kind) {
  state *s = o.s;
  const char *slash = static_cast<const char *>(memrchr(path, '/', len));
  if (!slash || slash[1] == '\0') return 0; // the root is a folder: checked at the connect
  char *parent = strndup(path, slash == path ? 1 : static_cast<size_t>(slash - path));
  if (!parent) return k_no_memory;
  const char *name = slash + 1;
  watched w(o, s->timeout_ms);
  sftp_dir dir = sftp_opendir(s->sftp, parent);
  free(parent);
  int rc = w.finish();
  if (rc || !dir) {
    if (dir) sftp_closedir(dir);
    return rc ? rc : k_sftp_error;
  }
  const uint64_t most = s->lister.limit.max_entries ? s->lister.limit.max_entries : BK_FOLDER_MAX_ENTRIES;
  for (uint64_t n = 0; n <= most; ++n) {
    watched step(o, s->timeout_ms);
    sftp_attributes a = sftp_readdir(s->sftp, dir);
    rc = step.finish();
    if (rc || !a) {
      sftp_attributes_free(a);
      if (!rc && !(sftp_dir_eof(dir) && !bk_alloc_watch_failed())) rc = k_sftp_error;
      break;
    }
    const bool found = a->name && strcmp(a->name, name) == 0;
    if (found) *kind = kind_without_mode(a->longname);
    sftp_attributes_free(a);
    if (found) break;
  }
  watched closing(o, s->timeout_ms);
  sftp_closedir(dir);
  if (const int end = closing.finish()) return rc ? rc : end;
  return rc;
}

// What a stat or locator finds at p: the attributes of what its server
// path leads to (links followed). Only files and folders are found.
int sftp_describe(void *ctx, const bk_path *p, bk_found *out) {
  state *s = state_of(ctx);
  const op o = {s, p->word, p->canon, nullptr};
  sftp_attributes attrs = nullptr;
  char kind = 'f';
  int rc = with_session(o, [&] {
    char *server;
    size_t len = 0;
    if (int r = server_path(o, p->canon, &server, &len)) return r;
    int r = 0;
    attrs = stat_server(o, server, &r);
    if (r == 0 && !has_mode(*attrs)) r = kind_in_folder(o, server, len, &kind);
    free(server);
    return r != 0 ? fail_ssh(o, r) : 0;
  });
  if (rc == 0 && has_mode(*attrs)) kind = is_folder_attr(*attrs) ? 'd' : is_file_attr(*attrs) ? 'f' : 0;
  else if (rc == 0) kind_notice(p->word, p->canon, nullptr, kind);
  if (rc == 0 && !kind) rc = bk_fail(TARNU_NOT_FOUND, "sftp: %s '%s': no such file or folder", p->word, p->canon);
  if (rc == 0) describe(*attrs, kind == 'd', &out->is_folder, &out->fields, &out->size, &out->mtime_ms);
  sftp_attributes_free(attrs);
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
