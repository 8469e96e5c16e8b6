// SPDX-License-Identifier: MIT
// The "dir" backend. Every operation turns the request path into its
// canonical form and its raw bytes, walks the folders on the way with
// O_PATH descriptors (search permission is enough, as for the system's own
// stat) from the root's descriptor, one segment at a time with O_NOFOLLOW,
// and describes what it finds with fstatat(..., AT_SYMLINK_NOFOLLOW). A
// symbolic link met on the way is read and its target walked in its place
// by the same walk (never by the system), so with "links": "inside" no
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

// Which symbolic links are followed: none; those whose target stays under
// the root (the default); or every one, anywhere ("all", only when the
// configuration asks for it).
enum links_mode { L_NONE, L_INSIDE, L_ALL };

struct dir_state {
  int root_fd;     // O_PATH descriptor of the root; -1 while closed
  int top_fd;      // O_PATH descriptor of "/", for links "all"; else -1
  char *root_abs;  // its absolute path, for locators
  links_mode links;
  bk_lister lister;
  bk_texts call;   // texts of the last stat item
};

dir_state s_state = {-1, -1, nullptr, L_INSIDE, {k_id, nullptr, 0, 0, {}, {}, {}, {}}, {}};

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

// ---------------------------------------------------------------------------
// Walking a path, links followed as the configuration says

constexpr unsigned k_max_links = 40;     // links followed in one walk, as the kernel allows
constexpr size_t k_real = 4096;          // bytes of the real path reached
constexpr size_t k_pending = 2 * 4096 + 2; // the path still to walk, link targets spliced in

enum walk_end { WALK_OK = 0, WALK_ERRNO, WALK_LOOP, WALK_OUTSIDE, WALK_LONG };

// Where a walk is: a folder, by its descriptor and its real path (no link
// in it) below base, the root's descriptor or, once a link of "all" led out
// of the root, the one of "/".
struct walker {
  const dir_state *s;
  int base;
  int fd;   // O_PATH (or open) descriptor of the folder reached
  bool own; // whether fd is the walker's to close
  size_t real_len;
  unsigned links; // followed so far
  int err;        // errno, for WALK_ERRNO
  char last[NAME_MAX + 1]; // the final entry under fd; "" when the walk ends at fd itself
  char real[k_real + 1];   // "" or "a/b"
};

void walker_start(walker *w, const dir_state *s) {
  w->s = s;
  w->base = s->root_fd;
  w->fd = s->root_fd;
  w->own = false;
  w->real_len = 0;
  w->real[0] = '\0';
  w->links = 0;
  w->err = 0;
  w->last[0] = '\0';
}

// A walker at the folder another reached, descriptor fd (not its own).
void walker_at(walker *w, const walker &from, int fd) {
  w->s = from.s;
  w->base = from.base;
  w->fd = fd;
  w->own = false;
  memcpy(w->real, from.real, from.real_len + 1);
  w->real_len = from.real_len;
  w->links = 0;
  w->err = 0;
  w->last[0] = '\0';
}

void walker_end(walker *w) {
  if (w->own) close(w->fd);
  w->own = false;
  w->fd = -1;
}

void walker_set(walker *w, int fd) {
  if (w->own) close(w->fd);
  w->fd = fd;
  w->own = true;
}

walk_end walker_errno(walker *w, int e) {
  w->err = e;
  return WALK_ERRNO;
}

// Opens base/real again, one segment at a time, following nothing.
walk_end reopen(walker *w) {
  int fd = openat(w->base, ".", k_walk);
  if (fd < 0) return walker_errno(w, errno);
  for (size_t i = 0; i < w->real_len;) {
    size_t j = i;
    while (j < w->real_len && w->real[j] != '/') ++j;
    char seg[NAME_MAX + 1];
    memcpy(seg, w->real + i, j - i);
    seg[j - i] = '\0';
    const int next = openat(fd, seg, k_walk);
    const int e = errno;
    close(fd);
    if (next < 0) return walker_errno(w, e);
    fd = next;
    i = j + 1;
  }
  walker_set(w, fd);
  return WALK_OK;
}

