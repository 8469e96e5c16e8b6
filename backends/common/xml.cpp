// SPDX-License-Identifier: MIT
#include "xml.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "alloc_watch.h"
#include "tarnu.h"

namespace {

// While expat holds more than this of an unfinished token, input is held
// back (see bk_xml_feed).
constexpr uint64_t k_defer_from = 64 * 1024;

// Any DTD, and with it any entity or notation declaration, is refused: no
// entity is ever expanded and nothing outside the document is ever read.
void XMLCALL on_doctype(void *ud, const XML_Char *, const XML_Char *, const XML_Char *, int) {
  bk_xml_stop(static_cast<bk_xml *>(ud), TARNU_TRANSPORT, "a DTD is refused");
}

void XMLCALL on_entity(void *ud, const XML_Char *, int, const XML_Char *, int, const XML_Char *, const XML_Char *,
                       const XML_Char *, const XML_Char *) {
  bk_xml_stop(static_cast<bk_xml *>(ud), TARNU_TRANSPORT, "an entity declaration is refused");
}

int XMLCALL on_external(XML_Parser, const XML_Char *, const XML_Char *, const XML_Char *, const XML_Char *) {
  return XML_STATUS_ERROR;
}

int parse(bk_xml *x, const char *data, size_t n, bool last) {
  while (n > 0 || last) {
    const int chunk = n > (1u << 30) ? (1 << 30) : static_cast<int>(n);
    const bool final = last && static_cast<size_t>(chunk) == n;
    if (XML_Parse(x->xml, data, chunk, final ? 1 : 0) != XML_STATUS_OK) {
      if (x->rc) return x->rc;
      const XML_Error e = XML_GetErrorCode(x->xml);
      if (e == XML_ERROR_NO_MEMORY || bk_alloc_watch_failed()) {
        x->rc = TARNU_OOM;
        snprintf(x->error, sizeof x->error, "out of memory");
      } else {
        x->rc = TARNU_TRANSPORT;
        snprintf(x->error, sizeof x->error, "malformed XML: %s at line %lu, column %lu", XML_ErrorString(e),
                 static_cast<unsigned long>(XML_GetCurrentLineNumber(x->xml)),
                 static_cast<unsigned long>(XML_GetCurrentColumnNumber(x->xml)));
      }
      return x->rc;
    }
    if (x->rc) return x->rc;
    x->fed += static_cast<size_t>(chunk);
    if (x->events != x->events_then) {
      x->events_then = x->events;
      x->seen = x->fed;
    }
    data += chunk;
    n -= static_cast<size_t>(chunk);
    if (final) break;
  }
  return 0;
}

bool hold_add(bk_xml *x, const char *data, size_t n) {
  if (n == 0) return true;
  if (n > x->hold_cap - x->hold_n) {
    size_t cap = x->hold_cap ? x->hold_cap : 64 * 1024;
    while (cap - x->hold_n < n) cap *= 2;
    char *q = static_cast<char *>(realloc(x->hold, cap));
    if (!q) return false;
    x->hold = q;
    x->hold_cap = cap;
  }
  memcpy(x->hold + x->hold_n, data, n);
  x->hold_n += n;
  return true;
}

} // namespace

int bk_xml_init(bk_xml *x, void *user, char sep) {
  *x = bk_xml{};
  static const XML_Memory_Handling_Suite k_memory = {bk_watch_malloc, bk_watch_realloc, bk_watch_free};
  const XML_Char seps[2] = {sep, 0};
  x->xml = XML_ParserCreate_MM(nullptr, &k_memory, sep ? seps : nullptr);
  if (!x->xml) return TARNU_OOM;
  x->user = user;
  XML_SetUserData(x->xml, x);
  XML_SetStartDoctypeDeclHandler(x->xml, on_doctype);
  XML_SetEntityDeclHandler(x->xml, on_entity);
  XML_SetExternalEntityRefHandler(x->xml, on_external);
  XML_SetParamEntityParsing(x->xml, XML_PARAM_ENTITY_PARSING_NEVER);
  return 0;
}

void bk_xml_free(bk_xml *x) {
  if (x->xml) XML_ParserFree(x->xml);
  free(x->hold);
  *x = bk_xml{};
}

void bk_xml_stop(bk_xml *x, int rc, const char *why) {
  if (x->rc) return;
  x->rc = rc;
  snprintf(x->error, sizeof x->error, "%s", why);
  XML_StopParser(x->xml, XML_FALSE);
}

// expat 2.5 scans an unfinished token again from its start on every call,
// so a token arriving in small pieces would cost its length squared. While
// more than k_defer_from bytes have been handed over since the last call
// that reported an event (a bound on the unfinished token, one piece too
// long at most), input is held back until at least as much again has
// come: each new scan at least doubles what it covers, and the whole costs
// time linear in the document.
// (Long text outside the kept elements reports no event either; holding it
// back only makes the pieces larger.)
int bk_xml_feed(bk_xml *x, const char *data, size_t n, bool last) {
  if (x->rc) return x->rc;
  const uint64_t pending = x->fed - x->seen;
  if (pending >= k_defer_from || x->hold_n) {
    if (!hold_add(x, data, n)) {
      x->rc = TARNU_OOM;
      snprintf(x->error, sizeof x->error, "out of memory");
      return x->rc;
    }
    if (!last && x->hold_n < pending) return 0;
    const int rc = parse(x, x->hold, x->hold_n, last);
    x->hold_n = 0;
    return rc;
  }
  return parse(x, data, n, last);
}

bool bk_text_add(bk_text *t, const char *s, size_t n) {
  if (t->over || n == 0) return true;
  if (n > t->limit - t->n) {
    t->over = true;
    return true;
  }
  if (t->n + n > t->cap) {
    size_t cap = t->cap ? t->cap : 64;
    while (cap < t->n + n) cap *= 2;
    char *q = static_cast<char *>(realloc(t->p, cap));
    if (!q) return false;
    t->p = q;
    t->cap = cap;
  }
  memcpy(t->p + t->n, s, n);
  t->n += n;
  return true;
}

void bk_text_trim(const bk_text *t, const char **s, size_t *n) {
  const char *b = t->p, *e = t->p + t->n;
  while (b < e && bk_is_space(*b)) ++b;
  while (e > b && bk_is_space(e[-1])) --e;
  *s = b;
  *n = static_cast<size_t>(e - b);
}
