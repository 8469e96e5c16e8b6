// The "dir" backend. Every operation turns the request path into its
// canonical form, walks it from the root's descriptor one segment at a time
// with O_NOFOLLOW, and describes what it finds with fstatat(...,
// AT_SYMLINK_NOFOLLOW), so no path can lead out of the root.
#include "dir_backend.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The sorted entry names of the folder whose first page was served last.
// Its later pages are served from here, so page k costs time in proportion
// to its own length. A cursor carries the generation of the read it belongs
// to; a cursor of any other read finds a different generation, and the
// folder is read again.
struct folder_cache {
  char *path;          // canonical path of the folder; NULL when empty
  uint64_t generation; // 0 when empty
  int fd;              // the folder itself, for fstatat of each page's entries
  char **names;
  size_t n;
};

struct dir_state {
  char *root;        // the root as the host named it
  char *root_abs;    // its absolute path while open, for locators
  int root_fd;       // -1 while closed
  uint64_t last_generation;
  folder_cache cache;
  char *page_paths;  // the texts of the last page's item paths
  char *stat_path;   // the path (and name) of the last stat item
  char cursor[48];
};

dir_state *state_of(void *ctx) { return static_cast<dir_state *>(ctx); }

void free_names(char **names, size_t n) {
  for (size_t i = 0; i < n; ++i) free(names[i]);
  free(names);
}

void cache_clear(folder_cache *c) {
  if (c->fd >= 0) close(c->fd);
  free_names(c->names, c->n);
  free(c->path);
  *c = folder_cache{nullptr, 0, -1, nullptr, 0};
}

int status_of_errno(int e) {
  switch (e) {
  case ENOENT:
  case ENOTDIR:
  case ENAMETOOLONG:
    return TARNU_NOT_FOUND;
  case EACCES:
  case EPERM:
  case ELOOP: // O_NOFOLLOW met a symbolic link
    return TARNU_ACCESS;
  case ENOMEM:
    return TARNU_OOM;
  default:
    return TARNU_TRANSPORT;
  }
}

bool is_dot_segment(const char *seg, size_t n) {
  return (n == 1 && seg[0] == '.') || (n == 2 && seg[0] == '.' && seg[1] == '.');
}

// Writes the canonical form of a request path ("/" or "/a/b") into a new
// text. The path must be empty or start at the root; empty segments (doubled
// or trailing slashes) are dropped; "." and ".." are refused.
int canonical_path(const char *path, char **out) {
  if (path[0] != '\0' && path[0] != '/') return TARNU_INVALID_ARG;
  char *canon = static_cast<char *>(malloc(strlen(path) + 2));
  if (!canon) return TARNU_OOM;
  size_t w = 0;
  for (const char *p = path; *p;) {
    while (*p == '/') ++p;
    const char *seg = p;
    while (*p && *p != '/') ++p;
    const size_t n = static_cast<size_t>(p - seg);
    if (n == 0) break;
    if (is_dot_segment(seg, n)) {
      free(canon);
      return TARNU_INVALID_ARG;
    }
    canon[w++] = '/';
    memcpy(canon + w, seg, n);
    w += n;
  }
  if (w == 0) canon[w++] = '/';
  canon[w] = '\0';
  *out = canon;
  return TARNU_OK;
}

// Why openat(fd, seg, kOpenFolder) failed: a link is refused, a file at the
// end of the path is not a folder to list, anything else is taken from errno.
int folder_refusal(int fd, const char *seg, bool is_last) {
  const int e = errno;
  if (e == ENOTDIR || e == ELOOP) {
    struct stat st;
    if (fstatat(fd, seg, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) return TARNU_ACCESS;
      return is_last ? TARNU_INVALID_ARG : TARNU_NOT_FOUND;
    }
  }
  return status_of_errno(e);
}

