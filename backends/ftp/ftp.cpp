// SPDX-License-Identifier: MIT
// The "ftp" backend: FTP and FTPS through libcurl. A folder is read with
// one MLSD where the server offers MLST in its FEAT answer, else with one
// LIST parsed in the Unix and DOS forms (listing.h); one item is asked
// with MLST, or found in its parent's listing. One curl handle is kept
// from open to close, so one control connection serves every call.
#include "tarnu_backend_ftp.h"

#include <curl/curl.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "alloc_watch.h"
#include "config.h"
#include "fail.h"
#include "listing.h"
#include "locator.h"
#include "lookup.h"
#include "paths.h"
#include "session.h"
#include "snapshot.h"

namespace {

using namespace ftp;

// The single state behind k_backend: ctx is a pointer to it, so one open exists at a time, and
// ftp_open releases the earlier one before it starts.
ftp_state s_state = {};

ftp_state *state_of(void *ctx) { return static_cast<ftp_state *>(ctx); }

// A name FTP cannot carry in a command (a line end would end it).
bool sendable(const bk_segments &raw) {
  // The segments lie back to back in bytes with no separator, and lens alone tells where each
  // ends. For "sub" and "f.txt" the bytes are "subf.txt" with lengths 3 and 5, and b steps from
  // offset 0 to 3. No segments at all (the root) counts as sendable.
  const char *b = raw.bytes;
  for (size_t i = 0; i < raw.n; b += raw.lens[i++])
    if (memchr(b, '\r', raw.lens[i]) || memchr(b, '\n', raw.lens[i])) return false;
  return true;
}

// ---------------------------------------------------------------------------
// Reading a folder's listing

typedef int (*entry_fn)(void *ud, const ftpl::entry &e);

// What one listing carries through the transfer: on_data feeds the bytes to split, split hands
// whole lines to on_line, and on_line parses them and passes entries to on_entry. The first
// failure is kept in rc, where list_folder finds it once the transfer is over.
struct lines_ctx {
  const ftp_state *s;
  bool mlsd;
  int64_t now_s;
  entry_fn on_entry;
  void *ud;
  uint64_t bad;  // lines not shown
  int rc;        // the entry callback's failure
  ftpl::splitter split;
};

// Handles one whole line. A line that is skipped or bad returns 0 so that the listing goes on; a
// non-zero return stops the splitter, and the same code is left in c->rc.
int on_line(void *ud, const char *line, size_t n) {
  lines_ctx *c = static_cast<lines_ctx *>(ud);
  ftpl::entry e;
  // Only the LIST form needs the clock: a Unix line with a time such as 12:34 names no year, so
  // parse_list works it out from now_s.
  const ftpl::kind k = c->mlsd ? ftpl::parse_mlsx(line, n, &e) : ftpl::parse_list(line, n, c->now_s, &e);
  if (k == ftpl::BAD) ++c->bad;
  if (k != ftpl::ENTRY) return 0;
  // No charset was configured, so the name goes on as the server's bytes. It points into the line
  // itself and holds only until this call returns.
  if (!c->s->from_server) return (c->rc = c->on_entry(c->ud, e));
  // The name in UTF-8; one that does not convert stays as its bytes.
  char *conv;
  size_t conv_n;
  // A negative result is lack of memory, a positive one a name that does not convert, and 0 leaves
  // a new buffer in conv that this function must free.
  const int cv = convert(c->s->from_server, e.name, e.name_len, &conv, &conv_n);
  if (cv < 0) return (c->rc = TARNU_OOM);
  if (cv > 0) return (c->rc = c->on_entry(c->ud, e));
  // From here the entry's name lives in conv, which is freed right after the callback; a callback
  // must not keep the pointer.
  e.name = conv;
  e.name_len = conv_n;
  c->rc = c->on_entry(c->ud, e);
  free(conv);
  return c->rc;
}

// Takes a piece of the reply as it arrives. A piece may end in the middle of a line; the splitter
// holds the rest until the next call or until split_end.
int on_data(void *ud, const char *data, size_t n) {
  lines_ctx *c = static_cast<lines_ctx *>(ud);
  const int rc = ftpl::split(&c->split, data, n, on_line, c);
  // The splitter gives -1 when its line buffer cannot grow, a failure that on_line never saw and
  // so has not put in c->rc.
  if (rc < 0) c->rc = TARNU_OOM;
  return rc;
}

// One MLSD or LIST of root + rel; each entry goes to on_entry. A folder
// that cannot be entered (missing, a file, refused) is TARNU_ACCESS with
// *cwd_failed set, for the caller to tell which.
int list_folder(ftp_state *s, const char *word, const char *canon, const bk_segments &rel, entry_fn on_entry,
                void *ud, const volatile int *cancel, bool *cwd_failed, uint64_t *bad) {
  *cwd_failed = false;
  // Checked before a URL is built, so a CR or LF in a name never reaches the control connection;
  // the caller sees an entry that does not exist.
  if (!sendable(rel)) return bk_fail(TARNU_NOT_FOUND, "ftp: %s '%s': no such entry (a name with a line end)", word, canon);
  char *url = build_url(s, rel, true);
  if (!url) return oom(word, canon);
  // MLSD or LIST is settled here for the whole reply, and the clock is read once, so all lines
  // without a year are judged against the same moment.
  lines_ctx c = {s, s->mlst, static_cast<int64_t>(time(nullptr)), on_entry, ud, 0, 0, {}};
  request r = {};
  r.word = word;
  r.canon = canon;
  r.url = url;
  // Without a command of its own, curl sends LIST for a folder URL.
  r.command = s->mlst ? "MLSD" : nullptr;
  r.on_data = on_data;
  r.ud = &c;
  r.cancel = cancel;
  // Two results come back: rc for what perform itself reports, and r.result for curl's code. The
  // steps below look at r.result only while rc is 0.
  int rc = perform(s, &r);
  // A last line without a line end is still in the splitter. It is taken only after a complete
  // transfer; after a broken one it could be half a line and give a cut-off name.
  if (rc == 0 && c.rc == 0 && r.result == CURLE_OK && ftpl::split_end(&c.split, on_line, &c) < 0) c.rc = TARNU_OOM;
  // c.rc is looked at before r.result, so that the callback's own code wins over whatever curl
  // reports for the transfer it stopped.
  if (rc == 0 && c.rc != 0) {
    // The entry callback's own failure (its message given), or memory.
    rc = c.rc == TARNU_OOM ? oom(word, canon) : c.rc;
  } else if (rc == 0 && r.result == CURLE_REMOTE_ACCESS_DENIED) {
    *cwd_failed = true;
    rc = failure(s, &r);
  } else if (rc == 0 && r.result != CURLE_OK) {
    rc = failure(s, &r);
  }
  // Must come before splitter_free, which zeroes too_long with the rest. Two symbolic links and
  // one overlong line give 2 + 1 = 3, since a link's target kind is unknown and the parsers count
  // it as bad.
  if (bad) *bad = c.bad + c.split.too_long;
  ftpl::splitter_free(&c.split);
  free(url);
  return rc;
}

struct snap_ctx {
  bk_snapshot *snap;
};

// Passes one entry on to the snapshot. Both fields are always announced; a size or time the
// listing did not give is -1, as is the size of a folder.
int add_to_snapshot(void *ud, const ftpl::entry &e) {
  snap_ctx *c = static_cast<snap_ctx *>(ud);
  const uint32_t fields = F_SIZE | F_MTIME;
  // TARNU_OOM or, past the folder limit, TARNU_TRANSPORT, each with its message.
  return bk_snapshot_add(c->snap, e.name, e.name_len, e.folder, fields, e.size, e.mtime_ms);
}

// Declared ahead because read_folder asks about a folder it could not enter, while the definition
// further down itself depends on list_folder.
int describe_raw(ftp_state *s, const char *word, const char *canon, const bk_segments &raw, bk_found *out);

// Lists one folder into snap. A refused entry into the folder says little by itself, so a second
// question about the item turns it into a precise error.
int read_folder(void *ctx, const char *canon, bk_snapshot *snap, const volatile int *cancel) {
  ftp_state *s = state_of(ctx);
  bk_segments rel;
  if (int rc = bk_raw_segments(k_id, "list", canon, false, &rel)) return rc;
  snap_ctx c = {snap};
  bool cwd_failed;
  uint64_t bad = 0;
  int rc = list_folder(s, "list", canon, rel, add_to_snapshot, &c, cancel, &cwd_failed, &bad);
  if (rc == 0 && bad > 0) {
    // The listing stands without them; the host learns how many were left out.
    char text[1024];
    // The text is cut to fit the 1024 bytes when the path is very long; the notice does not change
    // the result of the listing.
    snprintf(text, sizeof text, "ftp: list '%s': %llu %s of the server's %s reply could not be read and %s skipped",
             canon, static_cast<unsigned long long>(bad), bad == 1 ? "line" : "lines", s->mlst ? "MLSD" : "LIST",
             bad == 1 ? "was" : "were");
    tarnu_backend_notice(text);
  }
  // The root is left out: describe_raw answers for it without asking the server, so the probe
  // could tell nothing, and the error from list_folder stands.
  if (rc && cwd_failed && rel.n > 0) {
    // The folder could not be entered: missing, a file, or refused.
    bk_found f = {};
    const int probe = describe_raw(s, "list", canon, rel, &f);
    // Only these three results replace the refusal as they are; a message has already been set
    // with them.
    if (probe == TARNU_OOM || probe == TARNU_CANCELLED || probe == TARNU_NOT_FOUND) {
      rc = probe;
    } else if (probe == 0 && !f.is_folder) {
      rc = bk_fail(TARNU_INVALID_ARG, "ftp: list '%s': not a folder", canon);
    } else {
      rc = bk_fail(TARNU_ACCESS, "ftp: list '%s': the server refuses to enter the folder", canon);
    }
  }
  bk_segments_free(&rel);
  return rc;
}

// ---------------------------------------------------------------------------
// One item

struct mlst_ctx {
  // in_answer is true between the "250-" line and the closing "250 " line; seen marks that the
  // fact line was taken, so later lines cannot overwrite e.
  bool in_answer, seen;
  ftpl::kind kind;
  ftpl::entry e;
};

// The MLST answer: "250-..." then one fact line that starts with a space.
int on_mlst_reply(void *ud, const char *line, size_t n) {
  mlst_ctx *c = static_cast<mlst_ctx *>(ud);
  if (n >= 4 && memcmp(line, "250-", 4) == 0) {
    c->in_answer = true;
  } else if (c->in_answer && !c->seen && n > 1 && line[0] == ' ') {
    c->seen = true;
    // The leading space is dropped so that the facts start at the first byte. The last argument
    // allows a line without a name, since the path asked for is already known.
    c->kind = ftpl::parse_mlsx(line + 1, n - 1, &c->e, false);
  } else if (n >= 4 && memcmp(line, "250 ", 4) == 0) {
    c->in_answer = false;
  }
  return 0;
}

// Asks about one item by sending MLST as a quoted command. The URL names only the root folder, and
// the item's path travels in the command, so nothing is transferred.
int describe_mlst(ftp_state *s, const char *word, const char *canon, const bk_segments &raw, bk_found *out) {
  char *path = server_path(s, raw);
  const size_t n = path ? strlen(path) : 0;
  // Room for "MLST " (5 bytes), the path and its NUL: a path of 6 bytes needs 12. The second
  // memcpy takes n + 1 bytes to bring the NUL along.
  char *command = path ? static_cast<char *>(malloc(n + 6)) : nullptr;
  bk_segments none = {};
  char *url = command ? build_url(s, none, true) : nullptr;
  curl_slist *quote = nullptr;
  if (url) {
    memcpy(command, "MLST ", 5);
    memcpy(command + 5, path, n + 1);
    quote = curl_slist_append(nullptr, command);
  }
  int rc;
  // quote is null if any step above ran out of memory, so this one test covers the path, the
  // command, the URL and the list; the frees at the end accept null.
  if (!quote) {
    rc = oom(word, canon);
  } else {
    mlst_ctx c = {};
    request r = {};
    r.word = word;
    r.canon = canon;
    r.url = url;
    r.nobody = true;
    r.quote = quote;
    r.on_reply = on_mlst_reply;
    r.ud = &c;
    rc = perform(s, &r);
    if (rc == 0 && r.result != CURLE_OK) {
      rc = failure(s, &r);
    } else if (rc == 0 && (!c.seen || c.kind == ftpl::BAD)) {
      rc = bk_fail(TARNU_NOT_FOUND, "ftp: %s '%s': %s", word, canon,
                   c.seen ? "neither a file nor a folder" : "no answer to MLST");
    } else if (rc == 0) {
      *out = bk_found{c.e.folder ? 1 : 0, F_SIZE | F_MTIME, c.e.size, c.e.mtime_ms};
    }
  }
  curl_slist_free_all(quote);
  free(url);
  free(command);
  free(path);
  return rc;
}

// The name looked for points into the caller's segments and is not NUL-terminated, hence len.
struct find_ctx {
  const char *name;
  size_t len;
  bool seen;
  bk_found found;
};

// Returns 0 even after a hit, so the listing is read to its end: a non-zero value would be taken
// by list_folder as a failure. With duplicate names the first one counts.
int find_entry(void *ud, const ftpl::entry &e) {
  find_ctx *c = static_cast<find_ctx *>(ud);
  if (!c->seen && e.name_len == c->len && memcmp(e.name, c->name, c->len) == 0) {
    c->seen = true;
    c->found = bk_found{e.folder ? 1 : 0, F_SIZE | F_MTIME, e.size, e.mtime_ms};
  }
  return 0;
}

// The item in its parent's listing.
int describe_by_parent(ftp_state *s, const char *word, const char *canon, const bk_segments &raw, bk_found *out) {
  // A shallow copy that shares bytes and lens with raw and only drops the last segment; it must
  // not be freed. raw must hold at least one segment, which describe_raw makes sure of.
  bk_segments parent = raw;
  parent.n = raw.n - 1;
  size_t at = 0;
  for (size_t i = 0; i + 1 < raw.n; ++i) at += raw.lens[i];
  find_ctx c = {raw.bytes + at, raw.lens[raw.n - 1], false, {}};
  bool cwd_failed;
  int rc = list_folder(s, word, canon, parent, find_entry, &c, nullptr, &cwd_failed, nullptr);
  // If the parent cannot be entered, the item is reported as missing, and this message replaces
  // the one about the parent.
  if (rc && cwd_failed) return bk_fail(TARNU_NOT_FOUND, "ftp: %s '%s': no such entry", word, canon);
  if (rc == 0 && !c.seen) return bk_fail(TARNU_NOT_FOUND, "ftp: %s '%s': no such entry", word, canon);
  if (rc == 0) *out = c.found;
  return rc;
}

// Picks the way to ask about an item: nothing is sent for the root, MLST is used when the server
// offers it and the login folder is known, and the parent's listing otherwise.
int describe_raw(ftp_state *s, const char *word, const char *canon, const bk_segments &raw, bk_found *out) {
  bk_alloc_watch_reset();
  // The root was entered at open, so it is a folder; no fields are announced, and size and time
  // are unknown.
  if (raw.n == 0) {
    *out = bk_found{1, 0, -1, -1};
    return 0;
  }
  if (!sendable(raw)) return bk_fail(TARNU_NOT_FOUND, "ftp: %s '%s': no such entry (a name with a line end)", word, canon);
  if (s->mlst && s->home) return describe_mlst(s, word, canon, raw, out);
  return describe_by_parent(s, word, canon, raw, out);
}

int ftp_describe(void *ctx, const bk_path *p, bk_found *out) {
  return describe_raw(state_of(ctx), p->word, p->canon, p->raw, out);
}

// The file's URL, percent-encoded, without credentials.
int ftp_locate(void *ctx, const bk_path *p, const bk_found *, bk_out *o) {
  char *url = build_url(state_of(ctx), p->raw, false);
  if (!url) return oom("locator", p->canon);
  bk_out_put(o, url, strlen(url));
  free(url);
  return 0;
}

const bk_lookup k_lookup = {k_id, false, ftp_describe, ftp_locate};

// ---------------------------------------------------------------------------
// Open and close

void release(ftp_state *s) {
  // ftp_open also calls release on a state that was never opened, so each step here has to accept
  // zeroed fields. The transfer is ended while the session still exists, and the reset at the end
  // clears open and leaves no stale pointers.
  read_forget(s);
  stream_end(s);
  free(s->rd.spill);
  bk_lister_free(&s->lister);
  bk_texts_free(&s->call);
  session_free(s);
  // The host came from curl_url_get and goes back through curl_free; origin, home and ca_file come
  // from malloc or strdup.
  curl_free(s->host);
  free(s->origin);
  free(s->home);
  free(s->ca_file);
  bk_segments_free(&s->root);
  *s = ftp_state{};
}

void ftp_close(void *ctx) { release(state_of(ctx)); }

// 1 when the URL holds part a or b, 0 when neither, -1 when memory ran out.
int has_parts(CURLU *u, CURLUPart a, CURLUPart b) {
  const CURLUPart parts[2] = {a, b};
  for (CURLUPart what : parts) {
    char *v = nullptr;
    const CURLUcode c = curl_url_get(u, what, &v, 0);
    curl_free(v);
    if (c == CURLUE_OK) return 1;
    // A part that is absent also gives an error code, which is the normal case and moves on to the
    // next part. The allocation watch catches a lack of memory that curl reports under another
    // code.
    if (c == CURLUE_OUT_OF_MEMORY || bk_alloc_watch_failed()) return -1;
  }
  return 0;
}

// The URL's path as raw segments; '.' and '..' refused.
int split_root(ftp_state *s, const char *path) {
  const size_t n = strlen(path);
  s->root.bytes = static_cast<char *>(malloc(n + 1));
  // A segment takes at least one byte and a slash parts it from the next, so n / 2 + 1 slots are
  // enough: "/a/b" has n = 4, which gives 3 slots for 2 segments.
  s->root.lens = static_cast<size_t *>(malloc((n / 2 + 1) * sizeof(size_t)));
  if (!s->root.bytes || !s->root.lens) return bk_fail(TARNU_OOM, "ftp: open: out of memory");
  size_t w = 0, seg_len;
  for (const char *q = path, *seg; (seg = bk_next_segment(&q, &seg_len)), seg_len > 0;) {
    // Decoding comes before the checks, so "%2e%2e" is refused just like "..", and a "%2F" cannot
    // smuggle a slash into a segment.
    const size_t len = bk_percent_decode(seg, seg_len, s->root.bytes + w);
    if ((len == 1 && s->root.bytes[w] == '.') || (len == 2 && memcmp(s->root.bytes + w, "..", 2) == 0))
      return bk_fail(TARNU_BAD_CONFIG, "ftp: open: 'url' must not hold '.' or '..' segments");
    if (len == 0 || memchr(s->root.bytes + w, '/', len) || memchr(s->root.bytes + w, '\0', len) ||
        memchr(s->root.bytes + w, '\r', len) || memchr(s->root.bytes + w, '\n', len))
      return bk_fail(TARNU_BAD_CONFIG, "ftp: open: 'url' holds a segment FTP cannot name");
    // Only now does the segment count; w then moves past it, so the next one is written directly
    // behind with no separator.
    s->root.lens[s->root.n++] = len;
    w += len;
  }
  return 0;
}

// Reads the URL: ftp or ftps, a host, no credentials, query or fragment.
int read_url(ftp_state *s, const char *url) {
  CURLU *u = curl_url();
  if (!u) return bk_fail(TARNU_OOM, "ftp: open: out of memory");
  char *scheme = nullptr, *port = nullptr, *path = nullptr;
  int rc = 0;
  // Each step runs only if the one before succeeded, so uc holds the first error; the strings not
  // reached stay null, which curl_free accepts.
  CURLUcode uc = curl_url_set(u, CURLUPART_URL, url, 0);
  if (uc == CURLUE_OK) uc = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
  if (uc == CURLUE_OK) uc = curl_url_get(u, CURLUPART_HOST, &s->host, 0);
  // CURLU_DEFAULT_PORT makes curl fill in the scheme's port when the URL has none: 21 for ftp, 990
  // for ftps.
  if (uc == CURLUE_OK) uc = curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
  if (uc == CURLUE_OK) uc = curl_url_get(u, CURLUPART_PATH, &path, 0);
  if (uc == CURLUE_OUT_OF_MEMORY || (uc != CURLUE_OK && bk_alloc_watch_failed())) {
    rc = bk_fail(TARNU_OOM, "ftp: open: out of memory");
  } else if (uc != CURLUE_OK) {
    rc = bk_fail(TARNU_BAD_CONFIG, "ftp: open: 'url' is not a URL: %s", curl_url_strerror(uc));
  } else if (strcmp(scheme, "ftp") != 0 && strcmp(scheme, "ftps") != 0) {
    rc = bk_fail(TARNU_BAD_CONFIG, "ftp: open: 'url' must be ftp or ftps");
  } else if ((rc = has_parts(u, CURLUPART_USER, CURLUPART_PASSWORD)) != 0) {
    rc = rc < 0 ? bk_fail(TARNU_OOM, "ftp: open: out of memory")
                : bk_fail(TARNU_BAD_CONFIG, "ftp: open: 'url' must not hold credentials (use 'user' and 'password_file')");
  } else if ((rc = has_parts(u, CURLUPART_QUERY, CURLUPART_FRAGMENT)) != 0) {
    rc = rc < 0 ? bk_fail(TARNU_OOM, "ftp: open: out of memory")
                : bk_fail(TARNU_BAD_CONFIG, "ftp: open: 'url' must not hold a query or fragment");
  } else {
    s->implicit_tls = strcmp(scheme, "ftps") == 0;
    s->port = atol(port);
    // Scheme, "://", host, ":", port and the NUL. For ftp, a host "nas" and port 21 that is 3 + 3
    // + 3 + 1 + 2 + 1 = 13: twelve characters and the NUL.
    const size_t olen = strlen(scheme) + 3 + strlen(s->host) + 1 + strlen(port) + 1;
    if (!(s->origin = static_cast<char *>(malloc(olen)))) {
      rc = bk_fail(TARNU_OOM, "ftp: open: out of memory");
    } else {
      snprintf(s->origin, olen, "%s://%s:%s", scheme, s->host, port);
      rc = split_root(s, path);
    }
  }
  curl_free(scheme);
  curl_free(port);
  curl_free(path);
  curl_url_cleanup(u);
  return rc;
}

// A CA file that cannot be read is the configuration's fault, said at once.
int check_ca_file(ftp_state *s, const char *path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the fstat below
  // then turns it down as not a regular file.
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return bk_fail(TARNU_BAD_CONFIG, "ftp: open: 'ca_file' '%s': %s", path, strerror(errno));
  struct stat st;
  const bool is_file = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  close(fd);
  if (!is_file) return bk_fail(TARNU_BAD_CONFIG, "ftp: open: 'ca_file' '%s': not a file", path);
  // Only the path is kept, as a copy that belongs to s; the descriptor served the check alone.
  if (!(s->ca_file = strdup(path))) return bk_fail(TARNU_OOM, "ftp: open: out of memory");
  return 0;
}

struct feat_ctx {
  bool in_feat, mlst, utf8;
};

// The FEAT answer: "211-..." then one feature a line, each after a space.
int on_feat_reply(void *ud, const char *line, size_t n) {
  feat_ctx *c = static_cast<feat_ctx *>(ud);
  if (n >= 4 && memcmp(line, "211-", 4) == 0) {
    c->in_feat = true;
  } else if (c->in_feat && n >= 4 && memcmp(line, "211 ", 4) == 0) {
    c->in_feat = false;
  } else if (c->in_feat && n > 1 && line[0] == ' ') {
    const char *f = line + 1;
    const size_t k = n - 1;
    // The feature must be the whole word: "MLST type*;size*;" matches through the space after it,
    // while "MLSTX" does not. Case is ignored.
    if (k >= 4 && strncasecmp(f, "MLST", 4) == 0 && (k == 4 || f[4] == ' ')) c->mlst = true;
    if (k >= 4 && strncasecmp(f, "UTF8", 4) == 0 && (k == 4 || f[4] == ' ')) c->utf8 = true;
  }
  return 0;
}

// The first request: login, FEAT, and the root entered (so a wrong URL,
// a refused login or a failed TLS check fails the open).
int greet(ftp_state *s) {
  bk_segments none = {};
  char *url = build_url(s, none, true);
  // The leading asterisk tells curl to go on when the server refuses the command, so a server
  // without FEAT can still be opened; both flags then stay false and LIST is used.
  curl_slist *quote = url ? curl_slist_append(nullptr, "*FEAT") : nullptr;
  int rc = 0;
  if (!quote) {
    rc = bk_fail(TARNU_OOM, "ftp: open: out of memory");
  } else {
    feat_ctx c = {};
    request r = {};
    r.word = "open";
    r.canon = "/";
    r.url = url;
    r.nobody = true;
    r.quote = quote;
    r.on_reply = on_feat_reply;
    r.ud = &c;
    rc = perform(s, &r);
    if (rc == 0 && r.result == CURLE_REMOTE_ACCESS_DENIED)
      rc = bk_fail(TARNU_NOT_FOUND, "ftp: open '/': 'url' names no folder the server enters");
    else if (rc == 0 && r.result != CURLE_OK)
      rc = failure(s, &r);
    char *home = nullptr;
    // The string belongs to the curl handle, so it is copied. Where the server gives no absolute
    // login path, home stays null and describe_raw goes through the parent's listing.
    if (rc == 0 && curl_easy_getinfo(s->easy, CURLINFO_FTP_ENTRY_PATH, &home) == CURLE_OK && home &&
        home[0] == '/' && !(s->home = strdup(home)))
      rc = bk_fail(TARNU_OOM, "ftp: open: out of memory");
    s->mlst = c.mlst;
    s->utf8 = c.utf8;
    // UTF-8 is asked for only when no charset is configured, since a configured one means the
    // names are converted here instead.
    if (rc == 0 && c.utf8 && !s->from_server && !(s->utf8_quote = curl_slist_append(nullptr, "*OPTS UTF8 ON")))
      rc = bk_fail(TARNU_OOM, "ftp: open: out of memory");
  }
  curl_slist_free_all(quote);
  free(url);
  return rc;
}

bool s_curl_ready = false;

int ftp_open(void *ctx, const char *config) {
  static const char *const k_keys[] = {"url",        "user",       "password_file",      "tls",
                                       "ca_file",    "insecure_tls", "allow_plain_auth", "timeout_ms",
                                       "connect_timeout_ms", "charset", BK_FOLDER_LIMIT_KEYS, nullptr};
  ftp_state *s = state_of(ctx);
  // Whatever an earlier open left is dropped first, so a failed reopen leaves the backend closed
  // rather than on the old server.
  release(s);
  bk_alloc_watch_reset();
  if (!s_curl_ready) {
    // Once per process: curl's global state (and its TLS library's) stays.
    const CURLcode g = curl_global_init_mem(CURL_GLOBAL_DEFAULT, bk_watch_malloc, bk_watch_free, bk_watch_realloc,
                                            bk_watch_strdup, bk_watch_calloc);
    if (g != CURLE_OK)
      return bk_fail(g == CURLE_OUT_OF_MEMORY ? TARNU_OOM : TARNU_TRANSPORT, "ftp: open: %s", curl_easy_strerror(g));
    // Set only after success, so a failed start is tried again at the next open.
    s_curl_ready = true;
  }
  bk_config c;
  if (int rc = bk_config_read(&c, k_id, config, k_keys)) return rc;
  s->lister.backend = k_id;
  const char *url, *user, *ca_file, *tls;
  bool insecure, plain;
  uint64_t connect_ms = 0;
  char *password = nullptr;
  // From here each step runs only while rc is 0: the first error keeps its message, and all paths
  // reach the frees of the password and the configuration below.
  int rc = bk_config_string(&c, "url", true, &url);
  if (!rc) rc = bk_config_string(&c, "user", false, &user);
  if (!rc) rc = bk_config_string(&c, "tls", false, &tls);
  if (!rc && tls && strcmp(tls, "explicit") != 0 && strcmp(tls, "none") != 0)
    rc = bk_fail(TARNU_BAD_CONFIG, "ftp: open: 'tls' must be \"explicit\" or \"none\"");
  if (!rc) rc = bk_config_string(&c, "ca_file", false, &ca_file);
  if (!rc && ca_file) rc = check_ca_file(s, ca_file);
  if (!rc) rc = bk_config_bool(&c, "insecure_tls", false, &insecure);
  if (!rc) rc = bk_config_bool(&c, "allow_plain_auth", false, &plain);
  if (!rc) rc = bk_config_uint(&c, "timeout_ms", 30000, 1, 86400000, &s->timeout_ms);
  if (!rc) rc = bk_config_uint(&c, "connect_timeout_ms", 5000, 1, 86400000, &connect_ms);
  if (!rc) rc = bk_config_folder_limit(&c, &s->lister.limit);
  const char *charset = nullptr;
  if (!rc) rc = bk_config_string(&c, "charset", false, &charset);
  if (!rc && charset) {
    const iconv_t from = iconv_open("UTF-8", charset), to = iconv_open(charset, "UTF-8");
    // iconv_open reports failure as -1, not null. Only good handles are stored, so null in either
    // field means that direction failed.
    if (from != reinterpret_cast<iconv_t>(static_cast<intptr_t>(-1))) s->from_server = from;
    if (to != reinterpret_cast<iconv_t>(static_cast<intptr_t>(-1))) s->to_server = to;
    if (!s->from_server || !s->to_server)
      rc = errno == ENOMEM ? bk_fail(TARNU_OOM, "ftp: open: out of memory")
                           : bk_fail(TARNU_BAD_CONFIG, "ftp: open: 'charset' '%s' is not a character set known here", charset);
  }
  if (!rc) rc = bk_config_secret(&c, "password_file", &password);
  if (!rc && password && !user) rc = bk_fail(TARNU_BAD_CONFIG, "ftp: open: 'password_file' needs 'user'");
  if (!rc) rc = read_url(s, url);
  if (!rc && s->implicit_tls && tls && strcmp(tls, "explicit") == 0)
    rc = bk_fail(TARNU_BAD_CONFIG, "ftp: open: 'tls' \"explicit\" is for ftp:// URLs (ftps:// is TLS from the start)");
  s->tls = s->implicit_tls || (tls && strcmp(tls, "explicit") == 0);
  if (!rc && user && !s->tls && !plain)
    rc = bk_fail(TARNU_BAD_CONFIG,
                 "ftp: open: credentials are sent only over TLS (ftps://, or \"tls\": \"explicit\"; set "
                 "'allow_plain_auth' to send them in the clear)");
  if (!rc) rc = session_setup(s, user, password, insecure, connect_ms);
  // session_setup is the last step to take the password and the configuration's strings; greet
  // works from s alone.
  bk_secret_free(password);
  bk_config_free(&c);
  if (!rc) rc = greet(s);
  if (rc) {
    release(s);
  } else {
    // Set last, once the server has answered; ftp_list, ftp_stat and ftp_locator rely on it to
    // tell whether there is a session.
    s->open = true;
  }
  return rc;
}

int ftp_list(void *ctx, const char *path, tarnu_list_request *req) {
  ftp_state *s = state_of(ctx);
  if (!s->open) return bk_fail(TARNU_NOT_OPEN, "ftp: list: not open");
  // Clears the watch, so that a lack of memory noticed in an earlier call is not blamed on this
  // one.
  bk_alloc_watch_reset();
  return bk_list(&s->lister, path, req, read_folder, s);
}

int ftp_stat(void *ctx, const char *path, tarnu_item *out) {
  ftp_state *s = state_of(ctx);
  return bk_stat(&k_lookup, s, s->open, path, out, &s->call);
}

int ftp_locator(void *ctx, const char *path, char *out, uint64_t out_len) {
  return bk_locator(&k_lookup, ctx, state_of(ctx)->open, path, out, out_len);
}

const tarnu_backend k_backend = {
    sizeof(tarnu_backend), k_id, CAP_STAT | CAP_READ, &s_state, ftp_open, ftp_list, ftp_stat, ftp_locator,
    ftp_close,             ftp_read,
};

} // namespace

