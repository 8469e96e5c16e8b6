// SPDX-License-Identifier: MIT
#include "didl.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tarnu.h"
#include "xml.h"

namespace upnp {
namespace {

// Turns two kinds of server XML into strings, counts and callbacks, with expat handlers that keep
// a stack of the kinds of the open elements. A start handler judges an element by its local name
// and its parent's kind, pushes that kind and picks the text to fill; the text handler appends,
// and the end handler pops and acts on what was gathered. For a Browse this is nested: browse_feed
// drives the envelope parser, whose handlers pass the Result's characters to didl_feed, and
// didl_end calls the caller's callback from within. An inner failure is recorded on the envelope
// parser, whose code browse_feed returns.
constexpr char k_sep = ' ';
// Size of the fixed stacks. The start handlers check it before they push, so a 65th open element
// ends the parse instead of writing past the array.
constexpr size_t k_max_depth = 64;
constexpr size_t k_max_id = 1024;
constexpr size_t k_max_title = 4096;
constexpr size_t k_max_url = 8192;
constexpr size_t k_max_short = 64; // dates, years, counts, codes
constexpr size_t k_acc = 16384;     // Result text gathered per parse call

using text = bk_text;

// The text without white space around it; empty when over its limit.
void trimmed(const text *t, const char **s, size_t *n) {
  // A text past its limit counts as absent: a URL or a number cut short would be a different
  // value, not a shorter one.
  if (t->over) {
    *s = t->p;
    *n = 0;
    return;
  }
  bk_text_trim(t, s, n);
}

// Takes decimal digits only; an empty text, a sign or a blank between digits gives false and
// leaves *out as it was.
bool number_of(const text *t, uint64_t *out) {
  const char *s;
  size_t n;
  trimmed(t, &s, &n);
  // Nineteen digits reach 9999999999999999999 at most, which a uint64_t holds, so the loop needs
  // no overflow check. Leading zeros count towards the nineteen.
  if (n == 0 || n > 19) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
  }
  *out = v;
  return true;
}

// The local part of an expat name ("URI local" or "local").
const char *local_of(const XML_Char *name) {
  // A local name cannot hold a space, so it is what follows the last one. Names are thus compared
  // without their namespace: a title of any namespace is a title here.
  const char *sp = strrchr(name, k_sep);
  return sp ? sp + 1 : name;
}

// expat passes attributes as name, value, name, value and a closing null. The value is expat's and
// lasts only as long as the start handler's call, so one needed longer is copied, as didl_start
// does with the id.
const char *attr(const XML_Char **atts, const char *want) {
  for (size_t i = 0; atts[i]; i += 2)
    if (strcmp(local_of(atts[i]), want) == 0) return atts[i + 1];
  return nullptr;
}

// ---------------------------------------------------------------------------
// The device description

enum desc_elem : unsigned char { D_OTHER, D_ROOT, D_DEVICE_PART, D_URLBASE, D_SERVICE, D_TYPE, D_CONTROL };

// State of one pass over a description. into is the text being filled, or null while characters
// are dropped; type and control are reused by each service, and found keeps the chosen URL apart
// from them.
struct desc_parser {
  bk_xml x;
  size_t depth;
  desc_elem stack[k_max_depth];
  text *into;
  text base, type, control, found;
  bool have_found;
};

// expat may hand over one element's text in several calls, so each piece is appended.
void XMLCALL desc_text(void *ud, const XML_Char *s, int len) {
  desc_parser *p = static_cast<desc_parser *>(bk_xml_user(ud));
  if (p->into && len > 0 && !bk_text_add(p->into, s, static_cast<size_t>(len))) bk_xml_stop(&p->x, TARNU_OOM, "out of memory");
}

void XMLCALL desc_start(void *ud, const XML_Char *name, const XML_Char **) {
  desc_parser *p = static_cast<desc_parser *>(bk_xml_user(ud));
  if (p->depth >= k_max_depth) return bk_xml_stop(&p->x, TARNU_TRANSPORT, "elements nested too deeply");
  const char *l = local_of(name);
  desc_elem e = D_OTHER;
  if (p->depth == 0) {
    if (strcmp(l, "root") != 0) return bk_xml_stop(&p->x, TARNU_TRANSPORT, "not a device description");
    e = D_ROOT;
  } else {
    const desc_elem parent = p->stack[p->depth - 1];
    // An element under root or a device part that is neither URLBase nor service is a device part
    // itself, so services are found at any depth without naming the lists around them: root,
    // device, serviceList, service become D_ROOT, D_DEVICE_PART, D_DEVICE_PART, D_SERVICE.
    if (parent == D_ROOT && strcmp(l, "URLBase") == 0) e = D_URLBASE;
    else if (parent == D_ROOT || parent == D_DEVICE_PART) e = strcmp(l, "service") == 0 ? D_SERVICE : D_DEVICE_PART;
    else if (parent == D_SERVICE && strcmp(l, "serviceType") == 0) e = D_TYPE;
    else if (parent == D_SERVICE && strcmp(l, "controlURL") == 0) e = D_CONTROL;
  }
  p->stack[p->depth++] = e;
  p->into = nullptr;
  // Without this a service lacking a controlURL would be paired with the URL of the service before
  // it.
  if (e == D_SERVICE) {
    bk_text_clear(&p->type);
    bk_text_clear(&p->control);
  }
  if (e == D_URLBASE) p->into = &p->base;
  if (e == D_TYPE) p->into = &p->type;
  if (e == D_CONTROL) p->into = &p->control;
  // A repeated element replaces the earlier text rather than adding to it.
  if (p->into) bk_text_clear(p->into);
}

void XMLCALL desc_end(void *ud, const XML_Char *) {
  desc_parser *p = static_cast<desc_parser *>(bk_xml_user(ud));
  if (p->depth == 0) return;
  p->into = nullptr;
  // The choice waits for the service's end because its type and URL may come in either order. Once
  // one is found, later services are ignored.
  if (p->stack[--p->depth] != D_SERVICE || p->have_found) return;
  static const char k_type[] = "urn:schemas-upnp-org:service:ContentDirectory:";
  const char *t, *c;
  size_t tn, cn;
  trimmed(&p->type, &t, &tn);
  trimmed(&p->control, &c, &cn);
  // The prefix ends in a colon and the type must be longer than it, so ":1" and ":3" both match
  // but a type without a version does not. A matching service whose URL is empty or over its limit
  // is passed over, which leaves a later one its chance.
  if (tn > sizeof k_type - 1 && memcmp(t, k_type, sizeof k_type - 1) == 0 && cn > 0) {
    bk_text_clear(&p->found);
    if (!bk_text_add(&p->found, c, cn)) return bk_xml_stop(&p->x, TARNU_OOM, "out of memory");
    p->have_found = true;
  }
}

// The copy is the caller's to free. An empty text gives an empty string, so null means out of
// memory.
char *dup_trimmed(const text *t) {
  const char *s;
  size_t n;
  trimmed(t, &s, &n);
  char *out = static_cast<char *>(malloc(n + 1));
  if (!out) return nullptr;
  if (n) memcpy(out, s, n);
  out[n] = '\0';
  return out;
}

} // namespace