// ".." in a link's target: up one folder; above the root only for "all".
walk_end walk_up(walker *w) {
  if (w->real_len == 0) {
    if (w->base != w->s->root_fd) return WALK_OK; // ".." of "/" is "/"
    if (w->s->links != L_ALL) return WALK_OUTSIDE;
    const size_t n = strlen(w->s->root_abs + 1);
    if (n == 0) return WALK_OK; // the root is "/"
    memcpy(w->real, w->s->root_abs + 1, n + 1);
    w->real_len = n;
    w->base = w->s->top_fd;
  }
  while (w->real_len > 0 && w->real[w->real_len - 1] != '/') --w->real_len;
  if (w->real_len > 0) --w->real_len;
  w->real[w->real_len] = '\0';
  return reopen(w);
}

// Walks path from where w is: "" and "." segments are passed over, ".."
// (only a link's target holds one) goes up, and a link is followed as the
// configuration says, its target walked in its place. On WALK_OK, w->fd is
// the folder that holds the final entry w->last, which is no link (unless
// links are not followed), or w->last is "" when the walk ended at a folder
// itself (the root, or a link whose target is a folder given as "." or "/").
walk_end walk(walker *w, const char *path, size_t len) {
  char pending[k_pending];
  if (len >= sizeof pending) return walker_errno(w, ENAMETOOLONG);
  memcpy(pending, path, len);
  size_t pos = 0, end = len;
  w->last[0] = '\0';
  for (;;) {
    while (pos < end && pending[pos] == '/') ++pos;
    if (pos >= end) return WALK_OK;
    size_t j = pos;
    while (j < end && pending[j] != '/') ++j;
    const size_t n = j - pos;
    size_t after = j;
    while (after < end && pending[after] == '/') ++after;
    const bool final = after >= end;
    w->last[0] = '\0';
    if (n == 1 && pending[pos] == '.') {
      pos = j;
      continue;
    }
    if (n == 2 && pending[pos] == '.' && pending[pos + 1] == '.') {
      if (const walk_end r = walk_up(w)) return r;
      pos = j;
      continue;
    }
    if (n > NAME_MAX) return walker_errno(w, ENAMETOOLONG);
    char seg[NAME_MAX + 1];
    memcpy(seg, pending + pos, n);
    seg[n] = '\0';
    struct stat st;
    if (fstatat(w->fd, seg, &st, AT_SYMLINK_NOFOLLOW) != 0) return walker_errno(w, errno);
    if (S_ISLNK(st.st_mode) && w->s->links != L_NONE) {
      if (++w->links > k_max_links) return WALK_LOOP;
      char target[PATH_MAX];
      const ssize_t t = readlinkat(w->fd, seg, target, sizeof target);
      if (t < 0) return walker_errno(w, errno == EINVAL ? ENOENT : errno); // replaced since
      if (t == 0) return walker_errno(w, ENOENT);
      if (static_cast<size_t>(t) >= sizeof target) return WALK_LONG;
      const size_t rest = end - j;
      if (static_cast<size_t>(t) + rest >= sizeof pending) return WALK_LONG;
      memmove(pending + t, pending + j, rest);
      memcpy(pending, target, static_cast<size_t>(t));
      pos = 0;
      end = static_cast<size_t>(t) + rest;
      if (target[0] == '/') {
        // An absolute target: under the root when it starts with the
        // root's real path; "all" walks it from "/".
        if (w->s->links == L_ALL) {
          w->base = w->s->top_fd;
        } else {
          const char *root = w->s->root_abs;
          const size_t r = strcmp(root, "/") == 0 ? 0 : strlen(root);
          if (static_cast<size_t>(t) < r || memcmp(target, root, r) != 0 ||
              (static_cast<size_t>(t) > r && target[r] != '/'))
            return WALK_OUTSIDE;
          pos = r;
          w->base = w->s->root_fd;
        }
        w->real_len = 0;
        w->real[0] = '\0';
        if (const walk_end r = reopen(w)) return r;
      }
      continue;
    }
    if (final) {
      memcpy(w->last, seg, n + 1);
      return WALK_OK;
    }
    if (!S_ISDIR(st.st_mode)) return walker_errno(w, ENOTDIR);
    const int next = openat(w->fd, seg, k_walk);
    if (next < 0) return walker_errno(w, errno);
    const size_t grown = w->real_len + (w->real_len ? 1 : 0) + n;
    if (grown > k_real) {
      close(next);
      return WALK_LONG;
    }
    if (w->real_len) w->real[w->real_len++] = '/';
    memcpy(w->real + w->real_len, seg, n + 1);
    w->real_len = grown;
    walker_set(w, next);
    pos = j;
  }
}