// Forgets the file kept for reads, so the next find_file asks the server again. The path is set to
// null because that is how find_file knows nothing is kept.
void ftp::read_forget(ftp_state *s) {
  free(s->read_path);
  s->read_path = nullptr;
  bk_segments_free(&s->read_raw);
}

// The file at path for a read, described once and kept while it is read
// on: s->read_path, read_raw and read_size.
int ftp::find_file(ftp_state *s, const char *path, bool *fresh) {
  *fresh = false;
  bk_path p;
  if (int rc = bk_path_make(&k_lookup, "read", path, &p)) return rc;
  int rc = 0;
  // Compared by canonical path: further reads of the same file skip the server and use the stored
  // segments and size.
  if (!s->read_path || strcmp(s->read_path, p.canon) != 0) {
    *fresh = true;
    // Dropped before the new file is described, so a failure leaves nothing kept and the next read
    // asks afresh.
    read_forget(s);
    bk_found f = {0, 0, -1, -1};
    rc = ftp_describe(s, &p, &f);
    const size_t n = strlen(path);
    if (rc == 0 && f.is_folder) rc = bk_fail(TARNU_INVALID_ARG, "ftp: read '%s': a folder", p.canon);
    if (rc == 0 && n > 0 && path[n - 1] == '/') rc = bk_fail(TARNU_NOT_FOUND, "ftp: read '%s': not a folder", path);
    if (rc == 0) {
      // -1 stands for an unknown size.
      s->read_size = (f.fields & F_SIZE) ? f.size : -1;
      // Ownership of the path and segments moves from p to s; both are then cleared in p so that
      // bk_path_free below does not free what s now holds.
      s->read_path = p.canon;
      s->read_raw = p.raw;
      p.canon = nullptr;
      p.raw = bk_segments{};
    }
  }
  bk_path_free(&p);
  return rc;
}

extern "C" const tarnu_backend *tarnu_backend_ftp(void) { return &k_backend; }
