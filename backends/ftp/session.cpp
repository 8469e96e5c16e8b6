// SPDX-License-Identifier: MIT
// The ftp backend's requests: URLs built from raw segments, and each
// request driven through curl's multi interface so that a cancel is seen
// in every wait (connect, TLS, login, each command and the data).
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "alloc_watch.h"
#include "curl_wait.h"
#include "fail.h"
#include "locator.h"
#include "session.h"

namespace ftp {

namespace {

size_t on_write(char *data, size_t size, size_t nmemb, void *ud) {
  request *r = static_cast<request *>(ud);
  const size_t n = size * nmemb;
  r->data_seen = true;
  if (r->on_data && r->on_data(r->ud, data, n) != 0) return 0;
  return n;
}

// A reply line kept for a message: printable ASCII only, cut to fit.
void keep_line(char *out, size_t cap, const char *line, size_t n) {
  size_t k = 0;
  for (size_t i = 0; i < n && k + 1 < cap; ++i) out[k++] = (line[i] >= 0x20 && line[i] < 0x7f) ? line[i] : '?';
  out[k] = '\0';
}

// Every socket curl opens. The one opened after a passive reply is a data
// connection: curl aims it at the control connection's host
// (CURLOPT_FTP_SKIP_PASV_IP) but takes the port from the reply, and a
// privileged port is refused (a server's reply must not make this side
// connect to another service of that host).
curl_socket_t on_open_socket(void *ud, curlsocktype purpose, curl_sockaddr *a) {
  request *r = static_cast<request *>(ud);
  if (r && r->pasv_next && purpose == CURLSOCKTYPE_IPCXN) {
    r->pasv_next = false;
    long port = -1;
    if (a->family == AF_INET) port = ntohs(reinterpret_cast<const sockaddr_in *>(&a->addr)->sin_port);
    if (a->family == AF_INET6) port = ntohs(reinterpret_cast<const sockaddr_in6 *>(&a->addr)->sin6_port);
    if (port >= 0 && port < 1024) {
      r->bad_port = port == 0 ? -1 : port;
      return CURL_SOCKET_BAD;
    }
  }
  return socket(a->family, a->socktype, a->protocol);
}

bool mentions_tls(const char *text) {
  for (const char *p = text; *p; ++p)
    if ((strncasecmp(p, "TLS", 3) == 0 || strncasecmp(p, "SSL", 3) == 0)) return true;
  return false;
}

} // namespace

long long clock_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

bool retry_after_421(const ftp_state *s, const request *r, int *tries, long long since) {
  if (!r->closing[0] || mentions_tls(r->closing) || *tries >= k_busy_tries) return false;
  // 100, 200, 400, 800, 1000, 1000 ms: about 3.5 s in all at most.
  const long long wait = *tries < 4 ? 100LL << *tries : 1000;
  const long long until = clock_ms() + wait;
  if (until - since > static_cast<long long>(s->timeout_ms)) return false;
  ++*tries;
  while (clock_ms() < until) {
    if (cancel_seen(r->cancel)) return false;
    usleep(20 * 1000);
  }
  return !cancel_seen(r->cancel);
}

void replies_reset(request *r) {
  r->closing[0] = r->refusal[0] = '\0';
  r->auth_ok = r->pasv_next = r->data_seen = false;
  r->bad_port = 0;
}

void replies_watch(CURL *e, request *r) {
  curl_easy_setopt(e, CURLOPT_HEADERDATA, r);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, r);
}

// A reply line of the control connection, its line end dropped.
size_t on_header(char *data, size_t size, size_t nmemb, void *ud) {
  request *r = static_cast<request *>(ud);
  const size_t n = size * nmemb;
  size_t len = n;
  while (len > 0 && (data[len - 1] == '\n' || data[len - 1] == '\r')) --len;
  if (len >= 4 && (data[3] == ' ' || data[3] == '-') && data[0] >= '1' && data[0] <= '5') {
    if (memcmp(data, "421", 3) == 0) {
      keep_line(r->closing, sizeof r->closing, data, len);
    } else if (memcmp(data, "234", 3) == 0) {
      r->auth_ok = true;
    } else if (memcmp(data, "227 ", 4) == 0 || memcmp(data, "229 ", 4) == 0) {
      r->pasv_next = true;
    } else if (data[0] == '4' || data[0] == '5') {
      keep_line(r->refusal, sizeof r->refusal, data, len);
    }
  }
  if (r->on_reply && r->on_reply(r->ud, data, len) != 0) return 0;
  return n;
}

// A nonzero return ends the transfer with CURLE_ABORTED_BY_CALLBACK, which perform() turns into
// TARNU_CANCELLED. curl calls this only because session_setup() sets CURLOPT_NOPROGRESS to 0.
int on_progress(void *ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return cancel_seen(static_cast<request *>(ud)->cancel) ? 1 : 0;
}