// On 0 the caller frees both strings, and *url_base is null when the document gives none; on
// failure both are null and why holds the reason.
int parse_description(const char *doc, size_t n, char **url_base, char **control_url, char *why, size_t why_len) {
  *url_base = *control_url = nullptr;
  desc_parser p = {};
  p.base.limit = p.type.limit = p.control.limit = p.found.limit = k_max_url;
  int rc = bk_xml_init(&p.x, &p, k_sep);
  if (rc == 0) {
    XML_SetElementHandler(p.x.xml, desc_start, desc_end);
    XML_SetCharacterDataHandler(p.x.xml, desc_text);
    rc = bk_xml_feed(&p.x, doc, n, true);
    if (rc) snprintf(why, why_len, "%s", bk_xml_error(&p.x));
  } else {
    snprintf(why, why_len, "out of memory");
  }
  if (rc == 0 && !p.have_found) {
    rc = TARNU_TRANSPORT;
    snprintf(why, why_len, "the device has no ContentDirectory service");
  }
  if (rc == 0) {
    *control_url = dup_trimmed(&p.found);
    const char *b;
    size_t bn;
    trimmed(&p.base, &b, &bn);
    if (bn) *url_base = dup_trimmed(&p.base);
    // bn tells a URLBase that is absent, which is fine, from one whose copy failed.
    if (!*control_url || (bn && !*url_base)) {
      free(*control_url);
      free(*url_base);
      *url_base = *control_url = nullptr;
      rc = TARNU_OOM;
      snprintf(why, why_len, "out of memory");
    }
  }
  bk_xml_free(&p.x);
  free(p.base.p);
  free(p.type.p);
  free(p.control.p);
  free(p.found.p);
  return rc;
}

