// SPDX-License-Identifier: MIT
// The webdav backend's requests: URLs built from raw segments, and each
// PROPFIND driven through curl's multi interface so that a cancel is seen
// while the server is silent.
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include "alloc_watch.h"
#include "curl_wait.h"
#include "fail.h"
#include "locator.h"
#include "names.h"
#include "session.h"

namespace dav {

namespace {

constexpr int k_max_redirects = 3;

const char k_body[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<D:propfind xmlns:D=\"DAV:\"><D:prop>"
    "<D:resourcetype/><D:getcontentlength/><D:getlastmodified/><D:displayname/>"
    "</D:prop></D:propfind>\n";

// One transfer under way.
struct xfer {
  dav_state *s;
  ms_parser *parser;
  long status; // the HTTP status, read at the first body byte
  uint64_t bytes;
  bool over;   // the body passed max_response_bytes
  int parse_rc;
  const volatile int *cancel;
};

size_t on_body(char *data, size_t size, size_t nmemb, void *ud) {
  xfer *x = static_cast<xfer *>(ud);
  const size_t n = size * nmemb;
  if (n > x->s->max_bytes - x->bytes) {
    x->over = true;
    return 0;
  }
  x->bytes += n;
  if (x->status == 0) curl_easy_getinfo(x->s->easy, CURLINFO_RESPONSE_CODE, &x->status);
  if (x->status != 207) return n; // an error page or a redirect's body: counted, not read
  if ((x->parse_rc = ms_feed(x->parser, data, n, false)) != 0) return 0;
  return n;
}

int on_progress(void *ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return cancel_seen(static_cast<xfer *>(ud)->cancel) ? 1 : 0;
}

// Whether url (a redirect's target) has the root's scheme, host and port:
// 1 with its path in *path (curl_free it), 0 for another origin, -1 when
// memory ran out.
int same_origin(const dav_state *s, const char *url, char **path) {
  *path = nullptr;
  CURLU *u = curl_url();
  if (!u) return -1;
  char *scheme = nullptr, *host = nullptr, *port = nullptr;
  bool same = curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK &&
              curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
              curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
              curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK;
  same = same && strcasecmp(scheme, s->scheme) == 0 && strcasecmp(host, s->host) == 0 && atol(port) == s->port;
  if (same && curl_url_get(u, CURLUPART_PATH, path, 0) != CURLUE_OK) same = false;
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return same ? 1 : bk_alloc_watch_failed() ? -1 : 0;
}

// Notes the path a redirect led to, as decoded segments placed like the
// path asked for. -1 when memory ran out, 1 for a path with "." or "..".
int note_moved(dav_state *s, const char *path) {
  moved_free(s);
  const size_t n = strlen(path);
  s->moved.bytes = static_cast<char *>(malloc(n + 1));
  s->moved.lens = static_cast<size_t *>(malloc((n / 2 + 1) * sizeof(size_t)));
  s->moved_path = strdup(path);
  if (!s->moved.bytes || !s->moved.lens || !s->moved_path) {
    moved_free(s);
    return -1;
  }
  const long segs = ms_split_path(path, n, s->moved.bytes, s->moved.lens);
  if (segs < 0) {
    moved_free(s);
    return 1;
  }
  s->moved.n = static_cast<size_t>(segs);
  if (make_base_at(s, s->moved, segments{}, &s->moved_base)) {
    moved_free(s);
    return -1;
  }
  s->moved_slash = n > 0 && path[n - 1] == '/';
  return 0;
}

} // namespace

// The failure of a request curl could not complete.
int curl_failure(const dav_state *s, CURLcode res, const char *word, const char *canon) {
  const char *why = s->errbuf[0] ? s->errbuf : curl_easy_strerror(res);
  if (res == CURLE_SSL_CACERT_BADFILE && s->ca_file)
    return bk_fail(TARNU_BAD_CONFIG, "webdav: %s '%s': 'ca_file' '%s' holds no certificate that could be read (%s)",
                   word, canon, s->ca_file, why);
  if (res == CURLE_PEER_FAILED_VERIFICATION) {
    long verify = 0;
    curl_easy_getinfo(s->easy, CURLINFO_SSL_VERIFYRESULT, &verify);
    // The chain ends at an issuer the trusted CAs do not hold (unable to
    // get the issuer, locally or at all; self-signed at the leaf or in the
    // chain; leaf not verifiable).
    if (verify == 2 || (verify >= 18 && verify <= 21))
      return bk_fail(TARNU_TRANSPORT,
                     "webdav: %s '%s': %s (the server's certificate comes from an issuer not trusted here: name the "
                     "issuing CA's certificate in 'ca_file')",
                     word, canon, why);
  }
  return bk_fail(TARNU_TRANSPORT, "webdav: %s '%s': %s", word, canon, why);
}

namespace {

// The failure of a parse stopped with rc: the callback's own (its message
// given), memory, or the parser's reason.
int parse_failure(const ms_parser *parser, int rc, const char *word, const char *canon) {
  if (ms_stopped_by_callback(parser) && rc != TARNU_OOM) return rc;
  if (rc == TARNU_OOM || (rc == TARNU_TRANSPORT && bk_alloc_watch_failed())) return oom(word, canon);
  if (rc == TARNU_TRANSPORT) return bk_fail(TARNU_TRANSPORT, "webdav: %s '%s': %s", word, canon, ms_error(parser));
  return rc;
}

} // namespace

namespace {

curl_socket_t on_open_socket(void *ud, curlsocktype, curl_sockaddr *a) {
  dav_state *s = static_cast<dav_state *>(ud);
  const curl_socket_t fd = socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  if (fd != CURL_SOCKET_BAD && s->conn_n < 4) s->conn_fd[s->conn_n++] = fd;
  return fd;
}

int on_close_socket(void *ud, curl_socket_t fd) {
  dav_state *s = static_cast<dav_state *>(ud);
  for (int i = 0; i < s->conn_n; ++i)
    if (s->conn_fd[i] == fd) s->conn_fd[i] = s->conn_fd[--s->conn_n];
  return close(fd);
}

} // namespace

void track_connection(dav_state *s) {
  curl_easy_setopt(s->easy, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
  curl_easy_setopt(s->easy, CURLOPT_OPENSOCKETDATA, s);
  curl_easy_setopt(s->easy, CURLOPT_CLOSESOCKETFUNCTION, on_close_socket);
  curl_easy_setopt(s->easy, CURLOPT_CLOSESOCKETDATA, s);
  curl_multi_setopt(s->multi, CURLMOPT_MAXCONNECTS, 1L);
}

void fresh_if_stale(dav_state *s) {
  pollfd p[4];
  for (int i = 0; i < s->conn_n; ++i) p[i] = pollfd{s->conn_fd[i], POLLIN, 0};
  const bool stale = s->conn_n > 0 && poll(p, static_cast<nfds_t>(s->conn_n), 0) > 0;
  curl_easy_setopt(s->easy, CURLOPT_FRESH_CONNECT, stale ? 1L : 0L);
}

bool cancel_seen(const volatile int *cancel) { return bk_cancelled(cancel) || tarnu_cancel_requested() != 0; }

void moved_free(dav_state *s) {
  bk_segments_free(&s->moved);
  base_free(&s->moved_base);
  s->moved_base = base_holder{};
  free(s->moved_path);
  s->moved_path = nullptr;
  s->moved_slash = false;
}

ms_place place(dav_state *s, const ms_base *base, const ms_response *r, const char **name, size_t *len) {
  const ms_place p = ms_place_href(base, r->href, r->href_len, s->scratch, name, len);
  if (p != MS_ELSEWHERE || !s->moved_path) return p;
  return ms_place_href(&s->moved_base.base, r->href, r->href_len, s->scratch, name, len);
}

int oom(const char *word, const char *path) {
  return bk_fail(TARNU_OOM, "webdav: %s '%s': out of memory", word, path);
}

// The URL of root + rel, every segment percent-encoded; a collection's
// URL ends with "/". NULL when memory ran out.
char *build_url(const dav_state *s, const segments &rel, bool collection) {
  return bk_url_of(s->origin, s->root, rel, collection);
}

int make_base(const dav_state *s, const segments &rel, base_holder *h) { return make_base_at(s, s->root, rel, h); }

int make_base_at(const dav_state *s, const segments &top, const segments &rel, base_holder *h) {
  const size_t n = top.n + rel.n;
  h->segs = static_cast<const char **>(malloc((n + 1) * sizeof *h->segs));
  h->lens = static_cast<size_t *>(malloc((n + 1) * sizeof *h->lens));
  if (!h->segs || !h->lens) return TARNU_OOM;
  size_t k = 0;
  const segments *parts[2] = {&top, &rel};
  for (const segments *g : parts) {
    const char *b = g->bytes;
    for (size_t i = 0; i < g->n; b += g->lens[i++], ++k) {
      h->segs[k] = b;
      h->lens[k] = g->lens[i];
    }
  }
  h->base = ms_base{s->scheme, s->host, s->port, h->segs, h->lens, n};
  return 0;
}

void base_free(base_holder *h) {
  free(h->segs);
  free(h->lens);
  h->segs = nullptr;
  h->lens = nullptr;
}

int status_failure(long status, const char *word, const char *canon) {
  switch (status) {
    case 401: return bk_fail(TARNU_ACCESS, "webdav: %s '%s': 401 unauthorized", word, canon);
    case 403: return bk_fail(TARNU_ACCESS, "webdav: %s '%s': 403 forbidden", word, canon);
    case 404: return bk_fail(TARNU_NOT_FOUND, "webdav: %s '%s': 404 not found", word, canon);
    case 410: return bk_fail(TARNU_NOT_FOUND, "webdav: %s '%s': 410 gone", word, canon);
    default: return bk_fail(TARNU_TRANSPORT, "webdav: %s '%s': HTTP status %ld", word, canon, status);
  }
}

// One PROPFIND of url with the given depth; each response goes to
// on_response. Same-origin redirects are followed (at most 3), others
// refused.
int propfind(dav_state *s, const char *word, const char *canon, char *url, bool depth1, ms_on_response on_response,
             void *ctx, const volatile int *cancel) {
  if (cancel_seen(cancel)) return TARNU_CANCELLED;
  ms_parser *parser;
  if (ms_create(&parser, on_response, ctx) != 0) {
    free(url);
    return oom(word, canon);
  }
  xfer x = {s, parser, 0, 0, false, 0, cancel};
  s->failed_status = 0;
  moved_free(s);
  stream_end(s);
  // The handle also serves reads: the method and callbacks are set for
  // each request (only the method is copied, so only it can fail).
  if (curl_easy_setopt(s->easy, CURLOPT_CUSTOMREQUEST, "PROPFIND") != CURLE_OK) {
    free(url);
    ms_free(parser);
    return oom(word, canon);
  }
  curl_easy_setopt(s->easy, CURLOPT_RANGE, nullptr);
  curl_easy_setopt(s->easy, CURLOPT_TIMEOUT_MS, static_cast<long>(s->timeout_ms));
  curl_easy_setopt(s->easy, CURLOPT_POSTFIELDS, k_body);
  curl_easy_setopt(s->easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(sizeof k_body - 1));
  curl_easy_setopt(s->easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(s->easy, CURLOPT_XFERINFOFUNCTION, on_progress);
  int rc = 0;
  for (int hop = 0;; ++hop) {
    if (curl_easy_setopt(s->easy, CURLOPT_URL, url) != CURLE_OK) {
      rc = oom(word, canon);
      break;
    }
    curl_easy_setopt(s->easy, CURLOPT_HTTPHEADER, depth1 ? s->depth1 : s->depth0);
    curl_easy_setopt(s->easy, CURLOPT_WRITEDATA, &x);
    curl_easy_setopt(s->easy, CURLOPT_XFERINFODATA, &x);
    x.status = 0;
    x.bytes = 0;
    s->errbuf[0] = '\0';
    fresh_if_stale(s);
    const bk_curl_outcome o = bk_curl_drive(s->multi, s->easy, cancel);
    const bool multi_oom = o.multi == CURLM_OUT_OF_MEMORY;
    const CURLcode res = o.multi != CURLM_OK && o.result == CURLE_OK ? CURLE_SEND_ERROR : o.result;
    if (o.cancelled || res == CURLE_ABORTED_BY_CALLBACK) {
      rc = TARNU_CANCELLED;
      break;
    }
    if (x.over) {
      rc = bk_fail(TARNU_TRANSPORT, "webdav: %s '%s': response over max_response_bytes (%llu)", word, canon,
                   static_cast<unsigned long long>(s->max_bytes));
      break;
    }
    if (x.parse_rc) {
      rc = parse_failure(parser, x.parse_rc, word, canon);
      break;
    }
    if (res == CURLE_OUT_OF_MEMORY || multi_oom || (res != CURLE_OK && bk_alloc_watch_failed())) {
      rc = oom(word, canon);
      break;
    }
    if (res != CURLE_OK) {
      rc = curl_failure(s, res, word, canon);
      break;
    }
    long status = 0;
    curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status == 207) {
      rc = ms_feed(parser, nullptr, 0, true);
      if (rc) rc = parse_failure(parser, rc, word, canon);
      break;
    }
    if (status < 300 || status > 399) {
      s->failed_status = status;
      rc = status >= 200 && status < 300
               ? bk_fail(TARNU_TRANSPORT, "webdav: %s '%s': HTTP status %ld, not a multistatus answer", word, canon,
                         status)
               : status_failure(status, word, canon);
      break;
    }
    char *target = nullptr;
    curl_easy_getinfo(s->easy, CURLINFO_REDIRECT_URL, &target);
    if (!target) {
      rc = bk_fail(TARNU_TRANSPORT, "webdav: %s '%s': HTTP status %ld without a location", word, canon, status);
      break;
    }
    char *path;
    const int same = same_origin(s, target, &path);
    if (same <= 0) {
      rc = same < 0 ? oom(word, canon)
                    : bk_fail(TARNU_TRANSPORT, "webdav: %s '%s': redirect to another origin refused", word, canon);
      break;
    }
    const int moved = hop == k_max_redirects ? 0 : note_moved(s, path);
    curl_free(path);
    if (hop == k_max_redirects) {
      rc = bk_fail(TARNU_TRANSPORT, "webdav: %s '%s': more than %d redirects", word, canon, k_max_redirects);
      break;
    }
    char *next = moved == 0 ? strdup(target) : nullptr;
    if (!next) {
      rc = moved <= 0 ? oom(word, canon)
                      : bk_fail(TARNU_TRANSPORT, "webdav: %s '%s': redirect to a path with '.' or '..' refused", word,
                                canon);
      break;
    }
    free(url);
    url = next;
  }
  curl_easy_setopt(s->easy, CURLOPT_URL, nullptr);
  free(url);
  ms_free(parser);
  return rc;
}

} // namespace dav
