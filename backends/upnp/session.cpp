// SPDX-License-Identifier: MIT
#include "session.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include "alloc_watch.h"
#include "curl_wait.h"
#include "fail.h"
#include "tarnu.h"

namespace upnp {
namespace {

constexpr size_t k_max_description = 1 << 20;
constexpr uint64_t k_max_answer = 256ull << 20; // one Browse answer

uint64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void request_overdue(session *s) {
  snprintf(s->errbuf, sizeof s->errbuf, "the request took more than %llu ms (request_timeout_ms)",
           static_cast<unsigned long long>(s->request_timeout_ms));
}

// Runs the transfer set up on the easy handle through the session's multi
// handle, whose connection cache keeps the device's connection open from
// one request to the next.
// The whole request (the description or a Browse, connecting included) is
// bounded by request_timeout_ms, curl's own total timeout.
CURLcode perform(session *s, const volatile int *cancel, bool *cancelled) {
  curl_easy_setopt(s->easy, CURLOPT_TIMEOUT_MS, static_cast<long>(s->request_timeout_ms));
  // A server that sends nothing for the timeout ends the request (curl's
  // own low-speed check keeps counting the request's upload for seconds).
  const bk_curl_outcome o = bk_curl_drive(s->multi, s->easy, cancel, s->timeout_ms);
  *cancelled = o.cancelled;
  if (o.idle) {
    snprintf(s->errbuf, sizeof s->errbuf, "no answer for %llu ms (timeout_ms)",
             static_cast<unsigned long long>(s->timeout_ms));
    return CURLE_OPERATION_TIMEDOUT;
  }
  // curl's timeout: connecting's (timeout_ms) when it had not connected
  // and that bound is the shorter, else the whole request's.
  curl_off_t connected = 0;
  curl_easy_getinfo(s->easy, CURLINFO_CONNECT_TIME_T, &connected);
  if (o.result == CURLE_OPERATION_TIMEDOUT && (connected > 0 || s->request_timeout_ms < s->timeout_ms)) {
    request_overdue(s);
    return CURLE_OPERATION_TIMEDOUT;
  }
  if (o.multi == CURLM_OUT_OF_MEMORY) return CURLE_OUT_OF_MEMORY;
  if (o.multi != CURLM_OK && o.result == CURLE_OK) return CURLE_SEND_ERROR;
  return o.result;
}

// A nonzero return makes curl end the transfer with CURLE_ABORTED_BY_CALLBACK, which
// transfer_failure turns into TARNU_CANCELLED.
int progress(void *ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return cancel_seen(static_cast<const volatile int *>(ud)) ? 1 : 0;
}

// The options every request shares: no redirects, http(s) only, the
// timeouts, the cancel check. The request's own options follow.
void prepare(session *s, const char *url, const volatile int *cancel) {
  // A whole-file answer kept for the next read is ended first (its
  // connection closes).
  if (s->streaming) curl_multi_remove_handle(s->multi, s->easy);
  s->streaming = false;
  curl_easy_reset(s->easy);
  s->errbuf[0] = '\0';
  curl_easy_setopt(s->easy, CURLOPT_URL, url);
  curl_easy_setopt(s->easy, CURLOPT_ERRORBUFFER, s->errbuf);
  curl_easy_setopt(s->easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(s->easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(s->easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(s->easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s->timeout_ms));
  curl_easy_setopt(s->easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(s->easy, CURLOPT_XFERINFOFUNCTION, progress);
  curl_easy_setopt(s->easy, CURLOPT_XFERINFODATA, const_cast<volatile int *>(cancel));
}

// curl at times reports a refused allocation as another failure (a host it
// could not resolve, say): any failure after a refusal is out of memory.
int transfer_failure(const session *s, CURLcode res, bool cancelled, const char *word, const char *canon) {
  // Cancellation is tested first, so a cancelled request is reported as such even if an allocation
  // was refused as well.
  if (cancelled || res == CURLE_ABORTED_BY_CALLBACK) return bk_fail(TARNU_CANCELLED, "upnp: %s '%s': cancelled", word, canon);
  if (res == CURLE_OUT_OF_MEMORY || bk_alloc_watch_failed()) return bk_fail(TARNU_OOM, "upnp: %s '%s': out of memory", word, canon);
  return bk_fail(TARNU_TRANSPORT, "upnp: %s '%s': %s", word, canon, s->errbuf[0] ? s->errbuf : curl_easy_strerror(res));
}

// The device description as it is gathered. n never exceeds k_max_description; over and oom tell
// session_open why on_body stopped the transfer. session_open frees p.
struct body {
  char *p;
  size_t n, cap;
  bool over, oom;
};

size_t on_body(char *data, size_t size, size_t nmemb, void *ud) {
  body *b = static_cast<body *>(ud);
  const size_t n = size * nmemb;
  // Written as a subtraction so that it cannot wrap: b->n is at most the limit, and adding n to it
  // first might overflow.
  if (n > k_max_description - b->n) {
    b->over = true;
    return 0;
  }
  // The capacity doubles from 4096 until it fits: a first chunk of 5000 bytes needs 5001 and gets
  // 8192.
  if (b->n + n + 1 > b->cap) {
    size_t cap = b->cap ? b->cap : 4096;
    while (cap < b->n + n + 1) cap *= 2;
    // The result goes to q first, so that when realloc fails b->p still owns the old block and
    // session_open can free it.
    char *q = static_cast<char *>(realloc(b->p, cap));
    if (!q) {
      b->oom = true;
      return 0;
    }
    b->p = q;
    b->cap = cap;
  }
  memcpy(b->p + b->n, data, n);
  b->n += n;
  return n;
}

// The parts of a URL that make its origin; false when it is not an
// absolute http(s) URL, holds credentials, or memory ran out (*oom).
bool origin_of(CURLU *u, char **scheme, char **host, long *port, bool *oom) {
  char *user = nullptr, *password = nullptr, *p = nullptr;
  *scheme = *host = nullptr;
  // CURLU_DEFAULT_PORT fills in 80 or 443 when the URL names no port, so a URL with ":80" and one
  // without compare equal under http.
  bool ok = curl_url_get(u, CURLUPART_SCHEME, scheme, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, host, 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_PORT, &p, CURLU_DEFAULT_PORT) == CURLUE_OK;
  if (!ok && (!*scheme || !*host)) *oom = false;
  if (ok && (curl_url_get(u, CURLUPART_USER, &user, 0) == CURLUE_OK ||
             curl_url_get(u, CURLUPART_PASSWORD, &password, 0) == CURLUE_OK))
    ok = false;
  if (ok) ok = strcasecmp(*scheme, "http") == 0 || strcasecmp(*scheme, "https") == 0;
  // The host is lowered here because resolve compares hosts with strcmp.
  if (ok) {
    *port = strtol(p, nullptr, 10);
    for (char *c = *host; *c; ++c)
      if (*c >= 'A' && *c <= 'Z') *c = static_cast<char>(*c - 'A' + 'a');
  }
  curl_free(user);
  curl_free(password);
  curl_free(p);
  // On failure both strings are released and nulled, so the caller owns them only when the result
  // is true.
  if (!ok) {
    curl_free(*scheme);
    curl_free(*host);
    *scheme = *host = nullptr;
  }
  return ok;
}

// url resolved against base (NULL: url alone), normalized; NULL when it is
// not an acceptable URL. *same_host/*same_port say how it stands to the
// session's origin.
char *resolve(const session *s, const char *base, const char *url, bool *same_host, bool *same_port, bool *oom) {
  *same_host = *same_port = false;
  *oom = false;
  CURLU *u = curl_url();
  if (!u) {
    *oom = true;
    return nullptr;
  }
  char *out = nullptr, *scheme, *host;
  long port = 0;
  bool ok = (!base || curl_url_set(u, CURLUPART_URL, base, 0) == CURLUE_OK) &&
            curl_url_set(u, CURLUPART_URL, url, CURLU_URLENCODE | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
            origin_of(u, &scheme, &host, &port, oom);
  if (ok) {
    *same_host = strcasecmp(scheme, s->scheme) == 0 && strcmp(host, s->host) == 0;
    *same_port = port == s->port;
    curl_free(scheme);
    curl_free(host);
    char *text = nullptr;
    // A fragment has no meaning to the server, so it is left out of the normalized text.
    curl_url_set(u, CURLUPART_FRAGMENT, nullptr, 0);
    if (curl_url_get(u, CURLUPART_URL, &text, 0) == CURLUE_OK) {
      // Copied so that callers release the result with free; text itself belongs to curl and needs
      // curl_free.
      out = strdup(text);
      if (!out) *oom = true;
    }
    curl_free(text);
  }
  curl_url_cleanup(u);
  if (!out && bk_alloc_watch_failed()) *oom = true;
  return out;
}

} // namespace

bool cancel_seen(const volatile int *cancel) { return bk_cancelled(cancel) || tarnu_cancel_requested() != 0; }

int session_open(session *s, const char *url, uint64_t timeout_ms, uint64_t request_timeout_ms) {
  *s = session{};
  s->timeout_ms = timeout_ms;
  s->request_timeout_ms = request_timeout_ms;
  s->easy = curl_easy_init();
  s->multi = curl_multi_init();
  if (!s->easy || !s->multi) return bk_fail(TARNU_OOM, "upnp: open: out of memory");
  CURLU *u = curl_url();
  bool oom = false;
  const bool ok = u && curl_url_set(u, CURLUPART_URL, url, CURLU_URLENCODE) == CURLUE_OK &&
                  origin_of(u, &s->scheme, &s->host, &s->port, &oom);
  curl_url_cleanup(u);
  if (!ok) {
    if (!u || oom || bk_alloc_watch_failed()) return bk_fail(TARNU_OOM, "upnp: open: out of memory");
    // The text is not repeated: it may hold credentials.
    return bk_fail(TARNU_BAD_CONFIG, "upnp: open: 'url' is not an http or https URL without credentials");
  }
  // Messages show the URL without its query or fragment (a token may ride
  // in them); credentials were refused above.
  const int shown = static_cast<int>(strcspn(url, "?#"));
  body b = {};
  prepare(s, url, nullptr);
  curl_easy_setopt(s->easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(s->easy, CURLOPT_WRITEDATA, &b);
  bool cancelled;
  const CURLcode res = perform(s, nullptr, &cancelled);
  long status = 0;
  curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &status);
  int rc = 0;
  if (b.oom) {
    rc = bk_fail(TARNU_OOM, "upnp: open: out of memory");
  } else if (b.over) {
    rc = bk_fail(TARNU_TRANSPORT, "upnp: open '%.*s': the device description is larger than %zu bytes", shown, url,
                 k_max_description);
  } else if (res != CURLE_OK) {
    char *text = strndup(url, static_cast<size_t>(shown));
    rc = text ? transfer_failure(s, res, cancelled, "open", text) : bk_fail(TARNU_OOM, "upnp: open: out of memory");
    free(text);
  } else if (status != 200) {
    rc = bk_fail(status == 404 ? TARNU_NOT_FOUND : status == 401 || status == 403 ? TARNU_ACCESS : TARNU_TRANSPORT,
                 "upnp: open '%.*s': the device description was answered with HTTP %ld", shown, url, status);
  }
  char *base = nullptr, *control = nullptr;
  if (rc == 0) {
    char why[200];
    rc = parse_description(b.p ? b.p : "", b.n, &base, &control, why, sizeof why);
    if (rc == TARNU_OOM || (rc && bk_alloc_watch_failed())) rc = bk_fail(TARNU_OOM, "upnp: open: out of memory");
    else if (rc) rc = bk_fail(rc, "upnp: open '%.*s': the device description: %s", shown, url, why);
  }
  if (rc == 0) {
    bool same_host, same_port;
    s->control = resolve(s, base ? base : url, control, &same_host, &same_port, &oom);
    if (oom) {
      rc = bk_fail(TARNU_OOM, "upnp: open: out of memory");
    } else if (!s->control || !same_host) {
      // The control URL, wherever URLBase points, must stay on the host of
      // the description: a device description cannot send requests
      // elsewhere.
      rc = bk_fail(TARNU_TRANSPORT,
                   "upnp: open '%.*s': the ContentDirectory's control URL is not on the device's host", shown, url);
    }
  }
  free(base);
  free(control);
  free(b.p);
  return rc;
}

void session_close(session *s) {
  if (s->streaming) curl_multi_remove_handle(s->multi, s->easy);
  free(s->stream_url);
  if (s->easy) curl_easy_cleanup(s->easy);
  if (s->multi) curl_multi_cleanup(s->multi);
  curl_free(s->scheme);
  curl_free(s->host);
  free(s->control);
  *s = session{};
}

namespace {

// State of one Browse transfer. parse_rc keeps the code with which browse_feed stopped it, and
// browse gives that code precedence over curl's result.
struct browse_xfer {
  session *s;
  browse_parser *parser;
  long status;
  uint64_t bytes;
  bool over;
  int parse_rc;
};

size_t on_answer(char *data, size_t size, size_t nmemb, void *ud) {
  browse_xfer *x = static_cast<browse_xfer *>(ud);
  const size_t n = size * nmemb;
  if (n > k_max_answer - x->bytes) {
    x->over = true;
    return 0;
  }
  x->bytes += n;
  // The headers are complete once body data arrives, so the status can be read at the first chunk
  // and decides whether the body is parsed. Bodies of other statuses are swallowed, letting the
  // transfer finish so that browse can report the status.
  if (x->status == 0) curl_easy_getinfo(x->s->easy, CURLINFO_RESPONSE_CODE, &x->status);
  // A fault comes with status 500 and is read for its code.
  if (x->status != 200 && x->status != 500) return n;
  if ((x->parse_rc = browse_feed(x->parser, data, n, false)) != 0) return 0;
  return n;
}

// Writes text into w with the five XML escapes; returns the length (w may
// be NULL to measure).
size_t xml_escape(const char *t, char *w) {
  // Measuring and writing share this loop, so the two lengths agree: the 3-byte id a&b gives 7, as
  // the ampersand becomes five bytes. No terminating NUL is written or counted.
  size_t n = 0;
  for (; *t; ++t) {
    const char *rep = *t == '&' ? "&amp;" : *t == '<' ? "&lt;" : *t == '>' ? "&gt;" : *t == '"' ? "&quot;"
                      : *t == '\'' ? "&apos;" : nullptr;
    const size_t k = rep ? strlen(rep) : 1;
    if (w) memcpy(w + n, rep ? rep : t, k);
    n += k;
  }
  return n;
}

} // namespace

int browse(session *s, const char *id, uint64_t start, uint64_t count, browse_parser *p, const char *word,
           const char *canon, const volatile int *cancel) {
  if (cancel_seen(cancel)) return bk_fail(TARNU_CANCELLED, "upnp: %s '%s': cancelled", word, canon);
  static const char k_head[] =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
      "<u:Browse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><ObjectID>";
  char tail[320];
  snprintf(tail, sizeof tail,
           "</ObjectID><BrowseFlag>BrowseDirectChildren</BrowseFlag><Filter>*</Filter>"
           "<StartingIndex>%llu</StartingIndex><RequestedCount>%llu</RequestedCount>"
           "<SortCriteria></SortCriteria></u:Browse></s:Body></s:Envelope>\n",
           static_cast<unsigned long long>(start), static_cast<unsigned long long>(count));
  const size_t id_len = xml_escape(id, nullptr);
  const size_t n = sizeof k_head - 1 + id_len + strlen(tail);
  char *req = static_cast<char *>(malloc(n + 1));
  curl_slist *headers = nullptr, *h2 = nullptr;
  if (req) headers = curl_slist_append(nullptr, "Content-Type: text/xml; charset=\"utf-8\"");
  if (headers) h2 = curl_slist_append(headers, "SOAPAction: \"urn:schemas-upnp-org:service:ContentDirectory:1#Browse\"");
  if (!h2) {
    free(req);
    curl_slist_free_all(headers);
    return bk_fail(TARNU_OOM, "upnp: %s '%s': out of memory", word, canon);
  }
  memcpy(req, k_head, sizeof k_head - 1);
  xml_escape(id, req + sizeof k_head - 1);
  memcpy(req + sizeof k_head - 1 + id_len, tail, strlen(tail) + 1);
  browse_xfer x = {s, p, 0, 0, false, 0};
  prepare(s, s->control, cancel);
  curl_easy_setopt(s->easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(s->easy, CURLOPT_POSTFIELDS, req);
  curl_easy_setopt(s->easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(n));
  curl_easy_setopt(s->easy, CURLOPT_WRITEFUNCTION, on_answer);
  curl_easy_setopt(s->easy, CURLOPT_WRITEDATA, &x);
  bool cancelled;
  const CURLcode res = perform(s, cancel, &cancelled);
  curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &x.status);
  curl_easy_setopt(s->easy, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  free(req);
  int rc = x.parse_rc;
  if (rc == 0 && res == CURLE_OK && (x.status == 200 || x.status == 500)) rc = browse_feed(p, "", 0, true);
  if (rc) {
    if (browse_stopped_by_callback(p)) return rc;
    if (rc == TARNU_OOM || bk_alloc_watch_failed()) return bk_fail(TARNU_OOM, "upnp: %s '%s': out of memory", word, canon);
    const long fault = browse_result(p)->fault_code;
    // A failed status whose body is no fault is named by its status.
    if (x.status != 200 && fault <= 0)
      return bk_fail(TARNU_TRANSPORT, "upnp: %s '%s': Browse answered with HTTP %ld", word, canon, x.status);
    // 701 is the server's "no such object": the folder is gone.
    const int code = fault == 701 ? TARNU_NOT_FOUND : rc;
    if (x.status != 200)
      return bk_fail(code, "upnp: %s '%s': Browse answered with HTTP %ld: %s", word, canon, x.status, browse_error(p));
    return bk_fail(code, "upnp: %s '%s': Browse: %s", word, canon, browse_error(p));
  }
  if (x.over)
    return bk_fail(TARNU_TRANSPORT, "upnp: %s '%s': a Browse answer larger than %llu bytes", word, canon,
                   static_cast<unsigned long long>(k_max_answer));
  if (res != CURLE_OK) return transfer_failure(s, res, cancelled, word, canon);
  if (x.status != 200)
    return bk_fail(TARNU_TRANSPORT, "upnp: %s '%s': Browse answered with HTTP %ld", word, canon, x.status);
  return 0;
}

bool same_origin(const session *s, const char *url, size_t n, char **out, bool *oom) {
  *out = nullptr;
  *oom = false;
  // url is not NUL-terminated: copied by its length.
  char *text = static_cast<char *>(malloc(n + 1));
  if (!text) {
    *oom = true;
    return false;
  }
  memcpy(text, url, n);
  text[n] = '\0';
  bool same_host = false, same_port = false;
  // Only absolute URLs: a relative one would be resolved against nothing.
  *out = strstr(text, "://") ? resolve(s, nullptr, text, &same_host, &same_port, oom) : nullptr;
  free(text);
  // Ownership of *out passes to the caller only here; a URL of another origin is freed below and
  // *out goes back to null.
  if (*out && same_host && same_port) return true;
  free(*out);
  *out = nullptr;
  return false;
}

namespace {

// A read whose answers come short is asked again from where each ended:
// at most this many requests in one call, at most k_max_empty in a row
// that bring nothing, and never once timeout_ms passed without a byte.
constexpr int k_max_asks = 4096;
constexpr int k_max_empty = 3;

uint64_t received(CURL *easy) {
  curl_off_t body = 0;
  long head = 0;
  curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &body);
  curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &head);
  return static_cast<uint64_t>(body) + static_cast<uint64_t>(head);
}

bool parse_u64(const char **p, const char *end, uint64_t *v) {
  const char *c = *p;
  uint64_t n = 0;
  if (c == end || *c < '0' || *c > '9') return false;
  for (; c < end && *c >= '0' && *c <= '9'; ++c) {
    const uint64_t d = static_cast<uint64_t>(*c - '0');
    if (n > (UINT64_MAX - d) / 10) return false;
    n = n * 10 + d;
  }
  *p = c;
  *v = n;
  return true;
}

// "Content-Range: bytes FIRST-LAST/TOTAL" (TOTAL may be "*"); a status
// line starts the headers of another answer (an interim one) afresh.
size_t on_range_header(char *data, size_t size, size_t nmemb, void *ud) {
  read_xfer *x = static_cast<read_xfer *>(ud);
  const size_t n = size * nmemb;
  const char *end = data + n;
  static const char k_name[] = "content-range:";
  if (n >= 5 && strncmp(data, "HTTP/", 5) == 0) {
    x->answer.has_range = false;
  } else if (n > sizeof k_name - 1 && strncasecmp(data, k_name, sizeof k_name - 1) == 0) {
    const char *c = data + sizeof k_name - 1;
    while (c < end && (*c == ' ' || *c == '\t')) ++c;
    uint64_t first, last, total = 0;
    bool ok = end - c > 6 && strncasecmp(c, "bytes ", 6) == 0;
    if (ok) c += 6;
    ok = ok && parse_u64(&c, end, &first) && c < end && *c++ == '-' && parse_u64(&c, end, &last) && c < end &&
         *c++ == '/';
    bool star = ok && c < end && *c == '*';
    if (star) ++c;
    ok = ok && (star || (parse_u64(&c, end, &total) && total <= INT64_MAX));
    x->answer.has_range = ok;
    x->answer.first = first;
    x->answer.last = last;
    x->answer.total = ok && !star ? static_cast<int64_t>(total) : -1;
  }
  return n;
}

// The body: its bytes from the file's position pos on; those before the
// offset wanted (a whole-file answer, or the part of a paused piece taken
// already) are passed over, at most room are taken. A piece that does not
// fit pauses a whole-file answer (curl gives the piece again when it goes
// on) and ends a range answer.
size_t on_range(char *data, size_t size, size_t nmemb, void *ud) {
  read_xfer *x = static_cast<read_xfer *>(ud);
  const size_t n = size * nmemb;
  if (!x->judged) {
    x->judged = true;
    curl_easy_getinfo(x->s->easy, CURLINFO_RESPONSE_CODE, &x->answer.status);
    x->head = bk_read_head(&x->ask, &x->answer);
    if (x->head.kind != BK_READ_EXACT && x->head.kind != BK_READ_WHOLE) return 0;
    x->whole = x->head.kind == BK_READ_WHOLE;
    x->pos = x->whole ? 0 : x->ask.offset;
    x->room = x->head.take;
  }
  const uint64_t at = x->ask.offset + x->got;
  const size_t before = x->pos >= at ? 0 : at - x->pos < n ? static_cast<size_t>(at - x->pos) : n;
  const size_t avail = n - before;
  const size_t take = avail < x->room - x->got ? avail : static_cast<size_t>(x->room - x->got);
  if (take) memcpy(x->dst + x->got, data + before, take);
  x->got += take;
  if (before + take == n) {
    x->pos += n;
    return n;
  }
  x->full = true;
  if (x->whole) {
    x->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  // More than was asked for: the rest is not wanted.
  return 0;
}

// Drives the read's transfer (already in the multi handle when paused)
// until it ends, pauses with the buffer full, is cancelled or stays silent
// for the timeout. The handle stays in the multi handle only when paused.
CURLcode drive_read(session *s, const volatile int *cancel, bool *cancelled) {
  *cancelled = false;
  // A new request is bounded by request_timeout_ms until its first body
  // byte (its head judged); a kept answer that goes on is not.
  const bool fresh = !s->streaming;
  const uint64_t started = now_ms();
  bool overdue = false;
  CURLMcode mc = CURLM_OK;
  if (!s->streaming) mc = curl_multi_add_handle(s->multi, s->easy);
  s->streaming = false;
  if (mc != CURLM_OK) return mc == CURLM_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_SEND_ERROR;
  CURLcode res = CURLE_OK;
  bool idle = false, done = false;
  uint64_t last = now_ms(), seen = received(s->easy);
  for (int running = 1;;) {
    mc = curl_multi_perform(s->multi, &running);
    if (mc != CURLM_OK) break;
    int queued;
    for (CURLMsg *m; (m = curl_multi_info_read(s->multi, &queued)) != nullptr;)
      if (m->msg == CURLMSG_DONE && m->easy_handle == s->easy) {
        res = m->data.result;
        done = true;
      }
    if (done || !running) break;
    if (s->rx.paused) {
      s->streaming = true; // kept for the next read in order
      return CURLE_OK;
    }
    if (cancel_seen(cancel)) {
      *cancelled = true;
      break;
    }
    const uint64_t now = now_ms(), got = received(s->easy);
    if (fresh && !s->rx.judged && now - started >= s->request_timeout_ms) {
      overdue = true;
      break;
    }
    if (got != seen) {
      seen = got;
      last = now;
    } else if (now - last >= s->timeout_ms) {
      idle = true;
      break;
    }
    mc = curl_multi_poll(s->multi, nullptr, 0, bk_curl_wait_ms, nullptr);
    if (mc != CURLM_OK) break;
  }
  curl_multi_remove_handle(s->multi, s->easy);
  if (overdue) {
    request_overdue(s);
    return CURLE_OPERATION_TIMEDOUT;
  }
  if (idle) {
    snprintf(s->errbuf, sizeof s->errbuf, "no answer for %llu ms (timeout_ms)",
             static_cast<unsigned long long>(s->timeout_ms));
    return CURLE_OPERATION_TIMEDOUT;
  }
  if (*cancelled) return CURLE_ABORTED_BY_CALLBACK;
  if (mc == CURLM_OUT_OF_MEMORY) return CURLE_OUT_OF_MEMORY;
  if (mc != CURLM_OK) return CURLE_SEND_ERROR;
  return res;
}

// One request for the bytes x->ask names into x->dst: a paused whole-file
// answer of the same URL goes on when the offset has not gone back past
// it, else a new ranged GET. The answer's verdict in *v.
int ask_once(session *s, const char *url, const volatile int *cancel, const char *canon, bk_read_verdict *v) {
  read_xfer *x = &s->rx;
  x->got = 0;
  x->full = x->paused = false;
  bool go_on = s->streaming && s->stream_url && strcmp(s->stream_url, url) == 0 && x->ask.offset >= x->pos;
  CURLcode res;
  bool cancelled = false;
  if (go_on) {
    x->room = bk_read_wanted(&x->ask);
    curl_easy_setopt(s->easy, CURLOPT_XFERINFODATA, const_cast<volatile int *>(cancel));
    // The piece held back is given again from here on.
    curl_easy_pause(s->easy, CURLPAUSE_CONT);
    res = x->paused ? CURLE_OK : drive_read(s, cancel, &cancelled);
    if (x->paused) s->streaming = true;
    if (res != CURLE_OK && !cancelled && res != CURLE_OUT_OF_MEMORY && !bk_alloc_watch_failed()) {
      // The kept answer broke off (the server closed it while it waited
      // for this read): the bytes that came are the file's, the rest is
      // asked for anew.
      if (x->got > 0) {
        x->answer.got = x->got;
        *v = bk_read_judge(&x->ask, &x->answer);
        return 0;
      }
      go_on = false;
      x->full = x->paused = false;
    }
  }
  if (!go_on) {
    char range[64];
    const uint64_t n = x->ask.len - 1 > UINT64_MAX - x->ask.offset ? UINT64_MAX - x->ask.offset : x->ask.len - 1;
    snprintf(range, sizeof range, "%llu-%llu", static_cast<unsigned long long>(x->ask.offset),
             static_cast<unsigned long long>(x->ask.offset + n));
    x->judged = x->whole = false;
    x->answer = bk_read_answer{0, false, 0, 0, -1, 0, false};
    prepare(s, url, cancel);
    free(s->stream_url);
    s->stream_url = strdup(url);
    if (!s->stream_url) return bk_fail(TARNU_OOM, "upnp: read '%s': out of memory", canon);
    curl_easy_setopt(s->easy, CURLOPT_RANGE, range);
    curl_easy_setopt(s->easy, CURLOPT_HEADERFUNCTION, on_range_header);
    curl_easy_setopt(s->easy, CURLOPT_HEADERDATA, x);
    curl_easy_setopt(s->easy, CURLOPT_WRITEFUNCTION, on_range);
    curl_easy_setopt(s->easy, CURLOPT_WRITEDATA, x);
    res = drive_read(s, cancel, &cancelled);
    if (!x->judged) {
      // No body came: the head is judged now.
      curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &x->answer.status);
      x->head = bk_read_head(&x->ask, &x->answer);
      x->judged = res == CURLE_OK;
    }
  }
  if (x->judged && x->head.kind == BK_READ_FAIL) {
    *v = x->head;
    return 0;
  }
  if (res != CURLE_OK && !(res == CURLE_WRITE_ERROR && x->full)) {
    if (res == CURLE_WRITE_ERROR && x->judged && x->head.kind == BK_READ_END) {
      *v = x->head;
      return 0;
    }
    return transfer_failure(s, res, cancelled, "read", canon);
  }
  x->answer.got = x->got;
  // A whole-file answer cut short by the buffer's end, or paused: all
  // that was asked came.
  *v = bk_read_judge(&x->ask, &x->answer);
  return 0;
}

void stream_end(session *s) {
  if (s->streaming) curl_multi_remove_handle(s->multi, s->easy);
  s->streaming = false;
}

} // namespace

int read_range(session *s, const char *url, uint64_t offset, void *buf, uint64_t len, int64_t size, uint64_t *got,
               const char *canon, const volatile int *cancel) {
  *got = 0;
  if (cancel_seen(cancel)) return bk_fail(TARNU_CANCELLED, "upnp: read '%s': cancelled", canon);
  if (s->streaming && !(s->stream_url && strcmp(s->stream_url, url) == 0 && offset >= s->rx.pos)) stream_end(s);
  s->rx.s = s;
  uint64_t total = 0, progress = now_ms();
  for (int asks = 0, empty = 0;;) {
    s->rx.ask = bk_read_ask{offset + total, len - total, size};
    s->rx.dst = static_cast<char *>(buf) + total;
    bk_read_verdict v;
    if (const int rc = ask_once(s, url, cancel, canon, &v)) {
      stream_end(s);
      return rc;
    }
    ++asks;
    if (v.kind == BK_READ_FAIL) {
      stream_end(s);
      return bk_fail(v.code, "upnp: read '%s': %s", canon, v.why);
    }
    if (v.kind != BK_READ_END) total += v.take;
    if (v.kind != BK_READ_AGAIN) break;
    // A short answer before the known end: asked again from where it
    // ended, a bounded number of times and for a bounded time.
    empty = v.take ? 0 : empty + 1;
    if (v.take) progress = now_ms();
    if (asks >= k_max_asks || empty >= k_max_empty || now_ms() - progress >= s->timeout_ms) {
      stream_end(s);
      return bk_fail(TARNU_TRANSPORT,
                     "upnp: read '%s': asked bytes %llu-%llu of %lld, the server sent %llu of them in %d answers",
                     canon, static_cast<unsigned long long>(offset),
                     static_cast<unsigned long long>(offset + len - 1), static_cast<long long>(size),
                     static_cast<unsigned long long>(total), asks);
    }
  }
  *got = total;
  return 0;
}

} // namespace upnp