// ---------------------------------------------------------------------------
// The Browse answer and its DIDL-Lite Result

namespace {

enum soap_elem : unsigned char {
  S_OTHER, S_ENVELOPE, S_BODY, S_RESPONSE, S_RESULT, S_RETURNED, S_TOTAL, S_UPDATE, S_FAULT, S_FAULT_CODE,
};
enum didl_elem : unsigned char { X_OTHER, X_ROOT, X_OBJECT, X_TITLE, X_DATE, X_YEAR, X_RES };

} // namespace

// Everything that must outlive one browse_feed call, so the answer may be split at any byte.
// number serves several elements in turn, which works because each is read at its own end tag.
struct browse_parser {
  bk_xml soap, didl;
  // didl_started also tells browse_free whether didl needs freeing, and soap_start whether a
  // Result was seen already; didl_ended is set once the Result parsed to its end.
  bool didl_started, didl_ended;
  on_object cb;
  void *ctx;
  // Tells a code the callback returned from the same code raised by the parse.
  bool by_callback;
  size_t soap_depth, didl_depth;
  soap_elem soap_stack[k_max_depth];
  didl_elem didl_stack[k_max_depth];
  // The text being kept: of the DIDL-Lite parser, and of the envelope's
  // (apart, so that the end of the Result, which feeds its last piece,
  // does not cut a text that piece still adds to).
  text *into, *soap_into;
  text number;           // a count, an UpdateID, a fault's code
  text id, title, date, year, res;
  object obj;
  bool has_res;
  browse_counts counts;
  // The Result's text gathered before it goes to the second parser: expat
  // hands it over in pieces split at every escape, and a parse call per
  // piece would cost more than the parse.
  char *acc;
  size_t acc_n;
};

