// SPDX-License-Identifier: MIT
// The "webdav" backend. Every read is one PROPFIND (Depth 1 for a folder,
// Depth 0 for one item) through one curl handle that is kept open, so the
// connection is reused across pages and calls; the answer is parsed as it
// arrives (multistatus.h) and its hrefs are placed under the folder asked
// for, by decoded path segments. Request URLs are built from the raw
// segments (each shown name read back through the name scheme, then
// percent-encoded), so every shown path leads back to its resource.
#include "tarnu_backend_webdav.h"

#include <curl/curl.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "alloc_watch.h"
#include "config.h"
#include "fail.h"
#include "locator.h"
#include "lookup.h"
#include "multistatus.h"
#include "names.h"
#include "paths.h"
#include "session.h"
#include "snapshot.h"
#include "texts.h"

namespace {

using namespace dav;

dav_state s_state = {};

dav_state *state_of(void *ctx) { return static_cast<dav_state *>(ctx); }

// ---------------------------------------------------------------------------
// Listing

struct list_ctx {
  dav_state *s;
  const ms_base *base;
  bk_snapshot *snap;
  bool self_seen, self_collection;
};

int on_list_response(void *ud, const ms_response *r) {
  list_ctx *c = static_cast<list_ctx *>(ud);
  const char *name;
  size_t len;
  switch (place(c->s, c->base, r, &name, &len)) {
    case MS_SELF:
      if (!c->self_seen) c->self_collection = r->is_collection;
      c->self_seen = true;
      return 0;
    case MS_CHILD: {
      uint32_t fields = (r->has_mtime ? F_MTIME : 0u) | (r->has_size && !r->is_collection ? F_SIZE : 0u);
      // TARNU_OOM or, past the folder limit, TARNU_TRANSPORT, each with its message.
      return bk_snapshot_add(c->snap, name, len, r->is_collection, fields, r->size, r->mtime_ms);
    }
    default:
      return 0; // another origin, outside the folder, or deeper down
  }
}

struct item_ctx {
  dav_state *s;
  const ms_base *base;
  bool seen;
  ms_response r = {};
};

int on_item_response(void *ud, const ms_response *r) {
  item_ctx *c = static_cast<item_ctx *>(ud);
  const char *name;
  size_t len;
  if (!c->seen && place(c->s, c->base, r, &name, &len) == MS_SELF) {
    c->seen = true;
    c->r = *r;
    c->r.href = nullptr;
  }
  return 0;
}

int read_folder(void *ctx, const char *canon, bk_snapshot *snap, const volatile int *cancel) {
  dav_state *s = state_of(ctx);
  segments rel;
  if (int rc = bk_raw_segments(k_id, "list", canon, true, &rel)) return rc;
  base_holder h;
  char *url = nullptr;
  int rc = make_base(s, rel, &h);
  if (rc == 0 && !(url = build_url(s, rel, true))) rc = TARNU_OOM;
  if (rc) {
    rc = oom("list", canon);
  } else {
    list_ctx c = {s, &h.base, snap, false, false};
    rc = propfind(s, "list", canon, url, true, on_list_response, &c, cancel);
    if (rc == 0 && c.self_seen && !c.self_collection)
      rc = bk_fail(TARNU_INVALID_ARG, "webdav: list '%s': not a folder", canon);
    // A file's URL with a trailing slash is refused or missing on most
    // servers: ask for the item itself before saying so.
    const long status = s->failed_status;
    if ((rc == TARNU_NOT_FOUND || rc == TARNU_ACCESS) && status != 401 && rel.n > 0) {
      char *item_url = build_url(s, rel, false);
      item_ctx ic = {s, &h.base, false, {}};
      const int probe = item_url ? propfind(s, "list", canon, item_url, false, on_item_response, &ic, cancel) : TARNU_OOM;
      if (probe == TARNU_OOM || probe == TARNU_CANCELLED)
        rc = probe == TARNU_OOM ? oom("list", canon) : probe;
      else if (probe == 0 && ic.seen && !ic.r.is_collection)
        rc = bk_fail(TARNU_INVALID_ARG, "webdav: list '%s': not a folder", canon);
      else
        rc = status_failure(status, "list", canon);
    }
  }
  base_free(&h);
  bk_segments_free(&rel);
  return rc;
}

// ---------------------------------------------------------------------------
// One item

// What a stat, a locator or the open finds at p: one PROPFIND Depth 0.
int dav_describe(void *ctx, const bk_path *p, bk_found *out) {
  dav_state *s = state_of(ctx);
  bk_alloc_watch_reset();
  base_holder h;
  char *url = nullptr;
  int rc = make_base(s, p->raw, &h);
  // The root is asked for as the configured URL spells it, so that a
  // file's URL answers as a file rather than as a refused folder.
  if (rc == 0 && !(url = build_url(s, p->raw, p->raw.n == 0 && s->root_slash))) rc = TARNU_OOM;
  if (rc) {
    rc = oom(p->word, p->canon);
  } else {
    item_ctx c = {s, &h.base, false, {}};
    rc = propfind(s, p->word, p->canon, url, false, on_item_response, &c, nullptr);
    if (rc == 0 && !c.seen)
      rc = s->moved_path ? bk_fail(TARNU_NOT_FOUND, "webdav: %s '%s': redirected to '%s', which answers for no "
                                                    "such entry", p->word, p->canon, s->moved_path)
                         : bk_fail(TARNU_NOT_FOUND, "webdav: %s '%s': no such entry", p->word, p->canon);
    out->is_folder = c.r.is_collection ? 1 : 0;
    out->fields = (c.r.has_size ? F_SIZE : 0u) | (c.r.has_mtime ? F_MTIME : 0u);
    out->size = c.r.size;
    out->mtime_ms = c.r.mtime_ms;
  }
  base_free(&h);
  return rc;
}

// The file's absolute URL, percent-encoded, without credentials.
int dav_locate(void *ctx, const bk_path *p, const bk_found *, bk_out *o) {
  char *url = build_url(state_of(ctx), p->raw, false);
  if (!url) return oom("locator", p->canon);
  bk_out_put(o, url, strlen(url));
  free(url);
  return 0;
}

// Names may hold "/": a request sends it as %2F.
const bk_lookup k_lookup = {k_id, true, dav_describe, dav_locate};

// ---------------------------------------------------------------------------
// Operations

void release(dav_state *s) {
  read_forget(s);
  free(s->rd.spill);
  s->rd = read_stream{};
  bk_lister_free(&s->lister);
  bk_texts_free(&s->call);
  if (s->multi) curl_multi_cleanup(s->multi);
  if (s->easy) curl_easy_cleanup(s->easy);
  curl_slist_free_all(s->depth0);
  curl_slist_free_all(s->depth1);
  curl_free(s->scheme);
  curl_free(s->host);
  free(s->origin);
  free(s->ca_file);
  bk_segments_free(&s->root);
  moved_free(s);
  s->ca_file = nullptr;
  s->multi = nullptr;
  s->easy = nullptr;
  s->depth0 = s->depth1 = nullptr;
  s->scheme = s->host = nullptr;
  s->origin = nullptr;
  s->open = false;
}

void dav_close(void *ctx) { release(state_of(ctx)); }

curl_slist *headers(const char *depth) {
  curl_slist *h = curl_slist_append(nullptr, depth);
  const char *more[] = {"Content-Type: application/xml; charset=utf-8", "Expect:"};
  for (const char *line : more) {
    if (!h) return nullptr;
    curl_slist *next = curl_slist_append(h, line);
    if (!next) {
      curl_slist_free_all(h);
      return nullptr;
    }
    h = next;
  }
  return h;
}

// 1 when the URL holds part a or b, 0 when neither, -1 when memory ran
// out while asking.
int has_parts(CURLU *u, CURLUPart a, CURLUPart b) {
  const CURLUPart parts[2] = {a, b};
  for (CURLUPart what : parts) {
    char *v = nullptr;
    const CURLUcode c = curl_url_get(u, what, &v, 0);
    curl_free(v);
    if (c == CURLUE_OK) return 1;
    if (c == CURLUE_OUT_OF_MEMORY || bk_alloc_watch_failed()) return -1;
  }
  return 0;
}

// Reads the root URL: http or https, a host, no credentials, query or
// fragment; its path as raw segments.
int read_url(dav_state *s, const char *url) {
  CURLU *u = curl_url();
  if (!u) return bk_fail(TARNU_OOM, "webdav: open: out of memory");
  char *port = nullptr, *path = nullptr;
  int rc = 0;
  CURLUcode uc = curl_url_set(u, CURLUPART_URL, url, CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE);
  if (uc == CURLUE_OK) uc = curl_url_get(u, CURLUPART_SCHEME, &s->scheme, 0);
  if (uc == CURLUE_OK) uc = curl_url_get(u, CURLUPART_HOST, &s->host, 0);
  if (uc == CURLUE_OK) uc = curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
  if (uc == CURLUE_OK) uc = curl_url_get(u, CURLUPART_PATH, &path, 0);
  if (uc == CURLUE_OUT_OF_MEMORY || (uc != CURLUE_OK && bk_alloc_watch_failed())) {
    rc = bk_fail(TARNU_OOM, "webdav: open: out of memory");
  } else if (uc != CURLUE_OK) {
    rc = bk_fail(TARNU_BAD_CONFIG, "webdav: open: 'url' is not a URL: %s", curl_url_strerror(uc));
  } else if (strcmp(s->scheme, "http") != 0 && strcmp(s->scheme, "https") != 0) {
    rc = bk_fail(TARNU_BAD_CONFIG, "webdav: open: 'url' must be http or https");
  } else if ((rc = has_parts(u, CURLUPART_USER, CURLUPART_PASSWORD)) != 0) {
    rc = rc < 0 ? bk_fail(TARNU_OOM, "webdav: open: out of memory")
                : bk_fail(TARNU_BAD_CONFIG, "webdav: open: 'url' must not hold credentials (use 'user' and 'password_file')");
  } else if ((rc = has_parts(u, CURLUPART_QUERY, CURLUPART_FRAGMENT)) != 0) {
    rc = rc < 0 ? bk_fail(TARNU_OOM, "webdav: open: out of memory")
                : bk_fail(TARNU_BAD_CONFIG, "webdav: open: 'url' must not hold a query or fragment");
  } else {
    s->port = atol(port);
    const size_t n = strlen(path);
    s->root_slash = n > 0 && path[n - 1] == '/';
    s->root.bytes = static_cast<char *>(malloc(n + 1));
    s->root.lens = static_cast<size_t *>(malloc((n / 2 + 1) * sizeof(size_t)));
    // The explicit port only when the URL gave one.
    char *given = nullptr;
    const CURLUcode pc = curl_url_get(u, CURLUPART_PORT, &given, 0);
    const bool has_port = pc == CURLUE_OK;
    const size_t olen = strlen(s->scheme) + 3 + strlen(s->host) + (has_port ? 1 + strlen(given) : 0) + 1;
    s->origin = has_port || pc == CURLUE_NO_PORT ? static_cast<char *>(malloc(olen)) : nullptr;
    if (!s->root.bytes || !s->root.lens || !s->origin) {
      rc = bk_fail(TARNU_OOM, "webdav: open: out of memory");
    } else {
      snprintf(s->origin, olen, "%s://%s%s%s", s->scheme, s->host, has_port ? ":" : "", has_port ? given : "");
      const long segs = ms_split_path(path, n, s->root.bytes, s->root.lens);
      if (segs < 0)
        rc = bk_fail(TARNU_BAD_CONFIG, "webdav: open: 'url' must not hold '.' or '..' segments");
      else
        s->root.n = static_cast<size_t>(segs);
    }
    curl_free(given);
  }
  curl_free(port);
  curl_free(path);
  curl_url_cleanup(u);
  return rc;
}

int curl_oom_or(CURLcode c, int otherwise) { return c == CURLE_OUT_OF_MEMORY ? TARNU_OOM : otherwise; }

// Sets up the easy handle for every later request.
int setup_handle(dav_state *s, const char *user, const char *password, const char *ca_file,
                 bool insecure, uint64_t timeout_ms, uint64_t connect_ms) {
  s->easy = curl_easy_init();
  s->multi = curl_multi_init();
  s->depth0 = headers("Depth: 0");
  s->depth1 = headers("Depth: 1");
  if (!s->easy || !s->multi || !s->depth0 || !s->depth1) return bk_fail(TARNU_OOM, "webdav: open: out of memory");
  track_connection(s);
  CURL *e = s->easy;
  CURLcode r = CURLE_OK;
  auto set = [&](CURLoption o, auto v) {
    if (r == CURLE_OK) r = curl_easy_setopt(e, o, v);
  };
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_ERRORBUFFER, s->errbuf);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms));
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_ms));
  set(CURLOPT_SSL_VERIFYPEER, insecure ? 0L : 1L);
  set(CURLOPT_SSL_VERIFYHOST, insecure ? 0L : 2L);
  if (ca_file) set(CURLOPT_CAINFO, ca_file);
  if (user) {
    set(CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    set(CURLOPT_USERNAME, user);
    set(CURLOPT_PASSWORD, password ? password : "");
  }
  if (r != CURLE_OK)
    return curl_oom_or(r, 0) ? bk_fail(TARNU_OOM, "webdav: open: out of memory")
                             : bk_fail(TARNU_BAD_CONFIG, "webdav: open: %s", curl_easy_strerror(r));
  return 0;
}