// Why a link was not followed, for messages and notices.
const char *walk_reason(walk_end r) {
  switch (r) {
  case WALK_LOOP:
    return "a loop of links (or more than 40 links on the way)";
  case WALK_OUTSIDE:
    return "a link that leads out of the root";
  case WALK_LONG:
    return "links that make too long a path";
  default:
    return "a link that points to nothing";
  }
}

// A path that names or leads through a link not followed is not found, with
// the same message as any missing path (the notices of listings say why).
int walk_fail(const walker &w, walk_end r, const char *word, const char *canon) {
  if (r == WALK_ERRNO) return walk_failure(w.err, word, canon);
  return bk_fail(TARNU_NOT_FOUND, "dir: %s '%s': no such file or folder", word, canon);
}

// Walks the canonical raw path from the root (see walk).
int walk_path(walker *w, const dir_state *s, const char *raw, const char *word, const char *canon) {
  walker_start(w, s);
  const int fd = openat(s->root_fd, ".", k_walk);
  if (fd < 0) return walk_failure(errno, word, canon);
  walker_set(w, fd);
  if (const walk_end r = walk(w, raw, strlen(raw))) {
    const int rc = walk_fail(*w, r, word, canon);
    walker_end(w);
    return rc;
  }
  return 0;
}

// Describes the final entry of a finished walk (nothing followed).
int stat_last(const walker &w, struct stat *st) {
  return w.last[0] ? fstatat(w.fd, w.last, st, AT_SYMLINK_NOFOLLOW) : fstat(w.fd, st);
}

// Describes the entry at raw; only files and folders are shown, so
// anything else is not found.
int stat_entry(const dir_state *s, const char *raw, const char *word, const char *canon, struct stat *st) {
  walker *w = static_cast<walker *>(malloc(sizeof(walker)));
  if (!w) return bk_fail(TARNU_OOM, "dir: %s '%s': out of memory", word, canon);
  int rc = walk_path(w, s, raw, word, canon);
  if (rc == 0) {
    const int r = stat_last(*w, st);
    const int e = errno;
    walker_end(w);
    if (r != 0) {
      rc = walk_failure(e, word, canon);
    } else if (!shown_kind(st->st_mode)) {
      rc = bk_fail(TARNU_NOT_FOUND, "dir: %s '%s': no such file or folder", word, canon);
    }
  }
  free(w);
  return rc;
}

