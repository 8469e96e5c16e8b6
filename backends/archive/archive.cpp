// SPDX-License-Identifier: MIT
// The "archive" backend. The open checks the configuration and opens the
// file; the first list, stat or locator reads the archive's table with
// the archive library into a compact tree (tree.h), skipping member data,
// and every later call is served from that tree: a listing is a run of a
// folder's sorted children, so page k costs time in proportion to its own
// length.
#include "tarnu_backend_archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config.h"
#include "fail.h"
#include "locator.h"
#include "lookup.h"
#include "names.h"
#include "paths.h"
#include "snapshot.h"
#include "texts.h"
#include "library.h"
#include "state.h"
#include "tree.h"
#include "zip.h"

namespace {

constexpr const char *k_id = "archive";
using arc::arc_state;
using arc::source;

arc_state s_state = {-1, nullptr, nullptr, 0, {}, false, false, {}, 0, 0, {}, {}, {}};

arc_state *state_of(void *ctx) { return static_cast<arc_state *>(ctx); }

// ---------------------------------------------------------------------------
// Reading the table

// Whether a NUL-terminated text is valid UTF-8.
bool valid_utf8(const char *p) { return bk_utf8_valid(p, strlen(p)); }

// How a member is shown: K_FILE, K_FOLDER, K_LINK (a hard link),
// K_SYMLINK (resolved once the table is read), or K_GONE (left out).
uint8_t kind_of(struct archive_entry *e) {
  if (archive_entry_hardlink(e)) return arc::K_LINK;
  switch (archive_entry_filetype(e)) {
  case AE_IFDIR:
    return arc::K_FOLDER;
  case AE_IFREG:
  case 0:
    return arc::K_FILE;
  case AE_IFLNK:
    return archive_entry_symlink(e) ? arc::K_SYMLINK : arc::K_GONE;
  default:
    return arc::K_GONE; // devices, FIFOs, sockets
  }
}

// What a table read that succeeded could not show: the host is told with
// the call that read the table (a notice), since the listing alone would
// not say that anything is missing.
struct table_losses {
  uint64_t unreadable; // names shown as "%00unreadable name N"
  uint64_t stopped_at; // 0, or the member (from 1) the library stopped at for good
  char stopped_name[256];
  char reason[256];
};

// One pass over the archive's headers into t. With fallback set, a second
// reader goes alongside with zip names read as CP437, and a zip name that
// is not valid UTF-8 is taken from it. *retry is set when the first pass
// met such a name.
int read_pass(arc_state *s, arc::tree *t, bool fallback, bool *retry, const char *word, const char *path,
              const volatile int *cancel, table_losses *lost) {
  *lost = table_losses{};
  const char *option = nullptr;
  char charset_option[64];
  if (s->charset[0]) {
    snprintf(charset_option, sizeof charset_option, "hdrcharset=%s", s->charset);
    option = charset_option;
  }
  source src = {s->fd, s->file_size, 0, static_cast<char *>(malloc(arc::k_block)), cancel, false};
  source alt = {s->fd, s->file_size, 0, fallback ? static_cast<char *>(malloc(arc::k_block)) : nullptr, cancel, false};
  struct archive *a = nullptr, *b = nullptr;
  *t = arc::tree{};
  int rc = 0;
  if (!src.buf || (fallback && !alt.buf)) rc = bk_fail(TARNU_OOM, "archive: %s '%s': out of memory", word, path);
  if (rc == 0) rc = arc::start_reader(s->file, &a, &src, option, word, path);
  // The reader alongside: zip names read as CP437 or, where a character
  // set is configured, names left as their bytes.
  if (rc == 0 && fallback)
    rc = arc::start_reader(s->file, &b, &alt, s->charset[0] ? nullptr : "zip:hdrcharset=CP437", word, path);
  // Entries of our own: the library's reader does not check the one it
  // allocates for itself, and would use it even when that allocation failed.
  struct archive_entry *e = rc == 0 ? archive_entry_new() : nullptr;
  struct archive_entry *eb = rc == 0 && fallback ? archive_entry_new() : nullptr;
  if (rc == 0 && (!e || (fallback && !eb))) rc = bk_fail(TARNU_OOM, "archive: %s '%s': out of memory", word, path);
  if (rc == 0 && arc::tree_init(t) != arc::A_OK) rc = bk_fail(TARNU_OOM, "archive: %s '%s': out of memory", word, path);
  for (uint64_t count = 0; rc == 0; ++count) {
    if ((count & 63) == 0 && arc::stop_asked(cancel)) {
      rc = TARNU_CANCELLED;
      break;
    }
    errno = 0;
    const int r = archive_read_next_header2(a, e);
    if (r == ARCHIVE_EOF) break;
    // A warning is a name that could not be converted: a failure only when
    // memory ran out.
    // A member whose header needs its encrypted data (a 7z's link keeps its
    // target there) ends what the library can read: the members before it
    // are listed, as bsdtar -t lists them.
    if (r == ARCHIVE_FATAL && archive_entry_is_data_encrypted(e) && !src.cancelled && errno != ENOMEM &&
        t->members > 0) {
      const char *stopped = archive_entry_pathname(e);
      const char *why = archive_error_string(a);
      lost->stopped_at = count + 1;
      snprintf(lost->stopped_name, sizeof lost->stopped_name, "%s", stopped ? stopped : "");
      snprintf(lost->reason, sizeof lost->reason, "%s", why && *why ? why : "its data is encrypted");
      break;
    }
    if (r < ARCHIVE_WARN || r == ARCHIVE_RETRY || (r == ARCHIVE_WARN && (errno == ENOMEM || archive_errno(a) == ENOMEM))) {
      rc = arc::read_failure(s->file, a, &src, word, path);
      break;
    }
    const char *name = archive_entry_pathname(e);
    size_t name_len = name ? strlen(name) : 0;
    if (b) {
      errno = 0;
      const int rb = archive_read_next_header2(b, eb);
      if (rb < ARCHIVE_WARN || rb == ARCHIVE_RETRY || rb == ARCHIVE_EOF ||
          (rb == ARCHIVE_WARN && (errno == ENOMEM || archive_errno(b) == ENOMEM))) {
        rc = arc::read_failure(s->file, rb == ARCHIVE_EOF ? a : b, &alt, word, path);
        break;
      }
      const char *other = archive_entry_pathname(eb);
      if ((!name || !valid_utf8(name)) && other && (!name || valid_utf8(other))) {
        name = other;
        name_len = strlen(name);
      }
    } else if (!name || (!s->charset[0] && !valid_utf8(name) &&
                         (archive_format(a) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_ZIP)) {
      *retry = true;
      break;
    }
    // A name the library converts and cannot (a zip that is not plain,
    // flagged UTF-8 but not), with no other reading of it: the member is
    // still shown, under a name that says so and that no member can have
    // (it starts with a NUL, shown as %00).
    char unreadable[48];
    if (!name) {
      unreadable[0] = '\0';
      name_len = 1 + static_cast<size_t>(snprintf(unreadable + 1, sizeof unreadable - 1, "unreadable name %llu",
                                                  static_cast<unsigned long long>(count + 1)));
      name = unreadable;
      ++lost->unreadable;
    }
    const uint8_t kind = kind_of(e);
    if (kind != arc::K_GONE) {
      uint32_t fields = 0;
      int64_t size = -1, mtime = -1;
      if (kind != arc::K_FOLDER && archive_entry_size_is_set(e)) {
        fields |= F_SIZE;
        size = archive_entry_size(e);
      }
      if (archive_entry_mtime_is_set(e)) {
        const int64_t sec = archive_entry_mtime(e);
        const int64_t ns = archive_entry_mtime_nsec(e);
        // Times before 1970 (and absurd ones) are left out.
        if (sec >= 0 && sec < INT64_MAX / 1000 - 1) {
          fields |= F_MTIME;
          mtime = sec * 1000 + (ns > 0 ? ns / 1000000 : 0);
        }
      }
      if (size < 0) fields &= ~F_SIZE;
      const char *target = kind == arc::K_LINK      ? archive_entry_hardlink(e)
                           : kind == arc::K_SYMLINK ? archive_entry_symlink(e)
                                                    : nullptr;
      const char *why = "";
      const arc::result added = arc::tree_add(t, name, name_len, kind, fields, size, mtime, count, target,
                                              target ? strlen(target) : 0, &why);
      if (added == arc::A_OOM) {
        rc = bk_fail(TARNU_OOM, "archive: %s '%s': out of memory", word, path);
      } else if (added == arc::A_LIMIT) {
        rc = bk_fail(TARNU_TRANSPORT, "archive: %s '%s': '%s' is refused: %s", word, path, s->file, why);
      }
    }
    // A member whose data is encrypted may refuse to be skipped while the
    // headers after it still read (a 7z with plain headers): its name is
    // kept, and the next header says whether the table goes on.
    errno = 0;
    if (rc == 0 && archive_read_data_skip(a) < ARCHIVE_WARN && !archive_entry_is_data_encrypted(e))
      rc = arc::read_failure(s->file, a, &src, word, path);
    errno = 0;
    if (rc == 0 && b && archive_read_data_skip(b) < ARCHIVE_WARN) rc = arc::read_failure(s->file, b, &alt, word, path);
  }
  if (rc == 0 && !*retry && arc::tree_finish(t) != arc::A_OK)
    rc = bk_fail(TARNU_OOM, "archive: %s '%s': out of memory", word, path);
  archive_read_free(a);
  archive_read_free(b);
  archive_entry_free(e);
  archive_entry_free(eb);
  free(src.buf);
  free(alt.buf);
  if (rc != 0 || *retry) arc::tree_free(t);
  return rc;
}

// A plain zip is read from its central directory (zip.h).
struct zip_fill {
  arc_state *s;
  arc::tree *t;
  int rc;
  const char *word, *path;
};

bool add_zip_member(void *data, const arc::zip_member &m) {
  zip_fill *f = static_cast<zip_fill *>(data);
  if (m.kind == arc::K_GONE) return true;
  const char *why = "";
  const arc::result added =
      arc::tree_add(f->t, m.name, m.name_len, m.kind, m.fields, m.size, m.mtime_ms, m.record, nullptr, 0, &why);
  if (added == arc::A_OOM) {
    f->rc = bk_fail(TARNU_OOM, "archive: %s '%s': out of memory", f->word, f->path);
  } else if (added == arc::A_LIMIT) {
    f->rc = bk_fail(TARNU_TRANSPORT, "archive: %s '%s': '%s' is refused: %s", f->word, f->path, f->s->file, why);
  }
  return f->rc == 0;
}

// *is_zip is false when the file is no plain zip (the archive library
// then reads it).
int zip_pass(arc_state *s, arc::tree *t, bool *is_zip, const char *word, const char *path,
             const volatile int *cancel) {
  *is_zip = false;
  if (arc::tree_init(t) != arc::A_OK) return bk_fail(TARNU_OOM, "archive: %s '%s': out of memory", word, path);
  zip_fill fill = {s, t, 0, word, path};
  const char *why = "";
  const arc::zip_result r = arc::zip_table(s->fd, static_cast<uint64_t>(s->file_size), s->charset, cancel,
                                           add_zip_member, &fill, &why);
  int rc = fill.rc;
  if (rc == 0) {
    switch (r) {
    case arc::Z_OK:
      if (arc::tree_finish(t) != arc::A_OK) rc = bk_fail(TARNU_OOM, "archive: %s '%s': out of memory", word, path);
      break;
    case arc::Z_NOT_ZIP:
      break;
    case arc::Z_OOM:
      rc = bk_fail(TARNU_OOM, "archive: %s '%s': out of memory reading '%s'", word, path, s->file);
      break;
    case arc::Z_CANCELLED:
      rc = TARNU_CANCELLED;
      break;
    case arc::Z_BAD:
    case arc::Z_IO:
      rc = bk_fail(TARNU_TRANSPORT, "archive: %s '%s': reading '%s': %s", word, path, s->file, why);
      break;
    }
  }
  *is_zip = r != arc::Z_NOT_ZIP;
  if (rc != 0 || !*is_zip) arc::tree_free(t);
  return rc;
}

// Leaves the notice of what the table read could not show, if anything.
void tell_losses(const arc_state *s, const arc::tree &t, const table_losses &lost, const char *word,
                 const char *path) {
  if (!lost.unreadable && !lost.stopped_at && !t.skipped_links) return;
  char stopped[640] = "", names[160] = "", links[512] = "";
  if (t.skipped_links == 1) {
    snprintf(links, sizeof links, "%s link '%s' not shown: %s", lost.stopped_at || lost.unreadable ? ";" : ":",
             t.skipped_path, t.skipped_why);
  } else if (t.skipped_links > 1) {
    snprintf(links, sizeof links, "%s %llu links not shown; the first, '%s': %s",
             lost.stopped_at || lost.unreadable ? ";" : ":", static_cast<unsigned long long>(t.skipped_links),
             t.skipped_path, t.skipped_why);
  }
  if (lost.stopped_at)
    snprintf(stopped, sizeof stopped,
             ": the table could not be read past member %llu ('%s'): %s; only the members before it are shown",
             static_cast<unsigned long long>(lost.stopped_at), lost.stopped_name, lost.reason);
  if (lost.unreadable)
    snprintf(names, sizeof names,
             "%s %llu member %s could not be read; %s shown as '%%00unreadable name N', N the member's place",
             lost.stopped_at ? ";" : ":", static_cast<unsigned long long>(lost.unreadable),
             lost.unreadable == 1 ? "name" : "names", lost.unreadable == 1 ? "it is" : "they are");
  // The library cuts a text too long for its slot (a long file name).
  char text[6144];
  snprintf(text, sizeof text, "archive: %s '%s': '%s'%s%s%s", word, path, s->file, stopped, names, links);
  tarnu_backend_notice(text);
}

// Reads the table once per open; a failed read is tried again by the next
// call. Names are converted to UTF-8 under a UTF-8 character type for this
// thread only, whatever the host's locale.
// The UTF-8 locale is made once per process (the C library keeps what it
// loads for it anyway) and freed when the plugin is unloaded.
locale_t s_utf8 = static_cast<locale_t>(nullptr);
bool s_no_utf8 = false;

__attribute__((destructor)) void free_utf8() {
  if (s_utf8) freelocale(s_utf8);
  s_utf8 = static_cast<locale_t>(nullptr);
}

int ensure_loaded(arc_state *s, const char *word, const char *path, const volatile int *cancel) {
  if (s->loaded) return 0;
  {
    arc::tree t;
    bool is_zip;
    if (int rc = zip_pass(s, &t, &is_zip, word, path, cancel)) return rc;
    if (is_zip) {
      s->tree = t;
      s->loaded = true;
      s->from_directory = true;
      s->generation = ++s->last_generation;
      return 0;
    }
  }
  locale_t &utf8 = s_utf8;
  bool &no_utf8 = s_no_utf8;
  if (!utf8 && !no_utf8) {
    errno = 0;
    utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (!utf8 && errno == ENOMEM) return bk_fail(TARNU_OOM, "archive: %s '%s': out of memory", word, path);
    no_utf8 = !utf8; // no such locale here: names are read in the host's
  }
  locale_t before = utf8 ? uselocale(utf8) : static_cast<locale_t>(nullptr);
  arc::tree t;
  bool retry = false;
  table_losses lost;
  int rc = read_pass(s, &t, false, &retry, word, path, cancel, &lost);
  if (rc == 0 && retry) {
    bool again = false;
    rc = read_pass(s, &t, true, &again, word, path, cancel, &lost);
  }
  if (utf8) uselocale(before);
  if (rc != 0) return rc;
  tell_losses(s, t, lost, word, path);
  s->tree = t;
  s->loaded = true;
  s->from_directory = false;
  s->generation = ++s->last_generation;
  return 0;
}

// ---------------------------------------------------------------------------
// Operations

void arc_close(void *ctx) {
  arc_state *s = state_of(ctx);
  arc::member_cursor_free(&s->member);
  if (s->loaded) arc::tree_free(&s->tree);
  s->loaded = false;
  bk_texts_free(&s->call);
  free(s->file);
  free(s->abs);
  s->file = s->abs = nullptr;
  if (s->fd >= 0) close(s->fd);
  s->fd = -1;
  s->charset[0] = '\0';
}

// A character set name for the archive library's option: letters, digits
// and "-_.", so that it cannot reach another option.
bool plain_charset(const char *c) {
  const size_t n = strlen(c);
  if (n == 0 || n >= sizeof s_state.charset) return false;
  for (size_t i = 0; i < n; ++i) {
    const char ch = c[i];
    if (!((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
          ch == '_' || ch == '.'))
      return false;
  }
  return true;
}

// Whether the archive library takes the character set (it converts names
// from it with iconv).
int check_charset(const char *charset) {
  char option[64];
  snprintf(option, sizeof option, "hdrcharset=%s", charset);
  struct archive *a;
  const bool ok = arc::make_reader(&a, option);
  int rc = 0;
  if (!ok) {
    if (!a || archive_errno(a) == ENOMEM) {
      rc = bk_fail(TARNU_OOM, "archive: open: out of memory");
    } else {
      const char *why = archive_error_string(a);
      rc = bk_fail(TARNU_BAD_CONFIG, "archive: open: configuration key 'charset': '%s' is refused: %s", charset,
                   why && *why ? why : "unknown character set");
    }
  }
  archive_read_free(a);
  return rc;
}

int open_file(arc_state *s, const char *file) {
  // Without waiting: a FIFO given as the file would block the open until
  // a writer came (it is then refused as no regular file).
  const int fd = open(file, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    const int e = errno;
    if (e == ENOENT || e == ENOTDIR) return bk_fail(TARNU_NOT_FOUND, "archive: open: file '%s': no such file", file);
    return bk_fail(bk_status_of_errno(e), "archive: open: file '%s': %s", file, strerror(e));
  }
  struct stat st;
  int rc = 0;
  if (fstat(fd, &st) != 0) {
    rc = bk_fail(bk_status_of_errno(errno), "archive: open: file '%s': %s", file, strerror(errno));
  } else if (S_ISDIR(st.st_mode)) {
    rc = bk_fail(TARNU_INVALID_ARG, "archive: open: file '%s' is a folder, not an archive", file);
  } else if (!S_ISREG(st.st_mode)) {
    rc = bk_fail(TARNU_INVALID_ARG, "archive: open: file '%s' is not a regular file", file);
  }
  // The absolute path for locators: the resolved one, or, for a file
  // that has none any more (removed since, or a descriptor's /proc path),
  // the path as given under the working folder.
  char resolved[PATH_MAX];
  errno = 0;
  bool absolute = rc == 0 && realpath(file, resolved) != nullptr;
  int e = errno;
  if (rc == 0 && !absolute && e != ENOMEM) {
    if (file[0] == '/') {
      absolute = snprintf(resolved, sizeof resolved, "%s", file) < static_cast<int>(sizeof resolved);
    } else if (getcwd(resolved, sizeof resolved)) {
      const size_t n = strlen(resolved);
      absolute = snprintf(resolved + n, sizeof resolved - n, "/%s", file) < static_cast<int>(sizeof resolved - n);
    }
    e = absolute ? 0 : ENAMETOOLONG;
  }
  char *abs = absolute ? strdup(resolved) : nullptr;
  char *copy = abs ? strdup(file) : nullptr;
  if (rc == 0 && !absolute) {
    rc = e == ENOMEM ? bk_fail(TARNU_OOM, "archive: open: out of memory")
                     : bk_fail(TARNU_INVALID_ARG, "archive: open: file '%s': %s", file, strerror(e));
  } else if (rc == 0 && (!abs || !copy)) {
    rc = bk_fail(TARNU_OOM, "archive: open: out of memory");
  }
  if (rc != 0) {
    free(abs);
    free(copy);
    close(fd);
    return rc;
  }
  s->fd = fd;
  s->abs = abs;
  s->file = copy;
  s->file_size = static_cast<int64_t>(st.st_size);
  return 0;
}

int arc_open(void *ctx, const char *config) {
  static const char *const k_keys[] = {"file", "charset", nullptr};
  arc_state *s = state_of(ctx);
  arc_close(ctx);
  bk_config c;
  if (int rc = bk_config_read(&c, k_id, config, k_keys)) return rc;
  const char *file, *charset = nullptr;
  int rc = bk_config_string(&c, "file", true, &file);
  if (rc == 0) rc = bk_config_string(&c, "charset", false, &charset);
  if (rc == 0 && charset) {
    if (!plain_charset(charset)) {
      rc = bk_fail(TARNU_BAD_CONFIG, "archive: open: configuration key 'charset' must be a character set name");
    } else if ((rc = check_charset(charset)) == 0) {
      snprintf(s->charset, sizeof s->charset, "%s", charset);
    }
  }
  if (rc == 0 && file[0] == '\0') rc = bk_fail(TARNU_BAD_CONFIG, "archive: open: configuration key 'file' is empty");
  if (rc == 0) rc = open_file(s, file);
  bk_config_free(&c);
  if (rc != 0) arc_close(ctx);
  return rc;
}

// The folder node a list asks for, the table read first. *canon is the
// canonical path (free it).
int look_up(arc_state *s, const char *word, const char *path, const volatile int *cancel, char **canon,
            uint32_t *id) {
  if (s->fd < 0) return bk_fail(TARNU_NOT_OPEN, "archive: %s: not open", word);
  if (!path) return bk_fail(TARNU_INVALID_ARG, "archive: %s: no path", word);
  if (int rc = bk_canonical(k_id, word, path, canon)) return rc;
  int rc = ensure_loaded(s, word, *canon, cancel);
  if (rc == 0) {
    *id = arc::tree_find(&s->tree, *canon);
    if (*id == arc::k_none) rc = bk_fail(TARNU_NOT_FOUND, "archive: %s '%s': no such member", word, *canon);
  }
  if (rc != 0) free(*canon);
  return rc;
}


// A cursor is "<generation>:<folder node>:<position>".
bool parse_cursor(const char *text, uint64_t *generation, uint64_t *folder, uint64_t *pos) {
  return bk_parse_u64(&text, generation) && *text++ == ':' && bk_parse_u64(&text, folder) && *text++ == ':' &&
         bk_parse_u64(&text, pos) && *text == '\0';
}

int arc_list(void *ctx, const char *path, tarnu_list_request *req) {
  arc_state *s = state_of(ctx);
  if (!req || !req->items || req->cap == 0) return bk_fail(TARNU_INVALID_ARG, "archive: list: no room");
  if (bk_cancelled(req->cancel)) return TARNU_CANCELLED;
  bk_texts_reset(&s->call);
  char *canon;
  uint32_t id = arc::k_none;
  if (int rc = look_up(s, "list", path, req->cancel, &canon, &id)) return rc;
  const arc::tree &t = s->tree;
  const arc::node &folder = t.nodes[id];
  int rc = 0;
  uint64_t pos = 0;
  if (folder.kind != arc::K_FOLDER) {
    rc = bk_fail(TARNU_INVALID_ARG, "archive: list '%s': not a folder", canon);
  } else if (req->cursor && req->cursor[0]) {
    uint64_t generation, at;
    if (!parse_cursor(req->cursor, &generation, &at, &pos) || generation != s->generation || at != id ||
        pos > folder.count)
      rc = bk_fail(TARNU_INVALID_ARG, "archive: list '%s': not a cursor of this listing", canon);
  }
  if (rc == 0) {
    const size_t prefix = strcmp(canon, "/") == 0 ? 0 : strlen(canon);
    const uint64_t left = folder.count - pos;
    const uint64_t n = left < req->cap ? left : req->cap;
    for (uint64_t i = 0; i < n && rc == 0; ++i) {
      const uint32_t child = t.children[folder.first + pos + i];
      const arc::node &c = t.nodes[child];
      char *p = bk_texts_room(&s->call, prefix + 1 + c.name_len);
      if (!p) {
        rc = bk_fail(TARNU_OOM, "archive: list '%s': out of memory", canon);
        break;
      }
      memcpy(p, canon, prefix);
      p[prefix] = '/';
      memcpy(p + prefix + 1, arc::tree_name(&t, child), c.name_len);
      tarnu_item &it = req->items[i];
      it.name = p + prefix + 1;
      it.path = p;
      it.is_folder = c.kind == arc::K_FOLDER ? 1 : 0;
      if (c.bits & F_SIZE) {
        it.fields |= F_SIZE;
        it.size = c.size;
      }
      if (c.bits & F_MTIME) {
        it.fields |= F_MTIME;
        it.mtime_ms = c.mtime_ms;
      }
    }
    if (rc == 0) {
      req->count = n;
      req->more = pos + n < folder.count;
      if (req->more) {
        snprintf(s->cursor, sizeof s->cursor, "%llu:%u:%llu", static_cast<unsigned long long>(s->generation), id,
                 static_cast<unsigned long long>(pos + n));
        req->next_cursor = s->cursor;
      }
    }
  }
  free(canon);
  return rc;
}

// What a stat or locator finds at p: its node, the table read first.
int arc_describe(void *ctx, const bk_path *p, bk_found *out) {
  arc_state *s = state_of(ctx);
  if (int rc = ensure_loaded(s, p->word, p->canon, nullptr)) return rc;
  const uint32_t id = arc::tree_find(&s->tree, p->canon);
  if (id == arc::k_none) return bk_fail(TARNU_NOT_FOUND, "archive: %s '%s': no such member", p->word, p->canon);
  const arc::node &nd = s->tree.nodes[id];
  out->is_folder = nd.kind == arc::K_FOLDER ? 1 : 0;
  out->fields = nd.bits & (F_SIZE | F_MTIME);
  out->size = nd.size;
  out->mtime_ms = nd.mtime_ms;
  return 0;
}

// "jar:file://" + the archive's absolute path + "!/" + the member's path,
// both percent-encoded ("/" kept); the member path is its decoded name
// (a zip name's NUL too).
int arc_locate(void *ctx, const bk_path *p, const bk_found *, bk_out *o) {
  const arc_state *s = state_of(ctx);
  bk_out_put(o, "jar:file://", 11);
  bk_out_encode(o, s->abs, strlen(s->abs), "/");
  bk_out_put(o, "!", 1);
  for (size_t i = 0, at = 0; i < p->raw.n; at += p->raw.lens[i++]) {
    bk_out_put(o, "/", 1);
    bk_out_encode(o, p->raw.bytes + at, p->raw.lens[i], "");
  }
  return 0;
}

const bk_lookup k_lookup = {k_id, false, arc_describe, arc_locate, true};

int arc_stat(void *ctx, const char *path, tarnu_item *out) {
  arc_state *s = state_of(ctx);
  return bk_stat(&k_lookup, s, s->fd >= 0, path, out, &s->call);
}

int arc_locator(void *ctx, const char *path, char *out, uint64_t out_len) {
  return bk_locator(&k_lookup, ctx, state_of(ctx)->fd >= 0, path, out, out_len);
}

// A file's data from the offset on: the path found as a stat finds it.
int arc_read(void *ctx, tarnu_read_request *req) {
  arc_state *s = state_of(ctx);
  if (s->fd < 0) return bk_fail(TARNU_NOT_OPEN, "archive: read: not open");
  if (!req) return bk_fail(TARNU_INVALID_ARG, "archive: read: no request");
  if (bk_cancelled(req->cancel)) return TARNU_CANCELLED;
  bk_path p;
  if (int rc = bk_path_make(&k_lookup, "read", req->path, &p)) return rc;
  int rc = ensure_loaded(s, "read", p.canon, req->cancel);
  const uint32_t id = rc == 0 ? arc::tree_find(&s->tree, p.canon) : arc::k_none;
  const size_t n = strlen(req->path);
  if (rc != 0) {
  } else if (id == arc::k_none) {
    rc = bk_fail(TARNU_NOT_FOUND, "archive: read '%s': no such member", p.canon);
  } else if (s->tree.nodes[id].kind == arc::K_FOLDER) {
    rc = bk_fail(TARNU_INVALID_ARG, "archive: read '%s': a folder, not a file", p.canon);
  } else if (n > 0 && req->path[n - 1] == '/') {
    rc = bk_fail(TARNU_NOT_FOUND, "archive: read '%s': not a folder", req->path);
  } else {
    rc = arc::read_member(s, id, p.canon, req);
  }
  bk_path_free(&p);
  return rc;
}

const tarnu_backend k_backend = {
    sizeof(tarnu_backend), k_id,     CAP_STAT | CAP_READ, &s_state, arc_open, arc_list, arc_stat, arc_locator,
    arc_close,             arc_read,
};

} // namespace

extern "C" const tarnu_backend *tarnu_backend_archive(void) { return &k_backend; }
