// SPDX-License-Identifier: MIT
// The "dir" backend. Every operation turns the request path into its
// canonical form and its raw bytes, walks the folders on the way with
// O_PATH descriptors (search permission is enough, as for the system's own
// stat) from the root's descriptor, one segment at a time with O_NOFOLLOW,
// and describes what it finds with fstatat(..., AT_SYMLINK_NOFOLLOW), so no
// path can lead out of the root.
#include "tarnu_backend_dir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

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

constexpr const char *k_id = "dir";
constexpr int k_walk = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

struct dir_state {
  int root_fd;     // O_PATH descriptor of the root; -1 while closed
  char *root_abs;  // its absolute path, for locators
  bk_lister lister;
  bk_texts call;   // texts of the last stat item
};

dir_state s_state = {-1, nullptr, {k_id, nullptr, 0, 0, {}, {}, {}, {}}, {}};

dir_state *state_of(void *ctx) { return static_cast<dir_state *>(ctx); }

bool shown_kind(mode_t mode) { return S_ISREG(mode) || S_ISDIR(mode); }

// errno of a walk through the folders of a path: a missing segment, a file
// or a link on the way all mean the path names nothing shown.
int walk_failure(int e, const char *word, const char *canon) {
  if (e == ELOOP || e == ENOTDIR) e = ENOENT;
  const int code = bk_status_of_errno(e);
  if (code == TARNU_NOT_FOUND) return bk_fail(code, "dir: %s '%s': no such file or folder", word, canon);
  return bk_fail(code, "dir: %s '%s': %s", word, canon, strerror(e));
}

// Opens the folder that holds the last segment of raw (O_PATH) and points
// *last at that segment inside raw, whose separators it overwrites. For the
// root *last is NULL and the descriptor is the root's own (a new one).
int walk_to_parent(const dir_state *s, char *raw, const char *word, const char *canon, int *fd_out,
                   const char **last) {
  int fd = openat(s->root_fd, ".", k_walk);
  if (fd < 0) return walk_failure(errno, word, canon);
  *last = nullptr;
  if (strcmp(raw, "/") != 0) {
    char *seg = raw + 1;
    for (char *slash; (slash = strchr(seg, '/')) != nullptr; seg = slash + 1) {
      *slash = '\0';
      const int next = openat(fd, seg, k_walk);
      const int e = errno;
      close(fd);
      if (next < 0) return walk_failure(e, word, canon);
      fd = next;
    }
    *last = seg;
  }
  *fd_out = fd;
  return 0;
}

// Describes the entry at raw; only files and folders are shown, so
// anything else is not found.
int stat_entry(const dir_state *s, char *raw, const char *word, const char *canon, struct stat *st) {
  int parent;
  const char *last;
  if (int rc = walk_to_parent(s, raw, word, canon, &parent, &last)) return rc;
  const int r = last ? fstatat(parent, last, st, AT_SYMLINK_NOFOLLOW) : fstat(parent, st);
  const int e = errno;
  close(parent);
  if (r != 0) return walk_failure(e, word, canon);
  if (!shown_kind(st->st_mode)) return bk_fail(TARNU_NOT_FOUND, "dir: %s '%s': no such file or folder", word, canon);
  return 0;
}