namespace {

void fail(browse_parser *p, int rc, const char *why) { bk_xml_stop(&p->soap, rc, why); }

void XMLCALL didl_text(void *ud, const XML_Char *s, int len) {
  browse_parser *p = static_cast<browse_parser *>(bk_xml_user(ud));
  if (p->into && len > 0 && !bk_text_add(p->into, s, static_cast<size_t>(len))) bk_xml_stop(&p->didl, TARNU_OOM, "out of memory");
}

void XMLCALL didl_start(void *ud, const XML_Char *name, const XML_Char **atts) {
  browse_parser *p = static_cast<browse_parser *>(bk_xml_user(ud));
  bk_xml_event(&p->didl);
  if (p->didl_depth >= k_max_depth) return bk_xml_stop(&p->didl, TARNU_TRANSPORT, "elements nested too deeply");
  const char *l = local_of(name);
  didl_elem e = X_OTHER;
  if (p->didl_depth == 0) {
    if (strcmp(l, "DIDL-Lite") != 0) return bk_xml_stop(&p->didl, TARNU_TRANSPORT, "the Result is not DIDL-Lite");
    e = X_ROOT;
  } else {
    const didl_elem parent = p->didl_stack[p->didl_depth - 1];
    if (parent == X_ROOT) {
      const bool container = strcmp(l, "container") == 0;
      if (container || strcmp(l, "item") == 0) {
        e = X_OBJECT;
        // Reset for each object, so that one without a title, date or res does not show those of
        // the object before it.
        p->obj = object{};
        p->obj.container = container;
        p->has_res = false;
        bk_text_clear(&p->id);
        bk_text_clear(&p->title);
        bk_text_clear(&p->date);
        bk_text_clear(&p->year);
        bk_text_clear(&p->res);
        if (const char *id = attr(atts, "id")) {
          if (!bk_text_add(&p->id, id, strlen(id))) return bk_xml_stop(&p->didl, TARNU_OOM, "out of memory");
        }
      }
    } else if (parent == X_OBJECT) {
      if (strcmp(l, "title") == 0) e = X_TITLE;
      else if (strcmp(l, "date") == 0) e = X_DATE;
      else if (strcmp(l, "originalYear") == 0) e = X_YEAR;
      else if (strcmp(l, "res") == 0 && !p->has_res) e = X_RES;
    }
  }
  p->didl_stack[p->didl_depth++] = e;
  p->into = nullptr;
  switch (e) {
    case X_TITLE: p->into = &p->title; break;
    case X_DATE: p->into = &p->date; break;
    case X_YEAR: p->into = &p->year; break;
    case X_RES: {
      p->into = &p->res;
      // Set at the start tag, so a first res without a size or a URL still shuts out those after
      // it.
      p->has_res = true;
      text size;
      const char *v = attr(atts, "size");
      uint64_t n;
      size.p = const_cast<char *>(v);
      size.n = v ? strlen(v) : 0;
      // number_of lets through values up to 9999999999999999999, more than an int64_t holds; such
      // a size is left out and the object is still reported.
      if (v && number_of(&size, &n) && n <= INT64_MAX) {
        p->obj.has_size = true;
        p->obj.size = static_cast<int64_t>(n);
      }
      break;
    }
    default: break;
  }
  if (p->into) bk_text_clear(p->into);
}

void XMLCALL didl_end(void *ud, const XML_Char *) {
  browse_parser *p = static_cast<browse_parser *>(bk_xml_user(ud));
  bk_xml_event(&p->didl);
  if (p->didl_depth == 0) return;
  p->into = nullptr;
  if (p->didl_stack[--p->didl_depth] != X_OBJECT) return;
  // Counted whether kept or not: each takes a place in the server's index.
  object &o = p->obj;
  // Taken before the id is checked: if the second of three objects has no id, the callback sees
  // places 0 and 2.
  o.place = p->counts.objects++;
  trimmed(&p->id, &o.id, &o.id_len);
  // The second test uses the untrimmed length, so white space around an id counts towards its
  // bound.
  if (o.id_len == 0 || p->id.n > k_max_id) return;
  // A title is kept as the server gives it, white space included; one past
  // its bound is none.
  o.title = p->title.p;
  o.title_len = p->title.over ? 0 : p->title.n;
  trimmed(&p->date, &o.date, &o.date_len);
  trimmed(&p->year, &o.year, &o.year_len);
  trimmed(&p->res, &o.res, &o.res_len);
  // Both parsers must stop: the inner one that is running, and the envelope's, whose code reaches
  // the caller.
  if (const int rc = p->cb(p->ctx, &o)) {
    p->by_callback = true;
    bk_xml_stop(&p->didl, rc, "stopped");
    fail(p, rc, "stopped");
  }
}

// Runs inside the envelope parser's handlers, which return nothing, so a failure is also recorded
// on that parser to end the outer parse.
int didl_feed(browse_parser *p, const char *s, size_t n, bool last) {
  if (!p->didl_started) {
    if (bk_xml_init(&p->didl, p, k_sep) != 0) return TARNU_OOM;
    XML_SetElementHandler(p->didl.xml, didl_start, didl_end);
    XML_SetCharacterDataHandler(p->didl.xml, didl_text);
    p->didl_started = true;
  }
  const int rc = bk_xml_feed(&p->didl, s, n, last);
  // When the callback stopped the parse, the envelope already holds its code and message, and
  // these must stay.
  if (rc && !p->soap.rc) {
    char why[sizeof p->soap.error];
    snprintf(why, sizeof why, "in the Result: %.140s", bk_xml_error(&p->didl));
    fail(p, rc, why);
  }
  return rc;
}

void XMLCALL soap_text(void *ud, const XML_Char *s, int len) {
  browse_parser *p = static_cast<browse_parser *>(bk_xml_user(ud));
  if (len <= 0 || p->soap_depth == 0) return;
  if (p->soap_stack[p->soap_depth - 1] == S_RESULT) {
    bk_xml_event(&p->soap);
    size_t n = static_cast<size_t>(len);
    // What is gathered goes first, to keep the text in order. With 16000 bytes held and 500
    // arriving, 16500 exceeds 16384: the 16000 are parsed and the 500 start the buffer anew.
    if (p->acc_n + n > k_acc) {
      if (didl_feed(p, p->acc, p->acc_n, false)) return;
      p->acc_n = 0;
    }
    // A piece larger than the buffer is parsed directly; the buffer was emptied just above, so
    // nothing is overtaken.
    if (n > k_acc) {
      didl_feed(p, s, n, false);
      return;
    }
    memcpy(p->acc + p->acc_n, s, n);
    p->acc_n += n;
    return;
  }
  if (p->soap_into == &p->number && !bk_text_add(&p->number, s, static_cast<size_t>(len))) fail(p, TARNU_OOM, "out of memory");
}

void XMLCALL soap_start(void *ud, const XML_Char *name, const XML_Char **) {
  browse_parser *p = static_cast<browse_parser *>(bk_xml_user(ud));
  bk_xml_event(&p->soap);
  if (p->soap_depth >= k_max_depth) return fail(p, TARNU_TRANSPORT, "elements nested too deeply");
  const char *l = local_of(name);
  soap_elem e = S_OTHER;
  if (p->soap_depth == 0) {
    if (strcmp(l, "Envelope") != 0) return fail(p, TARNU_TRANSPORT, "not a SOAP envelope");
    e = S_ENVELOPE;
  } else {
    switch (p->soap_stack[p->soap_depth - 1]) {
      case S_ENVELOPE: e = strcmp(l, "Body") == 0 ? S_BODY : S_OTHER; break;
      case S_BODY:
        if (strcmp(l, "BrowseResponse") == 0) e = S_RESPONSE;
        else if (strcmp(l, "Fault") == 0) e = S_FAULT;
        break;
      case S_RESPONSE:
        // Only the first Result is parsed, since the second parser reads a single document; a
        // later one is ignored.
        if (strcmp(l, "Result") == 0) e = p->didl_started ? S_OTHER : S_RESULT;
        else if (strcmp(l, "NumberReturned") == 0) e = S_RETURNED;
        else if (strcmp(l, "TotalMatches") == 0) e = S_TOTAL;
        else if (strcmp(l, "UpdateID") == 0) e = S_UPDATE;
        break;
      // Elements inside a Fault count as S_FAULT themselves, so errorCode is found however deeply
      // the details wrap it.
      case S_FAULT: e = strcmp(l, "errorCode") == 0 ? S_FAULT_CODE : S_FAULT; break;
      default: break;
    }
  }
  p->soap_stack[p->soap_depth++] = e;
  p->soap_into = nullptr;
  if (e == S_RETURNED || e == S_TOTAL || e == S_UPDATE || e == S_FAULT_CODE) {
    bk_text_clear(&p->number);
    p->soap_into = &p->number;
  }
  // Sets up the second parser before any text comes, which also marks the Result as seen.
  if (e == S_RESULT) didl_feed(p, "", 0, false);
}

void XMLCALL soap_end(void *ud, const XML_Char *) {
  browse_parser *p = static_cast<browse_parser *>(bk_xml_user(ud));
  bk_xml_event(&p->soap);
  if (p->soap_depth == 0) return;
  const soap_elem e = p->soap_stack[--p->soap_depth];
  p->soap_into = nullptr;
  browse_counts &c = p->counts;
  uint64_t v = 0;
  switch (e) {
    case S_RESULT:
      // The last piece is marked as such, so a DIDL-Lite document that breaks off is an error here
      // and didl_ended stays false.
      if (didl_feed(p, p->acc, p->acc_n, true) == 0) p->didl_ended = true;
      p->acc_n = 0;
      break;
    // A count that is no plain number is reported as absent and does not fail the answer.
    case S_RETURNED: c.has_returned = number_of(&p->number, &c.returned); break;
    case S_TOTAL: c.has_total = number_of(&p->number, &c.total); break;
    case S_UPDATE: c.has_update = number_of(&p->number, &c.update_id); break;
    case S_FAULT_CODE:
      // 0 is refused because it stands for "no fault" in browse_counts; the upper bound makes the
      // value fit a long of any width.
      if (number_of(&p->number, &v) && v > 0 && v < 100000) c.fault_code = static_cast<long>(v);
      break;
    case S_FAULT:
      // Nested elements carry S_FAULT too, so the parent is checked to find the Fault itself.
      // Acting at its end means an errorCode within has been read.
      if (p->soap_depth > 0 && p->soap_stack[p->soap_depth - 1] == S_BODY) {
        char why[64];
        snprintf(why, sizeof why, "the server answered with fault %ld", c.fault_code);
        // -1 marks a fault that gave no usable code, so that it still differs from no fault at
        // all.
        if (c.fault_code == 0) c.fault_code = -1;
        fail(p, TARNU_TRANSPORT, why);
      }
      break;
    default: break;
  }
}

} // namespace