// A CA file that cannot be read is the configuration's fault, said at once
// rather than as a TLS failure at the first request.
int check_ca_file(dav_state *s, const char *path) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return bk_fail(TARNU_BAD_CONFIG, "webdav: open: 'ca_file' '%s': %s", path, strerror(errno));
  struct stat st;
  const bool is_file = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  close(fd);
  if (!is_file) return bk_fail(TARNU_BAD_CONFIG, "webdav: open: 'ca_file' '%s': not a file", path);
  if (!(s->ca_file = strdup(path))) return bk_fail(TARNU_OOM, "webdav: open: out of memory");
  return 0;
}

bool s_curl_ready = false;

int dav_open(void *ctx, const char *config) {
  static const char *const k_keys[] = {"url",        "user",           "password_file",     "ca_file",
                                       "insecure_tls", "allow_plain_auth", "timeout_ms", "connect_timeout_ms",
                                       "max_response_bytes", BK_FOLDER_LIMIT_KEYS, nullptr};
  dav_state *s = state_of(ctx);
  release(s);
  bk_alloc_watch_reset();
  if (!s_curl_ready) {
    // Once per process: curl's global state (and its TLS library's) stays.
    const CURLcode g =
        curl_global_init_mem(CURL_GLOBAL_DEFAULT, bk_watch_malloc, bk_watch_free, bk_watch_realloc, bk_watch_strdup, bk_watch_calloc);
    if (g != CURLE_OK)
      return bk_fail(curl_oom_or(g, TARNU_TRANSPORT), "webdav: open: %s", curl_easy_strerror(g));
    s_curl_ready = true;
  }
  bk_config c;
  if (int rc = bk_config_read(&c, k_id, config, k_keys)) return rc;
  s->lister.backend = k_id;
  const char *url, *user, *ca_file;
  bool insecure, plain;
  uint64_t timeout_ms = 0, connect_ms = 0;
  char *password = nullptr;
  int rc = bk_config_string(&c, "url", true, &url);
  if (!rc) rc = bk_config_string(&c, "user", false, &user);
  if (!rc) rc = bk_config_string(&c, "ca_file", false, &ca_file);
  if (!rc && ca_file) rc = check_ca_file(s, ca_file);
  if (!rc) rc = bk_config_bool(&c, "insecure_tls", false, &insecure);
  if (!rc) rc = bk_config_bool(&c, "allow_plain_auth", false, &plain);
  if (!rc) rc = bk_config_uint(&c, "timeout_ms", 30000, 1, 86400000, &timeout_ms);
  s->timeout_ms = timeout_ms;
  if (!rc) rc = bk_config_uint(&c, "connect_timeout_ms", 5000, 1, 86400000, &connect_ms);
  if (!rc) rc = bk_config_uint(&c, "max_response_bytes", 256ull << 20, 1, UINT64_MAX / 2, &s->max_bytes);
  if (!rc) rc = bk_config_folder_limit(&c, &s->lister.limit);
  if (!rc) rc = bk_config_secret(&c, "password_file", &password);
  if (!rc && password && !user)
    rc = bk_fail(TARNU_BAD_CONFIG, "webdav: open: 'password_file' needs 'user'");
  if (!rc) rc = read_url(s, url);
  if (!rc && user && strcmp(s->scheme, "https") != 0 && !plain)
    rc = bk_fail(TARNU_BAD_CONFIG,
                 "webdav: open: credentials are sent only over https (set 'allow_plain_auth' to send them over http)");
  if (!rc) rc = setup_handle(s, user, password, ca_file, insecure, timeout_ms, connect_ms);
  bk_secret_free(password);
  bk_config_free(&c);
  if (!rc) {
    // The root must answer as a collection: a wrong URL, a refused login
    // or a TLS failure shows at open.
    s->open = true;
    bk_path root;
    bk_found f = {};
    rc = bk_path_make(&k_lookup, "open", "/", &root);
    if (!rc) {
      rc = dav_describe(s, &root, &f);
      if (!rc && !f.is_folder) rc = bk_fail(TARNU_INVALID_ARG, "webdav: open '/': 'url' names no collection");
      bk_path_free(&root);
    }
    if (!rc && s->moved_path) {
      // The root was redirected (within the origin): its target is the
      // root from now on, so no later request is redirected again.
      bk_segments_free(&s->root);
      s->root = s->moved;
      s->moved = segments{};
      s->root_slash = s->moved_slash;
      moved_free(s);
    }
  }
  if (rc) release(s);
  return rc;
}