// Opens the folder at raw for reading.
int open_folder(const dir_state *s, char *raw, const char *canon, int *fd_out) {
  int parent;
  const char *last;
  if (int rc = walk_to_parent(s, raw, "list", canon, &parent, &last)) return rc;
  const int fd = openat(parent, last ? last : ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  int rc = 0;
  if (fd < 0) {
    const int e = errno;
    struct stat st;
    if ((e == ENOTDIR || e == ELOOP) && last && fstatat(parent, last, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode)) {
      rc = bk_fail(TARNU_INVALID_ARG, "dir: list '%s': not a folder", canon);
    } else {
      rc = walk_failure(e, "list", canon);
    }
  }
  close(parent);
  *fd_out = fd;
  return rc;
}

void describe(const struct stat &st, int *is_folder, uint32_t *fields, int64_t *size, int64_t *mtime) {
  *is_folder = S_ISDIR(st.st_mode) ? 1 : 0;
  *fields = F_MTIME | (*is_folder ? 0u : F_SIZE);
  *size = static_cast<int64_t>(st.st_size);
  // Times before 1970 come out negative and are dropped with their bit.
  *mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

int read_folder(void *ctx, const char *canon, bk_snapshot *snap, const volatile int *cancel) {
  dir_state *s = state_of(ctx);
  char *raw;
  if (int rc = bk_raw_path(k_id, "list", canon, &raw)) return rc;
  int fd;
  int rc = open_folder(s, raw, canon, &fd);
  free(raw);
  if (rc) return rc;
  DIR *d = fdopendir(fd);
  if (!d) {
    const int e = errno;
    close(fd);
    return bk_fail(bk_status_of_errno(e), "dir: list '%s': %s", canon, strerror(e));
  }
  for (size_t seen = 0;; ++seen) {
    if ((seen & 63) == 0 && bk_cancelled(cancel)) {
      rc = TARNU_CANCELLED;
      break;
    }
    errno = 0;
    const struct dirent *e = readdir(d);
    if (!e) {
      if (errno != 0) rc = bk_fail(bk_status_of_errno(errno), "dir: list '%s': %s", canon, strerror(errno));
      break;
    }
    if (e->d_type != DT_UNKNOWN && e->d_type != DT_REG && e->d_type != DT_DIR) continue;
    struct stat st;
    // An entry that vanished since readdir, that refuses to be described
    // (a mount point of another user's), or is no file or folder, is left
    // out. But a folder without search permission (read alone, chmod 444)
    // refuses every entry while its names can be read: it is refused, not
    // shown empty. It is told apart by its own "." refusing too.
    if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      struct stat self;
      if ((errno == EACCES || errno == EPERM) && fstatat(dirfd(d), ".", &self, 0) != 0 &&
          (errno == EACCES || errno == EPERM)) {
        rc = bk_fail(TARNU_ACCESS, "dir: list '%s': %s", canon, strerror(errno));
        break;
      }
      continue;
    }
    if (!shown_kind(st.st_mode)) continue;
    int is_folder;
    uint32_t fields;
    int64_t size, mtime;
    describe(st, &is_folder, &fields, &size, &mtime);
    // Out of memory, or past the folder limit; the message is given.
    if ((rc = bk_snapshot_add(snap, e->d_name, strlen(e->d_name), is_folder, fields, size, mtime)) != 0) break;
  }
  closedir(d);
  return rc;
}

void dir_close(void *ctx) {
  dir_state *s = state_of(ctx);
  bk_lister_free(&s->lister);
  bk_texts_free(&s->call);
  free(s->root_abs);
  s->root_abs = nullptr;
  if (s->root_fd >= 0) close(s->root_fd);
  s->root_fd = -1;
}

int dir_open(void *ctx, const char *config) {
  static const char *const k_keys[] = {"root", BK_FOLDER_LIMIT_KEYS, nullptr};
  dir_state *s = state_of(ctx);
  dir_close(ctx);
  bk_config c;
  if (int rc = bk_config_read(&c, k_id, config, k_keys)) return rc;
  const char *root;
  int rc = bk_config_string(&c, "root", true, &root);
  if (!rc) rc = bk_config_folder_limit(&c, &s->lister.limit);
  if (rc == 0) {
    const int fd = open(root, O_PATH | O_DIRECTORY | O_CLOEXEC);
    char *abs = fd >= 0 ? realpath(root, nullptr) : nullptr;
    if (fd < 0 || !abs) {
      const int e = errno;
      rc = e == ENOTDIR ? bk_fail(TARNU_INVALID_ARG, "dir: open: root '%s' is not a folder", root)
                        : bk_fail(bk_status_of_errno(e), "dir: open: root '%s': %s", root, strerror(e));
      if (fd >= 0) close(fd);
    } else {
      s->root_fd = fd;
      s->root_abs = abs;
    }
  }
  bk_config_free(&c);
  return rc;
}

int dir_list(void *ctx, const char *path, tarnu_list_request *req) {
  dir_state *s = state_of(ctx);
  if (s->root_fd < 0) return bk_fail(TARNU_NOT_OPEN, "dir: list: not open");
  return bk_list(&s->lister, path, req, read_folder, s);
}


// What a stat or locator finds at p: a file or a folder, walked to from
// the root.
int dir_describe(void *ctx, const bk_path *p, bk_found *out) {
  char *walk = strdup(p->raw_text);
  if (!walk) return bk_fail(TARNU_OOM, "dir: %s '%s': out of memory", p->word, p->canon);
  struct stat st;
  const int rc = stat_entry(state_of(ctx), walk, p->word, p->canon, &st);
  free(walk);
  if (rc == 0) describe(st, &out->is_folder, &out->fields, &out->size, &out->mtime_ms);
  return rc;
}

// "file://" and the percent-encoded absolute path of a file.
int dir_locate(void *ctx, const bk_path *p, const bk_found *, bk_out *o) {
  const dir_state *s = state_of(ctx);
  bk_out_put(o, "file://", 7);
  if (strcmp(s->root_abs, "/") != 0) bk_out_encode(o, s->root_abs, strlen(s->root_abs), "/");
  bk_out_encode(o, p->raw_text, strlen(p->raw_text), "/");
  return 0;
}

const bk_lookup k_lookup = {k_id, false, dir_describe, dir_locate};

int dir_stat(void *ctx, const char *path, tarnu_item *out) {
  dir_state *s = state_of(ctx);
  return bk_stat(&k_lookup, s, s->root_fd >= 0, path, out, &s->call);
}

int dir_locator(void *ctx, const char *path, char *out, uint64_t out_len) {
  const dir_state *s = state_of(ctx);
  return bk_locator(&k_lookup, ctx, s->root_fd >= 0, path, out, out_len);
}

// Opens the file at p for reading through the same walk as every other
// operation: the last segment with O_NOFOLLOW too (a link is refused as
// not found), without waiting (a FIFO would block until a writer came),
// and only a regular file is read.
int open_file(const dir_state *s, const bk_path *p, int *fd_out) {
  char *walk = strdup(p->raw_text);
  if (!walk) return bk_fail(TARNU_OOM, "dir: read '%s': out of memory", p->canon);
  int parent = -1;
  const char *last = nullptr;
  int rc = walk_to_parent(s, walk, "read", p->canon, &parent, &last);
  const bool have_parent = rc == 0;
  if (rc == 0 && !last) rc = bk_fail(TARNU_INVALID_ARG, "dir: read '/': a folder, not a file");
  int fd = -1;
  if (rc == 0) {
    fd = openat(parent, last, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    const int e = errno;
    struct stat st;
    if (fd < 0) {
      rc = walk_failure(e, "read", p->canon);
    } else if (fstat(fd, &st) != 0) {
      rc = bk_fail(bk_status_of_errno(errno), "dir: read '%s': %s", p->canon, strerror(errno));
    } else if (S_ISDIR(st.st_mode)) {
      rc = bk_fail(TARNU_INVALID_ARG, "dir: read '%s': a folder, not a file", p->canon);
    } else if (!S_ISREG(st.st_mode)) {
      rc = bk_fail(TARNU_NOT_FOUND, "dir: read '%s': no such file or folder", p->canon);
    } else {
      const size_t n = strlen(p->given);
      if (n > 0 && p->given[n - 1] == '/') rc = bk_fail(TARNU_NOT_FOUND, "dir: read '%s': not a folder", p->given);
    }
  }
  if (have_parent) close(parent);
  free(walk);
  if (rc != 0 && fd >= 0) close(fd);
  *fd_out = rc == 0 ? fd : -1;
  return rc;
}

// Positioned reads of the file, opened afresh by every call (so a file
// replaced since is read as it is now, and no descriptor is held between
// calls); the cancel flag is looked at between reads of 8 MiB.
int dir_read(void *ctx, tarnu_read_request *req) {
  const dir_state *s = state_of(ctx);
  if (s->root_fd < 0) return bk_fail(TARNU_NOT_OPEN, "dir: read: not open");
  if (!req) return bk_fail(TARNU_INVALID_ARG, "dir: read: no request");
  if (bk_cancelled(req->cancel)) return TARNU_CANCELLED;
  bk_path p;
  if (int rc = bk_path_make(&k_lookup, "read", req->path, &p)) return rc;
  int fd = -1;
  int rc = open_file(s, &p, &fd);
  constexpr uint64_t k_step = 8u << 20;
  char *buf = static_cast<char *>(req->buf);
  uint64_t got = 0;
  while (rc == 0 && got < req->len) {
    if (got > 0 && bk_cancelled(req->cancel)) {
      rc = TARNU_CANCELLED;
      break;
    }
    const uint64_t want = req->len - got < k_step ? req->len - got : k_step;
    const uint64_t at = req->offset + got;
    if (at > static_cast<uint64_t>(INT64_MAX)) break; // past any file's end
    const ssize_t n = pread(fd, buf + got, static_cast<size_t>(want), static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      rc = bk_fail(bk_status_of_errno(errno), "dir: read '%s': %s", p.canon, strerror(errno));
      break;
    }
    if (n == 0) break;
    got += static_cast<uint64_t>(n);
  }
  if (fd >= 0) close(fd);
  if (rc == 0) req->got = got;
  bk_path_free(&p);
  return rc;
}

const tarnu_backend k_backend = {
    sizeof(tarnu_backend), k_id,    CAP_STAT | CAP_READ, &s_state, dir_open, dir_list, dir_stat, dir_locator,
    dir_close,             dir_read,
};

} // namespace

extern "C" const tarnu_backend *tarnu_backend_dir(void) { return &k_backend; }