// Opens the folder at raw for reading; *w is left at it (its real path the
// folder's own, its descriptor fd_out's) for the links among its entries.
int open_folder(walker *w, const dir_state *s, const char *raw, const char *canon, int *fd_out) {
  if (int rc = walk_path(w, s, raw, "list", canon)) return rc;
  const int fd = openat(w->fd, w->last[0] ? w->last : ".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  int rc = 0;
  if (fd < 0) {
    const int e = errno;
    struct stat st;
    if ((e == ENOTDIR || e == ELOOP) && w->last[0] && fstatat(w->fd, w->last, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode)) {
      rc = bk_fail(TARNU_INVALID_ARG, "dir: list '%s': not a folder", canon);
    } else {
      rc = walk_failure(e, "list", canon);
    }
  } else if (w->last[0]) {
    const size_t n = strlen(w->last);
    if (w->real_len + 1 + n > k_real) {
      rc = bk_fail(TARNU_NOT_FOUND, "dir: list '%s': no such file or folder", canon);
    } else {
      if (w->real_len) w->real[w->real_len++] = '/';
      memcpy(w->real + w->real_len, w->last, n + 1);
      w->real_len += n;
      w->last[0] = '\0';
    }
  }
  walker_end(w);
  if (rc != 0 && fd >= 0) close(fd);
  *fd_out = rc == 0 ? fd : -1;
  return rc;
}

// The absolute real path of a walker's place (its folder, then last).
size_t absolute_of(const walker &w, char *out) {
  size_t n = 0;
  if (w.base == w.s->root_fd && strcmp(w.s->root_abs, "/") != 0) {
    n = strlen(w.s->root_abs);
    memcpy(out, w.s->root_abs, n);
  }
  if (w.real_len) {
    out[n++] = '/';
    memcpy(out + n, w.real, w.real_len);
    n += w.real_len;
  }
  if (w.last[0]) {
    out[n++] = '/';
    const size_t k = strlen(w.last);
    memcpy(out + n, w.last, k);
    n += k;
  }
  out[n] = '\0';
  return n;
}

// Whether the folder a link leads to holds the link itself (the link's
// folder or one above it): following it would make an endless tree.
bool leads_above(const walker &folder, const walker &target) {
  char a[k_real * 2 + 600], b[k_real * 2 + 600];
  const size_t fa = absolute_of(folder, a);
  const size_t tb = absolute_of(target, b);
  if (tb == 0) return true; // "/"
  return fa >= tb && memcmp(a, b, tb) == 0 && (fa == tb || a[tb] == '/');
}

// Links among a folder's entries that were not shown, for the notice.
struct skipped_links {
  uint64_t count;
  char first[NAME_MAX + 1];
  const char *why;
};

void skip_link(skipped_links *k, const char *name, const char *why) {
  if (k->count++ == 0) {
    snprintf(k->first, sizeof k->first, "%s", name);
    k->why = why;
  }
}

// What the link called name in the folder at *folder (descriptor fd) leads
// to: 0 with *st of a file or folder; 1 when it is not shown (k says why,
// or nothing for a FIFO and the like); -1 with errno for a failure.
int follow_entry(const walker &folder, int fd, const char *name, struct stat *st, skipped_links *k) {
  walker *w = static_cast<walker *>(malloc(sizeof(walker)));
  if (!w) {
    errno = ENOMEM;
    return -1;
  }
  walker_at(w, folder, fd);
  const walk_end r = walk(w, name, strlen(name));
  int out = 1;
  if (r != WALK_OK) {
    const bool missing = r != WALK_ERRNO || w->err == ENOENT || w->err == ENOTDIR;
    skip_link(k, name, missing ? walk_reason(r) : "a link whose target cannot be reached");
    if (r == WALK_ERRNO && w->err == ENOMEM) out = -1;
  } else if (stat_last(*w, st) != 0) {
    skip_link(k, name, walk_reason(WALK_OK));
  } else if (S_ISDIR(st->st_mode) && leads_above(folder, *w)) {
    skip_link(k, name, "a link that leads back to a folder that holds it (a loop)");
  } else if (shown_kind(st->st_mode)) {
    out = 0;
  }
  const int e = errno;
  walker_end(w);
  free(w);
  errno = e;
  return out;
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
  walker *at = static_cast<walker *>(malloc(sizeof(walker)));
  if (!at) {
    free(raw);
    return bk_fail(TARNU_OOM, "dir: list '%s': out of memory", canon);
  }
  int fd;
  int rc = open_folder(at, s, raw, canon, &fd);
  free(raw);
  if (rc) {
    free(at);
    return rc;
  }
  DIR *d = fdopendir(fd);
  if (!d) {
    const int e = errno;
    close(fd);
    free(at);
    return bk_fail(bk_status_of_errno(e), "dir: list '%s': %s", canon, strerror(e));
  }
  const bool follow = s->links != L_NONE;
  skipped_links skipped = {0, {}, nullptr};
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
    if (e->d_type != DT_UNKNOWN && e->d_type != DT_REG && e->d_type != DT_DIR && !(follow && e->d_type == DT_LNK))
      continue;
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
    // A link is shown as what it leads to, under its own name.
    if (follow && S_ISLNK(st.st_mode)) {
      const int r = follow_entry(*at, dirfd(d), e->d_name, &st, &skipped);
      if (r < 0) {
        rc = bk_fail(TARNU_OOM, "dir: list '%s': out of memory", canon);
        break;
      }
      if (r > 0) continue;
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
  free(at);
  if (rc == 0 && skipped.count > 0) {
    char text[1024];
    if (skipped.count == 1) {
      snprintf(text, sizeof text, "dir: list '%s': link '%s' not shown: %s", canon, skipped.first, skipped.why);
    } else {
      snprintf(text, sizeof text, "dir: list '%s': %llu links not shown; the first, '%s': %s", canon,
               static_cast<unsigned long long>(skipped.count), skipped.first, skipped.why);
    }
    tarnu_backend_notice(text);
  }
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
  if (s->top_fd >= 0) close(s->top_fd);
  s->top_fd = -1;
  s->links = L_INSIDE;
}

int dir_open(void *ctx, const char *config) {
  static const char *const k_keys[] = {"root", "links", BK_FOLDER_LIMIT_KEYS, nullptr};
  dir_state *s = state_of(ctx);
  dir_close(ctx);
  bk_config c;
  if (int rc = bk_config_read(&c, k_id, config, k_keys)) return rc;
  const char *root;
  int rc = bk_config_string(&c, "root", true, &root);
  if (!rc) rc = bk_config_folder_limit(&c, &s->lister.limit);
  const char *links = nullptr;
  if (!rc) rc = bk_config_string(&c, "links", false, &links);
  if (!rc && links) {
    if (strcmp(links, "inside") == 0) {
      s->links = L_INSIDE;
    } else if (strcmp(links, "none") == 0) {
      s->links = L_NONE;
    } else if (strcmp(links, "all") == 0) {
      s->links = L_ALL;
    } else {
      rc = bk_fail(TARNU_BAD_CONFIG, "dir: open: configuration key 'links' must be \"inside\", \"none\" or \"all\"");
    }
  }
  if (rc == 0 && s->links == L_ALL) {
    s->top_fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (s->top_fd < 0) rc = bk_fail(bk_status_of_errno(errno), "dir: open: '/': %s", strerror(errno));
  }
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
  if (rc != 0) dir_close(ctx);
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
  struct stat st;
  const int rc = stat_entry(state_of(ctx), p->raw_text, p->word, p->canon, &st);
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
// operation, the file itself with O_NOFOLLOW too (the walk followed every
// link it may; one put in its place since is refused as not found), without waiting (a FIFO would block until a writer came),
// and only a regular file is read.
int open_file(const dir_state *s, const bk_path *p, int *fd_out) {
  walker *w = static_cast<walker *>(malloc(sizeof(walker)));
  if (!w) return bk_fail(TARNU_OOM, "dir: read '%s': out of memory", p->canon);
  int rc = walk_path(w, s, p->raw_text, "read", p->canon);
  const bool walked = rc == 0;
  if (rc == 0 && !w->last[0]) rc = bk_fail(TARNU_INVALID_ARG, "dir: read '%s': a folder, not a file", p->canon);
  int fd = -1;
  if (rc == 0) {
    fd = openat(w->fd, w->last, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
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
  if (walked) walker_end(w);
  free(w);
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
