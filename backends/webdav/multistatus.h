// SPDX-License-Identifier: MIT
// The multistatus answer of a PROPFIND, read as it streams in, and the
// placing of its hrefs under the folder that was asked for.
//
// The parser (expat, with namespaces) hands over one response at a time:
// its first href and the properties of its propstat blocks whose status is
// 2xx (resource type, content length, last modification). Memory grows
// with the entries, never with the markup: only the texts of href, status,
// getcontentlength and getlastmodified are kept, each with a bound, and the
// nesting depth is bounded. A document with a DTD or an entity declaration
// is refused before anything in it is used, and nothing outside the
// document is ever read.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct ms_response {
  const char *href; // the first href's text, trimmed; not NUL-terminated
  size_t href_len;
  bool is_collection;
  bool has_size;
  int64_t size;
  bool has_mtime;
  int64_t mtime_ms;
};

// Called at the end of each response element that has an href and no
// failing status of its own. Returns 0 to go on, else a status code that
// stops the parse and becomes ms_feed's result.
typedef int (*ms_on_response)(void *ctx, const ms_response *r);

struct ms_parser;

// 0, or TARNU_OOM.
int ms_create(ms_parser **out, ms_on_response on_response, void *ctx);
void ms_free(ms_parser *p);
// Feeds the next n bytes; last marks the end of the document. 0, TARNU_OOM,
// the callback's code, or TARNU_TRANSPORT with the reason in ms_error.
int ms_feed(ms_parser *p, const char *data, size_t n, bool last);
// Why the parse failed: expat's reason with line and column, or the rule
// that refused the document.
const char *ms_error(const ms_parser *p);
// True when the parse was stopped by the callback's code (whose message,
// if any, the callback gave).
bool ms_stopped_by_callback(const ms_parser *p);

// Where an href lies. The base is the folder that was asked for: its
// origin (scheme, host, port) and its path, given as decoded segments.
struct ms_base {
  const char *scheme; // "http" or "https"
  const char *host;   // as in the root URL, compared without regard to case
  long port;          // the effective port (80, 443 or the URL's)
  const char *const *segs; // decoded path segments of the base
  const size_t *seg_lens;
  size_t nsegs;
};

enum ms_place {
  MS_ELSEWHERE, // another origin, outside the base, deeper down, or a path with "." or ".."
  MS_SELF,      // the base itself
  MS_CHILD,     // a direct child: *name (decoded, in scratch) of *name_len bytes
};

// Places href (an absolute path or a full URL; percent-escapes in either
// case, reserved characters raw or escaped, doubled and trailing slashes
// allowed) against base. scratch has room for href_len bytes and receives
// the child's decoded name.
ms_place ms_place_href(const ms_base *base, const char *href, size_t href_len, char *scratch,
                       const char **name, size_t *name_len);

// Splits a path ("/a/b%20c/", as in a URL) into decoded segments: the
// segments are written one after the other into w (room for n bytes), their
// lengths into lens (room for n entries). Empty segments are dropped.
// Returns the number of segments, or -1 for a "." or ".." segment.
long ms_split_path(const char *path, size_t n, char *w, size_t *lens);
