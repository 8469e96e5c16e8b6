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
#include "read_rule.h"

namespace upnp {

constexpr const char *k_id = "upnp";

struct session;

// One read's transfer: what it asked, what the answer's head said, where
// its bytes go. A whole-file answer (a server that ignores ranges) is
// paused once the buffer is full and goes on at the next read of the same
// URL that does not go back before pos, so that its bytes are sent once.
struct read_xfer {
  session *s;
  bk_read_ask ask;
  bk_read_answer answer;
  bk_read_verdict head;
  bool judged, whole, full, paused;
  char *dst;
  uint64_t room, got;
  uint64_t pos; // the file's byte the answer gives next
};

struct session {
  CURL *easy;
  CURLM *multi;        // drives every request; its connection cache keeps the connection
  char *scheme, *host; // of the device description's URL, lower case
  long port;           // its effective port
  char *control;       // the ContentDirectory's control URL, absolute
  uint64_t timeout_ms;         // the longest wait for a byte
  uint64_t request_timeout_ms; // the longest one request may take (a read's: until its first body byte)
  char errbuf[CURL_ERROR_SIZE];
  read_xfer rx;
  bool streaming;   // rx's whole-file answer is paused, its handle still in multi
  char *stream_url; // the URL of rx's answer
};

// Whether the call under way was cancelled: the request's flag (a list
// page's or a read's) or the library's word for any operation.
bool cancel_seen(const volatile int *cancel);

// Reads the device description at url and finds the control URL (resolved
// against the description's URLBase or its own URL; it must stay on the
// device's host). timeout_ms bounds each wait for a byte (and connecting),
// request_timeout_ms each whole request. 0 or a status code with its
// message.
int session_open(session *s, const char *url, uint64_t timeout_ms, uint64_t request_timeout_ms);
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
// size is the resource's size, -1 when unknown. Every answer is judged by
// the common read rule: a range from another place fails, a short one
// before the known end is asked again (bounded), a whole-file answer is
// read through and kept for the next read in order.
int read_range(session *s, const char *url, uint64_t offset, void *buf, uint64_t len, int64_t size, uint64_t *got,
               const char *canon, const volatile int *cancel);

} // namespace upnp
