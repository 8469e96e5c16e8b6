// SPDX-License-Identifier: MIT
// The XML a media server answers with, read through the hardened parser of
// backends/common (xml.h): the device description (where the content
// directory's control URL is), and the answer to a Browse, whose Result is
// a DIDL-Lite document carried as text inside the SOAP envelope and parsed
// by a second parser as that text streams in. Only the texts kept are
// stored, each with a bound; memory grows with neither the markup nor the
// number of objects.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace upnp {

// From a device description: the URLBase (if any) and the control URL of
// the first ContentDirectory service, as the document gives them (not yet
// resolved). 0, TARNU_OOM, or TARNU_TRANSPORT with why (a malformed or
// refused document, no such service).
int parse_description(const char *doc, size_t n, char **url_base, char **control_url, char *why, size_t why_len);

// One object of a DIDL-Lite document. Texts are not NUL-terminated and
// live until the callback returns; absent ones have length 0.
struct object {
  uint64_t place; // among the answer's objects, from 0 (those passed over counted too)
  bool container;
  const char *id;
  size_t id_len;
  const char *title;
  size_t title_len;
  const char *date; // dc:date
  size_t date_len;
  const char *year; // upnp:originalYear
  size_t year_len;
  bool has_size;    // of the first res
  int64_t size;
  const char *res;  // the first res's URL
  size_t res_len;
};

// Called at the end of each container or item that has an id. 0 goes on;
// another code stops the parse and becomes browse_feed's result.
typedef int (*on_object)(void *ctx, const object *o);

// What the envelope says besides the objects.
struct browse_counts {
  bool has_returned, has_total, has_update;
  uint64_t returned, total, update_id;
  long fault_code; // a SOAP fault's UPnP error code (0: none); TARNU_TRANSPORT is returned with it
  uint64_t objects; // containers and items the Result held, those passed over (no id, too long an id) too
};

struct browse_parser;

int browse_create(browse_parser **out, on_object cb, void *ctx);
void browse_free(browse_parser *p);
// Feeds the next n bytes of the answer; last marks its end. 0, TARNU_OOM,
// the callback's code, or TARNU_TRANSPORT with the reason in browse_error
// (malformed or refused XML in the envelope or in the Result, a fault, an
// answer that is not a Browse answer).
int browse_feed(browse_parser *p, const char *data, size_t n, bool last);
const char *browse_error(const browse_parser *p);
const browse_counts *browse_result(const browse_parser *p);
bool browse_stopped_by_callback(const browse_parser *p);

// The year of a dc:date ("1999", "1999-05-01", "1999-05-01T10:00:00") or
// of an originalYear, when it is a four-digit year in 1800..9999; else 0.
int32_t year_of(const char *s, size_t n);

} // namespace upnp