// Opens the folder that holds the last segment of canon and points *last at
// that segment inside canon, whose separators it overwrites. For the root
// *last is NULL and the descriptor is a fresh one of the root itself.
int walk_to_parent(const dir_state *s, char *canon, int *fd_out, const char **last) {
  int fd = openat(s->root_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return status_of_errno(errno);
  *last = nullptr;
  if (strcmp(canon, "/") == 0) {
    *fd_out = fd;
    return TARNU_OK;
  }
  char *seg = canon + 1;
  for (char *slash; (slash = strchr(seg, '/')) != nullptr; seg = slash + 1) {
    *slash = '\0';
    const int next = openat(fd, seg, kOpenFolder);
    if (next < 0) {
      const int rc = folder_refusal(fd, seg, false);
      close(fd);
      return rc;
    }
    close(fd);
    fd = next;
  }
  *last = seg;
  *fd_out = fd;
  return TARNU_OK;
}

int open_folder(const dir_state *s, const char *canon, int *fd_out) {
  char *buf = strdup(canon);
  if (!buf) return TARNU_OOM;
  int parent;
  const char *last;
  int rc = walk_to_parent(s, buf, &parent, &last);
  if (rc == TARNU_OK && last) {
    *fd_out = openat(parent, last, kOpenFolder);
    if (*fd_out < 0) rc = folder_refusal(parent, last, true);
    close(parent);
  } else if (rc == TARNU_OK) {
    *fd_out = parent;
  }
  free(buf);
  return rc;
}

// Describes the entry at canon without following a link. Only regular files
// and folders are served; links and special files are refused.
int stat_entry(const dir_state *s, const char *canon, struct stat *st) {
  char *buf = strdup(canon);
  if (!buf) return TARNU_OOM;
  int parent;
  const char *last;
  int rc = walk_to_parent(s, buf, &parent, &last);
  if (rc == TARNU_OK) {
    const int r = last ? fstatat(parent, last, st, AT_SYMLINK_NOFOLLOW) : fstat(parent, st);
    if (r != 0) rc = status_of_errno(errno);
    close(parent);
  }
  free(buf);
  if (rc == TARNU_OK && !S_ISREG(st->st_mode) && !S_ISDIR(st->st_mode)) rc = TARNU_ACCESS;
  return rc;
}

// Entries a listing leaves out without a stat: links, special files, "." and
// "..". Entries of unknown type are kept and checked when their page is served.
bool skip_dirent(const struct dirent *e) {
  if (e->d_type != DT_UNKNOWN && e->d_type != DT_REG && e->d_type != DT_DIR) return true;
  return strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0;
}

int compare_names(const void *a, const void *b) {
  return strcmp(*static_cast<char *const *>(a), *static_cast<char *const *>(b));
}

bool cancelled(const volatile int *flag) { return flag && *flag; }

// Reads the names of the folder open at fd, sorted by their bytes.
int read_names(int fd, const volatile int *cancel, char ***names_out, size_t *n_out) {
  const int dfd = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return status_of_errno(errno);
  DIR *d = fdopendir(dfd);
  if (!d) {
    const int e = errno;
    close(dfd);
    return status_of_errno(e);
  }
  char **names = nullptr;
  size_t n = 0, cap = 0, seen = 0;
  int rc = TARNU_OK;
  for (;;) {
    if ((seen++ & 63) == 0 && cancelled(cancel)) {
      rc = TARNU_CANCELLED;
      break;
    }
    errno = 0;
    const struct dirent *e = readdir(d);
    if (!e) {
      if (errno != 0) rc = status_of_errno(errno);
      break;
    }
    if (skip_dirent(e)) continue;
    if (n == cap) {
      const size_t grown = cap ? cap * 2 : 64;
      char **more = static_cast<char **>(realloc(names, grown * sizeof *names));
      if (!more) {
        rc = TARNU_OOM;
        break;
      }
      names = more;
      cap = grown;
    }
    if (!(names[n] = strdup(e->d_name))) {
      rc = TARNU_OOM;
      break;
    }
    ++n;
  }
  closedir(d);
  if (rc != TARNU_OK) {
    free_names(names, n);
    return rc;
  }
  if (n > 1) qsort(names, n, sizeof *names, compare_names);
  *names_out = names;
  *n_out = n;
  return TARNU_OK;
}

// Reads the folder at canon into the cache under a new generation. Takes
// ownership of canon.
int refill_cache(dir_state *s, char *canon, const volatile int *cancel) {
  int fd;
  int rc = open_folder(s, canon, &fd);
  if (rc != TARNU_OK) {
    free(canon);
    return rc;
  }
  char **names = nullptr;
  size_t n = 0;
  rc = read_names(fd, cancel, &names, &n);
  if (rc != TARNU_OK) {
    close(fd);
    free(canon);
    return rc;
  }
  cache_clear(&s->cache);
  s->cache = folder_cache{canon, ++s->last_generation, fd, names, n};
  return TARNU_OK;
}

// Reads a run of decimal digits; false for none or an overflow.
bool parse_u64(const char **p, uint64_t *out) {
  uint64_t v = 0;
  const char *q = *p;
  for (; *q >= '0' && *q <= '9'; ++q) {
    const uint64_t digit = static_cast<uint64_t>(*q - '0');
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  if (q == *p) return false;
  *p = q;
  *out = v;
  return true;
}

// A cursor is "<generation>:<position>", the position being the index of
// the next name to serve.
bool parse_cursor(const char *text, uint64_t *generation, uint64_t *pos) {
  return parse_u64(&text, generation) && *text++ == ':' && parse_u64(&text, pos) && *text == '\0';
}

void describe(tarnu_item *it, const struct stat &st) {
  it->is_folder = S_ISDIR(st.st_mode) ? 1 : 0;
  if (!it->is_folder) {
    it->fields |= F_SIZE;
    it->size = static_cast<int64_t>(st.st_size);
  }
  const int64_t ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  if (ms >= 0) {
    it->fields |= F_MTIME;
    it->mtime_ms = ms;
  }
}

// Serves names [pos, pos + cap) of the cache. An entry that vanished or
// changed its type since the read is left out.
int fill_page(dir_state *s, size_t pos, tarnu_list_request *req) {
  const folder_cache &c = s->cache;
  const size_t end = pos + (c.n - pos < req->cap ? c.n - pos : static_cast<size_t>(req->cap));
  const size_t prefix = strcmp(c.path, "/") == 0 ? 0 : strlen(c.path);
  size_t bytes = 1;
  for (size_t i = pos; i < end; ++i) bytes += prefix + strlen(c.names[i]) + 2;
  free(s->page_paths);
  s->page_paths = static_cast<char *>(malloc(bytes));
  if (!s->page_paths) return TARNU_OOM;
  char *w = s->page_paths;
  uint64_t count = 0;
  for (size_t i = pos; i < end; ++i) {
    if (cancelled(req->cancel)) return TARNU_CANCELLED;
    struct stat st;
    if (fstatat(c.fd, c.names[i], &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) continue;
    tarnu_item *it = &req->items[count++];
    it->name = c.names[i];
    it->path = w;
    memcpy(w, c.path, prefix);
    w += prefix;
    *w++ = '/';
    const size_t len = strlen(c.names[i]);
    memcpy(w, c.names[i], len + 1);
    w += len + 1;
    describe(it, st);
  }
  req->count = count;
  req->more = end < c.n;
  if (req->more) {
    snprintf(s->cursor, sizeof s->cursor, "%llu:%llu", static_cast<unsigned long long>(c.generation),
             static_cast<unsigned long long>(end));
    req->next_cursor = s->cursor;
  }
  return TARNU_OK;
}

bool url_safe(unsigned char ch) {
  return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
         ch == '.' || ch == '_' || ch == '~' || ch == '/';
}

// Percent-encodes s at w (when w is not NULL); returns the encoded length.
size_t percent_encode(const char *s, char *w) {
  static const char hex[] = "0123456789ABCDEF";
  size_t n = 0;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; ++p) {
    if (url_safe(*p)) {
      if (w) w[n] = static_cast<char>(*p);
      n += 1;
    } else {
      if (w) {
        w[n] = '%';
        w[n + 1] = hex[*p >> 4];
        w[n + 2] = hex[*p & 15];
      }
      n += 3;
    }
  }
  return n;
}

void dir_close(void *ctx) {
  dir_state *s = state_of(ctx);
  cache_clear(&s->cache);
  free(s->page_paths);
  free(s->stat_path);
  free(s->root_abs);
  s->page_paths = s->stat_path = s->root_abs = nullptr;
  if (s->root_fd >= 0) close(s->root_fd);
  s->root_fd = -1;
}

// The backend takes no settings: the library has already checked that the
// configuration is a JSON object, and every member is ignored.
int dir_open(void *ctx, const char *config) {
  (void)config;
  dir_state *s = state_of(ctx);
  dir_close(ctx);
  const int fd = open(s->root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno == ENOTDIR ? TARNU_INVALID_ARG : status_of_errno(errno);
  char *abs = realpath(s->root, nullptr);
  if (!abs) {
    const int e = errno;
    close(fd);
    return status_of_errno(e);
  }
  s->root_fd = fd;
  s->root_abs = abs;
  return TARNU_OK;
}

int dir_list(void *ctx, const char *path, tarnu_list_request *req) {
  dir_state *s = state_of(ctx);
  if (s->root_fd < 0) return TARNU_NOT_OPEN;
  if (!path || !req || !req->items || req->cap == 0) return TARNU_INVALID_ARG;
  uint64_t generation = 0, pos = 0;
  const bool resumed = req->cursor && req->cursor[0];
  if (resumed && !parse_cursor(req->cursor, &generation, &pos)) return TARNU_INVALID_ARG;
  char *canon;
  int rc = canonical_path(path, &canon);
  if (rc != TARNU_OK) return rc;
  const bool cached =
      resumed && s->cache.path && s->cache.generation == generation && strcmp(s->cache.path, canon) == 0;
  if (cached) {
    free(canon);
  } else if ((rc = refill_cache(s, canon, req->cancel)) != TARNU_OK) {
    return rc;
  }
  if (pos > s->cache.n) {
    // A position past the end of the very read it names is no cursor of
    // ours; after a re-read the folder may simply have shrunk.
    if (cached) return TARNU_INVALID_ARG;
    pos = s->cache.n;
  }
  return fill_page(s, static_cast<size_t>(pos), req);
}

// The canonical path (a new text) and the description of the entry that a
// stat or locator call names.
int look_up(const dir_state *s, const char *path, char **canon, struct stat *st) {
  if (s->root_fd < 0) return TARNU_NOT_OPEN;
  if (!path) return TARNU_INVALID_ARG;
  int rc = canonical_path(path, canon);
  if (rc == TARNU_OK && (rc = stat_entry(s, *canon, st)) != TARNU_OK) free(*canon);
  return rc;
}

int dir_stat(void *ctx, const char *path, tarnu_item *out) {
  dir_state *s = state_of(ctx);
  char *canon;
  struct stat st;
  if (!out) return TARNU_INVALID_ARG;
  if (const int rc = look_up(s, path, &canon, &st)) return rc;
  free(s->stat_path);
  s->stat_path = canon;
  out->path = canon;
  out->name = strrchr(canon, '/') + 1; // "" for the root
  describe(out, st);
  return TARNU_OK;
}

// "file://" and the percent-encoded absolute path of a file.
int dir_locator(void *ctx, const char *path, char *out, uint64_t out_len) {
  const dir_state *s = state_of(ctx);
  char *canon;
  struct stat st;
  if (!out) return TARNU_INVALID_ARG;
  int rc = look_up(s, path, &canon, &st);
  if (rc != TARNU_OK) return rc;
  if (S_ISDIR(st.st_mode)) {
    rc = TARNU_INVALID_ARG;
  } else {
    static const char scheme[] = "file://";
    const char *root = strcmp(s->root_abs, "/") == 0 ? "" : s->root_abs;
    const size_t len = sizeof scheme - 1 + percent_encode(root, nullptr) + percent_encode(canon, nullptr);
    if (len >= out_len) {
      rc = TARNU_INVALID_ARG; // nothing is written into a buffer too small
    } else {
      memcpy(out, scheme, sizeof scheme - 1);
      size_t w = sizeof scheme - 1;
      w += percent_encode(root, out + w);
      w += percent_encode(canon, out + w);
      out[w] = '\0';
    }
  }
  free(canon);
  return rc;
}

} // namespace

int dir_backend_make(const char *root, tarnu_backend *out) {
  dir_state *s = static_cast<dir_state *>(calloc(1, sizeof *s));
  char *root_copy = strdup(root);
  if (!s || !root_copy) {
    free(s);
    free(root_copy);
    return TARNU_OOM;
  }
  s->root = root_copy;
  s->root_fd = -1;
  s->cache.fd = -1;
  *out = tarnu_backend{};
  out->struct_size = sizeof *out;
  out->id = "dir";
  out->caps = CAP_STAT;
  out->ctx = s;
  out->open = dir_open;
  out->list = dir_list;
  out->stat = dir_stat;
  out->locator = dir_locator;
  out->close = dir_close;
  return TARNU_OK;
}

void dir_backend_free(tarnu_backend *backend) {
  dir_state *s = state_of(backend->ctx);
  if (!s) return;
  dir_close(s);
  free(s->root);
  free(s);
  backend->ctx = nullptr;
}
