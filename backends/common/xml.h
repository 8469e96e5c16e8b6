// SPDX-License-Identifier: MIT
// A streaming XML parser hardened for answers from the network: expat with
// its allocations through the allocation watch, any DTD and any entity
// declaration refused before anything in the document is used, nothing
// outside the document ever read, and input fed so that a token arriving in
// small pieces costs time linear in its length. The backend sets its own
// element and text handlers on xml; each handler's first argument is the
// bk_xml, whose user is the backend's parser state.
#pragma once

#include <expat.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

struct bk_xml {
  XML_Parser xml;
  void *user;
  int rc;       // the code that stopped the parse, 0 while it runs
  char error[160];
  uint64_t fed;  // bytes handed to expat
  uint64_t seen; // bytes handed to expat up to the last call that reported an event
  uint64_t events, events_then;
  char *hold;    // input held back while a long token is unfinished
  size_t hold_n, hold_cap;
};

// Makes the parser; sep is expat's namespace separator (0: no namespace
// processing). 0 or TARNU_OOM (x then holds nothing to free).
int bk_xml_init(bk_xml *x, void *user, char sep);
void bk_xml_free(bk_xml *x);

inline void *bk_xml_user(void *ud) { return static_cast<bk_xml *>(ud)->user; }
// Stops the parse with rc (the first stop wins) and why as the reason.
void bk_xml_stop(bk_xml *x, int rc, const char *why);
// A handler notes that the parse got on (an element or kept text): see
// bk_xml_feed.
inline void bk_xml_event(bk_xml *x) { ++x->events; }

// Feeds the next n bytes; last marks the end of the document. 0, TARNU_OOM,
// the code of a stop, or TARNU_TRANSPORT with the reason in bk_xml_error.
int bk_xml_feed(bk_xml *x, const char *data, size_t n, bool last);
// Why the parse failed: expat's reason with line and column, or the rule
// that refused the document.
inline const char *bk_xml_error(const bk_xml *x) { return x->error[0] ? x->error : "no error"; }

// A bounded text kept from the document: what would take it past limit
// marks it over and is dropped, so a hostile peer's endless text costs no
// more memory than the limit.
struct bk_text {
  char *p = nullptr;
  size_t n = 0, cap = 0, limit = 0;
  bool over = false;
};

inline void bk_text_clear(bk_text *t) {
  t->n = 0;
  t->over = false;
}
// Appends n bytes; false only when memory ran out.
bool bk_text_add(bk_text *t, const char *s, size_t n);
inline void bk_text_free(bk_text *t) { free(t->p); }

inline bool bk_is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// The text kept so far without the white space around it (over or not).
void bk_text_trim(const bk_text *t, const char **s, size_t *n);
