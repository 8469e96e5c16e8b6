// SPDX-License-Identifier: MIT
#include "multistatus.h"

#include <curl/curl.h>
#include <expat.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "locator.h"
#include "tarnu.h"
#include "xml.h"

namespace {

// Namespace URI and local name come joined by this separator.
constexpr char k_sep = ' ';
constexpr size_t k_max_depth = 64;
constexpr size_t k_max_href = 16384; // far above any path the library takes
constexpr size_t k_max_text = 256;   // status, length, date

// An element's kind depends on its parent as well as its name, so an href is E_HREF directly under
// a response and E_OTHER elsewhere. E_OTHER is inherited by everything beneath it, which is how
// unknown subtrees are passed over.
enum elem : unsigned char {
  E_OTHER,
  E_MULTISTATUS,
  E_RESPONSE,
  E_HREF,
  E_STATUS,
  E_PROPSTAT,
  E_PROP,
  E_RESOURCETYPE,
  E_COLLECTION,
  E_LENGTH,
  E_MODIFIED,
};

// The props of one propstat block, or of the response once merged.
struct props {
  // size and mtime_ms mean something only while their has_ flag is set; the mere presence of an
  // element does not set it, its text must also parse.
  bool collection, has_size, has_mtime;
  int64_t size, mtime_ms;
};

} // namespace

// State carried between calls of ms_feed, since an element may begin in one chunk and end in
// another. The stack tells the handlers where they are; the ps_ fields and the texts hold one
// propstat until its status is known, and merged gathers what the successful ones gave.
struct ms_parser {
  bk_xml x;
  ms_on_response on_response;
  void *ctx;
  // Kept apart from x.rc because a callback may return a code the parser also uses itself, such as
  // TARNU_OOM.
  bool by_callback;   // x.rc came from on_response
  size_t depth;       // open elements
  elem stack[k_max_depth];
  bool collecting;    // the open element's text is kept
  // status serves both a response's own status and that of a propstat. This works because a
  // response's status is judged at its end tag, before a later element can clear the text.
  bk_text href, status, length, modified;
  bool in_response, has_href, response_failed;
  bool ps_collection, ps_has_length, ps_has_modified;
  props merged;
};