bool cancel_seen(const volatile int *cancel) { return bk_cancelled(cancel) || tarnu_cancel_requested() != 0; }

int oom(const char *word, const char *path) { return bk_fail(TARNU_OOM, "ftp: %s '%s': out of memory", word, path); }

int session_setup(ftp_state *s, const char *user, const char *password, bool insecure, uint64_t connect_ms) {
  s->easy = curl_easy_init();
  s->multi = curl_multi_init();
  if (!s->easy || !s->multi) return bk_fail(TARNU_OOM, "ftp: open: out of memory");
  CURL *e = s->easy;
  CURLcode r = CURLE_OK;
  auto set = [&](CURLoption o, auto v) {
    if (r == CURLE_OK) r = curl_easy_setopt(e, o, v);
  };
  set(CURLOPT_NOSIGNAL, 1L);
  // No cache of resolved names: curl resolves the host again for each
  // passive data connection and keys the entry by host and port, and the
  // port is new each time, so the cache would only grow, an entry for every
  // transfer of a long session, and never be hit.
  set(CURLOPT_DNS_CACHE_TIMEOUT, 0L);
  set(CURLOPT_PROTOCOLS_STR, "ftp,ftps");
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, on_progress);
  set(CURLOPT_WRITEFUNCTION, on_write);
  set(CURLOPT_HEADERFUNCTION, on_header);
  set(CURLOPT_ERRORBUFFER, s->errbuf);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_ms));
  set(CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>((s->timeout_ms + 999) / 1000));
  // Passive mode only, and the data connection goes to the control
  // connection's host whatever address a PASV reply names.
  set(CURLOPT_FTPPORT, static_cast<char *>(nullptr));
  set(CURLOPT_FTP_SKIP_PASV_IP, 1L);
  set(CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
  set(CURLOPT_FTP_USE_EPSV, 1L);
  if (s->tls && !s->implicit_tls) set(CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  set(CURLOPT_SSL_VERIFYPEER, insecure ? 0L : 1L);
  set(CURLOPT_SSL_VERIFYHOST, insecure ? 0L : 2L);
  if (s->ca_file) set(CURLOPT_CAINFO, s->ca_file);
  if (user) {
    set(CURLOPT_USERNAME, user);
    set(CURLOPT_PASSWORD, password ? password : "");
  }
  if (r != CURLE_OK)
    return r == CURLE_OUT_OF_MEMORY ? bk_fail(TARNU_OOM, "ftp: open: out of memory")
                                    : bk_fail(TARNU_BAD_CONFIG, "ftp: open: %s", curl_easy_strerror(r));
  return 0;
}

int convert(iconv_t cd, const char *in, size_t n, char **out, size_t *out_n) {
  // Room for four output bytes per input byte, and four more for a closing shift sequence: 3 bytes
  // in give 16. A conversion that needs more fails in iconv and returns 1, like bytes that are not
  // valid in the charset.
  const size_t cap = 4 * n + 4;
  char *buf = static_cast<char *>(malloc(cap));
  if (!buf) return -1;
  // The descriptor is shared by every conversion, and one that failed midway may have left it in a
  // shifted state, so it is reset first.
  iconv(cd, nullptr, nullptr, nullptr, nullptr);
  char *src = const_cast<char *>(in), *dst = buf;
  size_t src_left = n, dst_left = cap;
  // The second call, without input, writes the sequence that returns a stateful charset to its
  // initial state. Both outputs are set only after both calls succeed.
  if (iconv(cd, &src, &src_left, &dst, &dst_left) == static_cast<size_t>(-1) ||
      iconv(cd, nullptr, nullptr, &dst, &dst_left) == static_cast<size_t>(-1)) {
    free(buf);
    return 1;
  }
  *out = buf;
  *out_n = cap - dst_left;
  return 0;
}

namespace {

// rel's segments in the server's charset, in out (free it); a segment that
// does not convert stays as it is. false when memory ran out.
bool server_segments(const ftp_state *s, const bk_segments &rel, bk_segments *out) {
  // The same bound convert() uses, summed over the segments, so neither a converted nor an
  // unconverted one can overrun the buffer: lengths 3 and 5 give 16 + 24 = 40. On false, what was
  // allocated stays in out for the caller to free.
  size_t total = 0;
  for (size_t i = 0; i < rel.n; ++i) total += 4 * rel.lens[i] + 4;
  out->bytes = static_cast<char *>(malloc(total + 1));
  out->lens = static_cast<size_t *>(malloc((rel.n + 1) * sizeof(size_t)));
  out->n = 0;
  if (!out->bytes || !out->lens) return false;
  const char *b = rel.bytes;
  size_t w = 0;
  // b moves by the original lengths and w by the converted ones, as the two can differ.
  for (size_t i = 0; i < rel.n; b += rel.lens[i++]) {
    char *conv;
    size_t n;
    const int c = convert(s->to_server, b, rel.lens[i], &conv, &n);
    if (c < 0) return false;
    if (c == 0) {
      memcpy(out->bytes + w, conv, n);
      free(conv);
    } else {
      n = rel.lens[i];
      memcpy(out->bytes + w, b, n);
    }
    out->lens[out->n++] = n;
    w += n;
  }
  return true;
}

} // namespace

// Pointers are cleared once released, so a second call finds nothing to free. The strings and
// segments in s are not released here.
void session_free(ftp_state *s) {
  if (s->multi) curl_multi_cleanup(s->multi);
  if (s->easy) curl_easy_cleanup(s->easy);
  curl_slist_free_all(s->utf8_quote);
  s->utf8_quote = nullptr;
  if (s->from_server) iconv_close(s->from_server);
  if (s->to_server) iconv_close(s->to_server);
  s->from_server = s->to_server = nullptr;
  s->multi = nullptr;
  s->easy = nullptr;
}

namespace {

char *build_url_of(const ftp_state *s, const bk_segments &rel, bool folder) {
  return bk_url_of(s->origin, s->root, rel, folder);
}

char *server_path_of(const ftp_state *s, const bk_segments &rel) {
  // The two extra bytes are for the terminator and for the lone slash of an otherwise empty path.
  size_t need = strlen(s->home) + 2;
  const bk_segments *parts[2] = {&s->root, &rel};
  for (const bk_segments *g : parts)
    for (size_t i = 0; i < g->n; ++i) need += 1 + g->lens[i];
  char *p = static_cast<char *>(malloc(need));
  if (!p) return nullptr;
  size_t k = strlen(s->home);
  memcpy(p, s->home, k);
  while (k > 0 && p[k - 1] == '/') --k;
  for (const bk_segments *g : parts) {
    const char *b = g->bytes;
    for (size_t i = 0; i < g->n; b += g->lens[i++]) {
      p[k++] = '/';
      memcpy(p + k, b, g->lens[i]);
      k += g->lens[i];
    }
  }
  // A home of "/" with no segments has lost its slash above and gets it back here. Home "/srv/"
  // with segments "a" and "b" gives "/srv/a/b".
  if (k == 0) p[k++] = '/';
  p[k] = '\0';
  return p;
}

// Runs f on rel in the server's charset.
template <typename F> char *in_server_charset(const ftp_state *s, const bk_segments &rel, F f) {
  // Only rel is converted; root and home are used as stored. The converted copy is freed right
  // after f returns, so f must not keep pointers into it.
  if (!s->to_server) return f(rel);
  bk_segments conv = {};
  char *out = server_segments(s, rel, &conv) ? f(conv) : nullptr;
  bk_segments_free(&conv);
  return out;
}

} // namespace

char *build_url(const ftp_state *s, const bk_segments &rel, bool folder) {
  return in_server_charset(s, rel, [&](const bk_segments &r) { return build_url_of(s, r, folder); });
}

char *server_path(const ftp_state *s, const bk_segments &rel) {
  if (!s->home) return nullptr;
  return in_server_charset(s, rel, [&](const bk_segments &r) { return server_path_of(s, r); });
}

int perform(ftp_state *s, request *r) {
  r->reply = 0;
  r->result = CURLE_OK;
  replies_reset(r);
  stream_end(s);
  if (cancel_seen(r->cancel)) return TARNU_CANCELLED;
  CURL *e = s->easy;
  // The quote commands: OPTS UTF8 ON where offered, then the request's.
  curl_slist *quote = nullptr;
  bool ok = true;
  const curl_slist *lists[2] = {s->utf8_quote, r->quote};
  for (const curl_slist *l : lists)
    for (; ok && l; l = l->next) {
      curl_slist *more = curl_slist_append(quote, l->data);
      if (more) {
        quote = more;
      } else {
        ok = false;
      }
    }
  CURLcode c = ok ? curl_easy_setopt(e, CURLOPT_URL, r->url) : CURLE_OUT_OF_MEMORY;
  if (c == CURLE_OK) c = curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r->command);
  if (c != CURLE_OK) {
    curl_slist_free_all(quote);
    return oom(r->word, r->canon);
  }
  curl_easy_setopt(e, CURLOPT_QUOTE, quote);
  curl_easy_setopt(e, CURLOPT_NOBODY, r->nobody ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(0));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, r);
  replies_watch(e, r);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, r);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(s->timeout_ms));
  const long long since = clock_ms();
  int tries = 0;
  bk_curl_outcome o;
  do {
    // A 421 before any data (a server that allows one connection and still
    // counts the one closed a moment ago) is tried again briefly.
    replies_reset(r);
    s->errbuf[0] = '\0';
    o = bk_curl_drive(s->multi, e, r->cancel);
    r->result = o.result;
  } while (!o.cancelled && o.multi == CURLM_OK && o.result != CURLE_OK && o.result != CURLE_OUT_OF_MEMORY &&
           !r->data_seen && retry_after_421(s, r, &tries, since));
  const bool cancelled = o.cancelled;
  const CURLMcode mc = o.multi;
  r->result = o.result;
  curl_easy_setopt(e, CURLOPT_QUOTE, static_cast<curl_slist *>(nullptr));
  curl_slist_free_all(quote);
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &r->reply);
  if (cancelled || r->result == CURLE_ABORTED_BY_CALLBACK) {
    if (cancel_seen(r->cancel)) return TARNU_CANCELLED;
  }
  if (mc == CURLM_OUT_OF_MEMORY || r->result == CURLE_OUT_OF_MEMORY ||
      ((mc != CURLM_OK || r->result != CURLE_OK) && bk_alloc_watch_failed()))
    return oom(r->word, r->canon);
  if (mc != CURLM_OK) r->result = CURLE_SEND_ERROR;
  return 0;
}