int browse_create(browse_parser **out, on_object cb, void *ctx) {
  *out = nullptr;
  // Zeroed memory is the starting state: empty texts, both depths 0, all flags false.
  browse_parser *p = static_cast<browse_parser *>(calloc(1, sizeof *p));
  if (!p) return TARNU_OOM;
  if (!(p->acc = static_cast<char *>(malloc(k_acc))) || bk_xml_init(&p->soap, p, k_sep) != 0) {
    free(p->acc);
    free(p);
    return TARNU_OOM;
  }
  XML_SetElementHandler(p->soap.xml, soap_start, soap_end);
  XML_SetCharacterDataHandler(p->soap.xml, soap_text);
  p->cb = cb;
  p->ctx = ctx;
  p->number.limit = p->date.limit = p->year.limit = k_max_short;
  p->id.limit = k_max_id + 1;
  p->title.limit = k_max_title;
  p->res.limit = k_max_url;
  *out = p;
  return 0;
}

void browse_free(browse_parser *p) {
  if (!p) return;
  bk_xml_free(&p->soap);
  // This parser exists only once a Result has begun.
  if (p->didl_started) bk_xml_free(&p->didl);
  text *const all[] = {&p->number, &p->id, &p->title, &p->date, &p->year, &p->res};
  for (text *t : all) free(t->p);
  free(p->acc);
  free(p);
}