int dav_list(void *ctx, const char *path, tarnu_list_request *req) {
  dav_state *s = state_of(ctx);
  if (!s->open) return bk_fail(TARNU_NOT_OPEN, "webdav: list: not open");
  bk_alloc_watch_reset();
  return bk_list(&s->lister, path, req, read_folder, s);
}

int dav_stat(void *ctx, const char *path, tarnu_item *out) {
  dav_state *s = state_of(ctx);
  return bk_stat(&k_lookup, s, s->open, path, out, &s->call);
}

int dav_locator(void *ctx, const char *path, char *out, uint64_t out_len) {
  return bk_locator(&k_lookup, ctx, state_of(ctx)->open, path, out, out_len);
}

const tarnu_backend k_backend = {
    sizeof(tarnu_backend), k_id,      CAP_STAT | CAP_READ, &s_state, dav_open, dav_list, dav_stat, dav_locator,
    dav_close,             dav_read,
};

} // namespace

// The file at path for a read: its canonical path and raw segments (the
// caller frees both). A folder is TARNU_INVALID_ARG; a trailing slash
// after a file names nothing.
int dav::find_file(dav_state *s, const char *path, char **canon, segments *rel, int64_t *size) {
  bk_path p;
  if (int rc = bk_path_make(&k_lookup, "read", path, &p)) return rc;
  bk_found f = {0, 0, -1, -1};
  int rc = dav_describe(s, &p, &f);
  const size_t n = strlen(path);
  if (rc == 0 && f.is_folder) rc = bk_fail(TARNU_INVALID_ARG, "webdav: read '%s': a folder", p.canon);
  if (rc == 0 && n > 0 && path[n - 1] == '/') rc = bk_fail(TARNU_NOT_FOUND, "webdav: read '%s': not a folder", path);
  if (rc == 0) {
    *canon = p.canon;
    *rel = p.raw;
    *size = (f.fields & F_SIZE) && f.size >= 0 ? f.size : -1;
    p.canon = nullptr;
    p.raw = segments{};
  }
  bk_path_free(&p);
  return rc;
}

extern "C" const tarnu_backend *tarnu_backend_webdav(void) { return &k_backend; }