int failure(const ftp_state *s, const request *r) {
  const char *why = s->errbuf[0] ? s->errbuf : curl_easy_strerror(r->result);
  if (r->bad_port)
    return bk_fail(TARNU_TRANSPORT,
                   "ftp: %s '%s': the server's passive reply named port %ld, a privileged port: a data connection "
                   "goes only to a port of 1024 or above",
                   r->word, r->canon, r->bad_port < 0 ? 0L : r->bad_port);
  if (r->closing[0]) {
    // curl reports every 421 as a timeout; the server's own words say why.
    const bool hint = !s->tls && mentions_tls(r->closing);
    return bk_fail(TARNU_TRANSPORT, "ftp: %s '%s': the server closed the session: %s%s", r->word, r->canon,
                   r->closing, hint ? " (the server asks for TLS: set \"tls\":\"explicit\")" : "");
  }
  switch (r->result) {
    case CURLE_LOGIN_DENIED:
      return bk_fail(TARNU_ACCESS, "ftp: %s '%s': login refused (%s)", r->word, r->canon, why);
    case CURLE_REMOTE_FILE_NOT_FOUND:
      return bk_fail(TARNU_NOT_FOUND, "ftp: %s '%s': no such entry", r->word, r->canon);
    case CURLE_REMOTE_ACCESS_DENIED:
      return bk_fail(TARNU_ACCESS, "ftp: %s '%s': refused (%s)", r->word, r->canon, why);
    case CURLE_QUOTE_ERROR:
      if (r->reply == 550) return bk_fail(TARNU_NOT_FOUND, "ftp: %s '%s': no such entry", r->word, r->canon);
      if (r->reply == 530) return bk_fail(TARNU_ACCESS, "ftp: %s '%s': refused (530)", r->word, r->canon);
      return bk_fail(TARNU_TRANSPORT, "ftp: %s '%s': reply %ld", r->word, r->canon, r->reply);
    case CURLE_USE_SSL_FAILED:
      if (r->auth_ok)
        return bk_fail(TARNU_TRANSPORT,
                       "ftp: %s '%s': the server accepted AUTH TLS but refused TLS on the data connections (PBSZ/PROT "
                       "P refused: %s)",
                       r->word, r->canon, r->refusal[0] ? r->refusal : "no reason given");
      return bk_fail(TARNU_TRANSPORT, "ftp: %s '%s': the server does not offer TLS (AUTH TLS refused)", r->word,
                     r->canon);
    case CURLE_SSL_CACERT_BADFILE:
      if (s->ca_file)
        return bk_fail(TARNU_BAD_CONFIG, "ftp: %s '%s': 'ca_file' '%s' holds no certificate that could be read (%s)",
                       r->word, r->canon, s->ca_file, why);
      break;
    case CURLE_PEER_FAILED_VERIFICATION: {
      long verify = 0;
      curl_easy_getinfo(s->easy, CURLINFO_SSL_VERIFYRESULT, &verify);
      if (verify == 2 || (verify >= 18 && verify <= 21))
        return bk_fail(TARNU_TRANSPORT,
                       "ftp: %s '%s': %s (the server's certificate comes from an issuer not trusted here: name the "
                       "issuing CA's certificate in 'ca_file')",
                       r->word, r->canon, why);
      break;
    }
    default: break;
  }
  return bk_fail(TARNU_TRANSPORT, "ftp: %s '%s': %s", r->word, r->canon, why);
}

} // namespace ftp
