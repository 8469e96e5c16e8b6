// SPDX-License-Identifier: MIT
// The upnp backend's connection to one media server: the device's origin,
// the content directory's control URL, and the HTTP requests (one curl
// easy and one multi handle, kept between requests) that the operations
// (upnp.cpp) make.
#pragma once

#include <curl/curl.h>
#include <stddef.h>
#include <stdint.h>

#include "didl.h"

namespace upnp {

constexpr const char *k_id = "upnp";

struct session {
  CURL *easy;
  CURLM *multi;        // drives every request; its connection cache keeps the connection
  char *scheme, *host; // of the device description's URL, lower case
  long port;           // its effective port
  char *control;       // the ContentDirectory's control URL, absolute
  uint64_t timeout_ms;
  char errbuf[CURL_ERROR_SIZE];
};

// Whether the call under way was cancelled: the request's flag (a list
// page's or a read's) or the library's word for any operation.
bool cancel_seen(const volatile int *cancel);

// Reads the device description at url and finds the control URL (resolved
// against the description's URLBase or its own URL; it must stay on the
// device's host). 0 or a status code with its message.
int session_open(session *s, const char *url, uint64_t timeout_ms);
void session_close(session *s);

// One Browse of the children of object id, from index start, at most count
// of them; every object goes to p's callback as the answer streams in. 0 or
// a status code with its message naming word and canon.
int browse(session *s, const char *id, uint64_t start, uint64_t count, browse_parser *p, const char *word,
           const char *canon, const volatile int *cancel);

// Whether url (n bytes) is an http(s) URL of the device's own origin
// (scheme, host, port) without credentials; its normalized text (percent-
// encoded where it was not) in *out (free it) when so. false also when
// memory ran out (*oom set).
bool same_origin(const session *s, const char *url, size_t n, char **out, bool *oom);

// Reads bytes offset..offset+len-1 of the resource at url (same origin,
// normalized) into buf; *got is how many came (fewer only at its end).
int read_range(session *s, const char *url, uint64_t offset, void *buf, uint64_t len, uint64_t *got,
               const char *canon, const volatile int *cancel);

} // namespace upnp