int browse_feed(browse_parser *p, const char *data, size_t n, bool last) {
  int rc = bk_xml_feed(&p->soap, data, n, last);
  // Well-formed XML is not enough: an envelope with counts but no Result fails here. The check
  // needs last, so the caller makes a final call even when no bytes are left, as browse does with
  // n of 0.
  if (rc == 0 && last && !p->didl_ended) {
    rc = TARNU_TRANSPORT;
    bk_xml_stop(&p->soap, rc, "the answer holds no Result");
  }
  return rc;
}

const char *browse_error(const browse_parser *p) { return bk_xml_error(&p->soap); }
// Points into the parser, so it is read before browse_free. It is of use after a failed feed too:
// browse takes the fault code from it.
const browse_counts *browse_result(const browse_parser *p) { return &p->counts; }
bool browse_stopped_by_callback(const browse_parser *p) { return p->by_callback; }

int32_t year_of(const char *s, size_t n) {
  // The length is tested before s[4], because a four-byte text ends there without a NUL.
  // "1999-05-01" passes, "19990501" gives 0.
  if (n < 4 || (n > 4 && s[4] != '-')) return 0;
  int32_t y = 0;
  for (size_t i = 0; i < 4; ++i) {
    if (s[i] < '0' || s[i] > '9') return 0;
    y = y * 10 + (s[i] - '0');
  }
  return y >= 1800 && y <= 9999 ? y : 0;
}

} // namespace upnp