namespace {

void stop(ms_parser *p, int rc, const char *why) { bk_xml_stop(&p->x, rc, why); }

// Equal texts; reads no byte of local past its end.
inline bool is_local(const char *local, const char *want) {
  while (*want && *local == *want) ++local, ++want;
  // Both must have ended: "hrefs" against "href" stops with 's' left over, and "hre" stops at its
  // NUL while 'f' is still wanted.
  return *local == *want;
}

// The element's kind from its name ("DAV: local") and its parent's kind.
elem classify(const char *name, elem parent) {
  if (parent == E_OTHER || !(name[0] == 'D' && name[1] == 'A' && name[2] == 'V' && name[3] == ':' && name[4] == k_sep))
    return E_OTHER;
  const char *l = name + 5;
  switch (parent) {
    case E_MULTISTATUS:
      return is_local(l, "response") ? E_RESPONSE : E_OTHER;
    case E_RESPONSE:
      if (is_local(l, "href")) return E_HREF;
      if (is_local(l, "propstat")) return E_PROPSTAT;
      if (is_local(l, "status")) return E_STATUS;
      return E_OTHER;
    case E_PROPSTAT:
      if (is_local(l, "prop")) return E_PROP;
      if (is_local(l, "status")) return E_STATUS;
      return E_OTHER;
    case E_PROP:
      switch (l[0]) {
        case 'r': return is_local(l, "resourcetype") ? E_RESOURCETYPE : E_OTHER;
        case 'g':
          if (is_local(l, "getcontentlength")) return E_LENGTH;
          if (is_local(l, "getlastmodified")) return E_MODIFIED;
          return E_OTHER;
        default: return E_OTHER;
      }
    case E_RESOURCETYPE:
      return is_local(l, "collection") ? E_COLLECTION : E_OTHER;
    default:
      return E_OTHER;
  }
}

// The code of a status line ("HTTP/1.1 404 Not Found"), or 0 when there is
// none to read.
int status_code(const bk_text *t) {
  const char *s;
  size_t n;
  bk_text_trim(t, &s, &n);
  size_t i = 0;
  while (i < n && !bk_is_space(s[i])) ++i;
  while (i < n && bk_is_space(s[i])) ++i;
  // i never passes n, so the subtraction cannot wrap. For "HTTP/1.1 404 Not Found" i is 9 here and
  // the loop below builds 4, 40, 404.
  if (n - i < 3) return 0;
  int code = 0;
  for (size_t k = i; k < i + 3; ++k) {
    if (s[k] < '0' || s[k] > '9') return 0;
    code = code * 10 + (s[k] - '0');
  }
  return code;
}

bool parse_length(const bk_text *t, int64_t *out) {
  const char *s;
  size_t n;
  bk_text_trim(t, &s, &n);
  // Eighteen digits reach at most 999999999999999999, which fits an int64_t, so the loop needs no
  // overflow check. Signs and inner spaces are refused by the digit test.
  if (n == 0 || n > 18) return false;
  int64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

int two_digits(const char *s) {
  return s[0] >= '0' && s[0] <= '9' && s[1] >= '0' && s[1] <= '9' ? (s[0] - '0') * 10 + (s[1] - '0') : -1;
}

// The form nearly every server sends, "Sun, 06 Nov 1994 08:49:37 GMT"
// (RFC 1123), read directly: curl's general date reader costs a scanf
// pass per entry. false when s is not exactly that form.
bool parse_rfc1123(const char *s, size_t n, int64_t *out) {
  static const char k_months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  // The length test must come first: the fixed offsets here and below are read without further
  // bounds checks, and s is not NUL-terminated. The weekday's letters are not compared.
  if (n != 29 || s[3] != ',' || s[4] != ' ' || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s[19] != ':' ||
      s[22] != ':' || s[25] != ' ' || memcmp(s + 26, "GMT", 3) != 0)
    return false;
  int month = -1;
  for (int m = 0; m < 12; ++m)
    if (memcmp(s + 8, k_months + 3 * m, 3) == 0) month = m + 1;
  const int day = two_digits(s + 5), c = two_digits(s + 12), y = two_digits(s + 14);
  const int hh = two_digits(s + 17), mm = two_digits(s + 20), ss = two_digits(s + 23);
  // two_digits gives -1 for anything but digits, which the lower bounds catch. Second 60 is let
  // through for leap seconds and counts as the first second of the next minute.
  if (month < 0 || day < 1 || day > 31 || c < 0 || y < 0 || hh < 0 || hh > 23 || mm < 0 || mm > 59 || ss < 0 ||
      ss > 60)
    return false;
  // Days since 1970-01-01 of a proleptic Gregorian date.
  const int64_t year = c * 100 + y - (month <= 2 ? 1 : 0);
  const int64_t era = year / 400;
  const int64_t yoe = year - era * 400;
  // Years are counted from March, so a leap day falls at the end of its year and needs no special
  // case. For 6 Nov 1994: year 1994, era 4, yoe 394, doy 245 + 5 = 250, doe 144155, days 584388 +
  // 144155 - 719468 = 9075; with 08:49:37 that makes 784111777 seconds.
  const int64_t doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const int64_t days = era * 146097 + doe - 719468;
  *out = ((days * 24 + hh) * 60 + mm) * 60 + ss;
  return true;
}

// RFC 1123, RFC 850 and asctime forms (and what else curl's date reader
// takes); false for anything before 1970 or unreadable.
bool parse_date(const bk_text *t, int64_t *out) {
  const char *s;
  size_t n;
  bk_text_trim(t, &s, &n);
  int64_t secs;
  if (parse_rfc1123(s, n, &secs)) {
    if (secs < 0) return false;
    *out = secs * 1000;
    return true;
  }
  // curl_getdate wants a NUL-terminated string, which the trimmed text is not, hence the copy.
  char buf[k_max_text + 1];
  if (n == 0 || n > k_max_text) return false;
  memcpy(buf, s, n);
  buf[n] = '\0';
  const time_t when = curl_getdate(buf, nullptr);
  // curl_getdate answers -1 for a date it cannot read, so this one test covers both unreadable
  // dates and those before 1970.
  if (when < 0) return false;
  *out = static_cast<int64_t>(when) * 1000;
  return true;
}

// Declared ahead because on_start installs it as the text handler.
void XMLCALL on_text(void *ud, const XML_Char *s, int len);

// Notes that expat got on (see bk_xml_feed).
inline void mark(ms_parser *p) { bk_xml_event(&p->x); }

void XMLCALL on_start(void *ud, const XML_Char *name, const XML_Char **) {
  ms_parser *p = static_cast<ms_parser *>(bk_xml_user(ud));
  // Expat may still deliver some events after it was told to stop; they must not alter the state
  // or replace the first failure.
  if (p->x.rc) return;
  mark(p);
  // stack has k_max_depth slots, so the 65th nested element is refused before the push below could
  // write past the end.
  if (p->depth >= k_max_depth) return stop(p, TARNU_TRANSPORT, "elements nested too deeply");
  elem e;
  if (p->depth == 0) {
    e = strcmp(name, "DAV: multistatus") == 0 ? E_MULTISTATUS : E_OTHER;
    if (e != E_MULTISTATUS) return stop(p, TARNU_TRANSPORT, "not a multistatus document");
  } else {
    e = classify(name, p->stack[p->depth - 1]);
  }
  p->stack[p->depth++] = e;
  // A child element ends the collecting of its parent's text, and on_end does not take it up
  // again: of "/a<x/>b" in an href only "/a" is kept.
  if (p->collecting) XML_SetCharacterDataHandler(p->x.xml, nullptr);
  p->collecting = false;
  switch (e) {
    case E_RESPONSE:
      p->in_response = true;
      p->has_href = false;
      p->response_failed = false;
      p->merged = props{};
      bk_text_clear(&p->href);
      break;
    case E_HREF:
      // Only the first href of a response names it.
      p->collecting = !p->has_href;
      break;
    case E_PROPSTAT:
      // Nothing may leak from the previous propstat: a typical response has one with 200 for the
      // properties found and another with 404 for those missing. The cleared status also lets
      // end_propstat notice that none was given.
      p->ps_collection = p->ps_has_length = p->ps_has_modified = false;
      bk_text_clear(&p->length);
      bk_text_clear(&p->modified);
      bk_text_clear(&p->status);
      break;
    case E_STATUS:
      bk_text_clear(&p->status);
      p->collecting = true;
      break;
    case E_COLLECTION:
      p->ps_collection = true;
      break;
    case E_LENGTH:
      bk_text_clear(&p->length);
      p->ps_has_length = true;
      p->collecting = true;
      break;
    case E_MODIFIED:
      bk_text_clear(&p->modified);
      p->ps_has_modified = true;
      p->collecting = true;
      break;
    default:
      break;
  }
  // Text is reported only inside the elements whose text is kept: expat
  // then skips every other stretch of text without a call.
  if (p->collecting) XML_SetCharacterDataHandler(p->x.xml, on_text);
}

void end_propstat(ms_parser *p) {
  // A propstat without status text counts as successful, while one whose status cannot be read
  // yields 0 and is dropped by the test below.
  const int code = p->status.n ? status_code(&p->status) : 200;
  if (code < 200 || code > 299) return; // absent properties, or refused ones
  if (p->ps_collection) p->merged.collection = true;
  int64_t v;
  // A length that is too long or malformed leaves has_size as it was, so the entry is still
  // reported, just without a size from this block. The date below is treated alike.
  if (p->ps_has_length && !p->length.over && parse_length(&p->length, &v)) {
    p->merged.has_size = true;
    p->merged.size = v;
  }
  if (p->ps_has_modified && !p->modified.over && parse_date(&p->modified, &v)) {
    p->merged.has_mtime = true;
    p->merged.mtime_ms = v;
  }
}

void end_response(ms_parser *p) {
  p->in_response = false;
  // An href over its limit drops the whole response, as a truncated one could name a different
  // entry.
  if (!p->has_href || p->response_failed || p->href.over) return;
  ms_response r;
  // r borrows the parser's href text, which the next response clears, so the callback must copy
  // whatever it wants to keep.
  bk_text_trim(&p->href, &r.href, &r.href_len);
  if (r.href_len == 0) return;
  r.is_collection = p->merged.collection;
  r.has_size = p->merged.has_size;
  r.size = p->merged.size;
  r.has_mtime = p->merged.has_mtime;
  r.mtime_ms = p->merged.mtime_ms;
  if (const int rc = p->on_response(p->ctx, &r)) {
    stop(p, rc, "stopped");
    p->by_callback = true;
  }
}

void XMLCALL on_end(void *ud, const XML_Char *) {
  ms_parser *p = static_cast<ms_parser *>(bk_xml_user(ud));
  if (p->x.rc || p->depth == 0) return;
  mark(p);
  // Popped first, so that stack[depth - 1] below is the parent of the element that just ended.
  const elem e = p->stack[--p->depth];
  if (p->collecting) XML_SetCharacterDataHandler(p->x.xml, nullptr);
  p->collecting = false;
  switch (e) {
    case E_HREF:
      p->has_href = true;
      break;
    case E_STATUS:
      // A status of the response itself (not of a propstat) that is no
      // success leaves the response out.
      if (p->depth > 0 && p->stack[p->depth - 1] == E_RESPONSE) {
        // Unlike in a propstat, an empty or unreadable status gives 0 here and so fails the
        // response.
        const int code = status_code(&p->status);
        if (code < 200 || code > 299) p->response_failed = true;
      }
      break;
    case E_PROPSTAT:
      end_propstat(p);
      break;
    case E_RESPONSE:
      end_response(p);
      break;
    default:
      break;
  }
}

void XMLCALL on_text(void *ud, const XML_Char *s, int len) {
  ms_parser *p = static_cast<ms_parser *>(bk_xml_user(ud));
  if (p->x.rc || !p->collecting || len <= 0) return;
  mark(p);
  bk_text *t = nullptr;
  switch (p->stack[p->depth - 1]) {
    case E_HREF: t = &p->href; break;
    case E_STATUS: t = &p->status; break;
    case E_LENGTH: t = &p->length; break;
    case E_MODIFIED: t = &p->modified; break;
    default: return;
  }
  // Expat may split one stretch of text over several calls, at entities or chunk ends for
  // instance, so pieces are appended and parsed only at the end tag.
  if (!bk_text_add(t, s, static_cast<size_t>(len))) stop(p, TARNU_OOM, "out of memory");
}


} // namespace

int ms_create(ms_parser **out, ms_on_response on_response, void *ctx) {
  *out = nullptr;
  // Zeroed memory is the valid starting state: depth 0, no flags set, texts empty. Until
  // bk_xml_init succeeds there is nothing but the struct itself to release.
  ms_parser *p = static_cast<ms_parser *>(calloc(1, sizeof *p));
  if (!p) return TARNU_OOM;
  if (bk_xml_init(&p->x, p, k_sep) != 0) {
    free(p);
    return TARNU_OOM;
  }
  p->on_response = on_response;
  p->ctx = ctx;
  p->href.limit = k_max_href;
  p->status.limit = p->length.limit = p->modified.limit = k_max_text;
  XML_SetElementHandler(p->x.xml, on_start, on_end);
  *out = p;
  return 0;
}

void ms_free(ms_parser *p) {
  if (!p) return;
  bk_xml_free(&p->x);
  bk_text_free(&p->href);
  bk_text_free(&p->status);
  bk_text_free(&p->length);
  bk_text_free(&p->modified);
  free(p);
}

// The handlers, and through them on_response, run inside this call, so the callback must not free
// the parser.
int ms_feed(ms_parser *p, const char *data, size_t n, bool last) { return bk_xml_feed(&p->x, data, n, last); }

const char *ms_error(const ms_parser *p) { return bk_xml_error(&p->x); }

bool ms_stopped_by_callback(const ms_parser *p) { return p->by_callback; }

// ---------------------------------------------------------------------------
// Hrefs

namespace {

bool prefix_nocase(const char *s, size_t n, const char *prefix) {
  const size_t k = strlen(prefix);
  return n >= k && strncasecmp(s, prefix, k) == 0;
}

bool same_text_nocase(const char *a, size_t n, const char *b) { return strlen(b) == n && strncasecmp(a, b, n) == 0; }

// Whether authority ("[user@]host[:port]") names the base's host and port.
bool same_authority(const ms_base *b, const char *s, size_t n, long default_port) {
  // User information is dropped before the comparison, so "user@host:8080" is judged as
  // "host:8080".
  const char *at = static_cast<const char *>(memchr(s, '@', n));
  if (at) {
    n -= static_cast<size_t>(at + 1 - s);
    s = at + 1;
  }
  size_t host_len = n;
  long port = default_port;
  // The port follows the last ':' that is not inside an IPv6 literal.
  const char *close = static_cast<const char *>(memchr(s, ']', n));
  // For "[::1]:8080" the search starts at the ']', skipping the colons of the address; the host
  // compared is "[::1]", brackets included.
  const char *from = close ? close : s;
  const char *colon = static_cast<const char *>(memchr(from, ':', static_cast<size_t>(s + n - from)));
  if (colon) {
    host_len = static_cast<size_t>(colon - s);
    const char *d = colon + 1;
    // An empty port, as in "host:", keeps the scheme's default.
    if (d < s + n) {
      port = 0;
      for (; d < s + n; ++d) {
        // Testing port before it grows keeps it at 655359 or less, however many digits follow.
        if (*d < '0' || *d > '9' || port > 65535) return false;
        port = port * 10 + (*d - '0');
      }
    }
  }
  return port == b->port && same_text_nocase(s, host_len, b->host);
}

} // namespace

long ms_split_path(const char *path, size_t n, char *w, size_t *lens) {
  long count = 0;
  size_t k = 0;
  for (size_t i = 0; i < n;) {
    while (i < n && path[i] == '/') ++i;
    const size_t start = i;
    while (i < n && path[i] != '/') ++i;
    if (i == start) break;
    // Splitting happens on the raw bytes, so an escaped slash stays inside its segment. Decoding
    // never lengthens a segment, so w cannot overrun: "/a/b%20c/" gives "ab c" in w, lengths 1 and
    // 3, and the result 2.
    const size_t len = bk_percent_decode(path + start, i - start, w + k);
    // Tested after decoding, so that "%2e%2e" is caught as well.
    if ((len == 1 && w[k] == '.') || (len == 2 && w[k] == '.' && w[k + 1] == '.')) return -1;
    lens[count++] = len;
    k += len;
  }
  return count;
}

ms_place ms_place_href(const ms_base *b, const char *href, size_t n, char *scratch, const char **name,
                       size_t *name_len) {
  // href must hold at least one byte, since the first is read unconditionally; end_response passes
  // on no empty one.
  const char *path = href;
  size_t len = n;
  if (path[0] != '/') {
    // A full URL: the same scheme, host and port as the base, or elsewhere.
    const char *scheme_end = static_cast<const char *>(memchr(href, ':', n));
    if (!scheme_end || !same_text_nocase(href, static_cast<size_t>(scheme_end - href), b->scheme) ||
        !prefix_nocase(scheme_end, static_cast<size_t>(href + n - scheme_end), "://"))
      return MS_ELSEWHERE;
    const char *auth = scheme_end + 3;
    const char *slash = static_cast<const char *>(memchr(auth, '/', static_cast<size_t>(href + n - auth)));
    const char *auth_end = slash ? slash : href + n;
    const long default_port = strcmp(b->scheme, "https") == 0 ? 443 : 80;
    if (!same_authority(b, auth, static_cast<size_t>(auth_end - auth), default_port)) return MS_ELSEWHERE;
    // A URL without a path leaves len 0, hence no segments, and is the base itself only if the
    // base has none either.
    path = auth_end;
    len = static_cast<size_t>(href + n - auth_end);
  }
  // Walk the segments, each decoded into scratch, against the base's.
  size_t seg = 0, k = 0;
  const char *child = nullptr;
  size_t child_len = 0;
  for (size_t i = 0; i < len;) {
    while (i < len && path[i] == '/') ++i;
    const size_t start = i;
    while (i < len && path[i] != '/') ++i;
    if (i == start) break;
    // k stays 0 through the base's segments, which overwrite one another, so the child's name
    // lands at the start of scratch. k then moves past it, keeping the name intact if another
    // segment is decoded.
    char *w = scratch + k;
    const size_t dn = bk_percent_decode(path + start, i - start, w);
    if ((dn == 1 && w[0] == '.') || (dn == 2 && w[0] == '.' && w[1] == '.') || memchr(w, '\0', dn))
      return MS_ELSEWHERE;
    if (seg < b->nsegs) {
      // Decoded bytes are compared with regard to case, so differing escapes match but "Docs" and
      // "docs" do not. With the base "dav", "docs": "/dav/docs/" is the base, "/dav/docs/a%20b/"
      // the child "a b", and "/dav" or "/dav/docs/x/y" lie elsewhere.
      if (dn != b->seg_lens[seg] || memcmp(w, b->segs[seg], dn) != 0) return MS_ELSEWHERE;
    } else if (seg == b->nsegs) {
      child = w;
      child_len = dn;
      k += dn;
    } else {
      return MS_ELSEWHERE; // deeper than a direct child
    }
    ++seg;
  }
  if (seg < b->nsegs) return MS_ELSEWHERE;
  if (seg == b->nsegs) return MS_SELF;
  *name = child;
  *name_len = child_len;
  return MS_CHILD;
}
