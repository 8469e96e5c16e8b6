// SPDX-License-Identifier: MIT
// One curl transfer driven to its end through a multi handle, so that a
// cancel is seen while the server is silent. A library of its own
// (tarnu_backend_curl, linking libcurl), so that only the backends that
// speak through curl depend on it.
#pragma once

#include <curl/curl.h>
#include <stdint.h>

// The longest one wait lasts: a cancel is seen at most this long after it
// is raised (curl's progress callback alone can be a second apart while
// nothing arrives).
constexpr long bk_curl_wait_ms = 20;

// How a driven transfer ended.
struct bk_curl_outcome {
  CURLcode result;  // the transfer's own end; CURLE_OK also when cancelled or when the multi interface failed
  CURLMcode multi;  // CURLM_OK unless the multi interface failed
  bool cancelled;   // the request's flag or tarnu_cancel_requested() ended it
  bool idle;        // idle_ms passed without a byte of the answer
};

// Adds easy to multi, runs the transfer set up on it (connecting, TLS, the
// request and the answer all happen inside curl_multi_perform, which never
// blocks) until it ends, the multi interface fails or a cancel is seen
// between waits of at most bk_curl_wait_ms, and removes it again. The easy
// handle's own options (CURLOPT_TIMEOUT_MS, the connect timeout) bound the
// transfer's time; idle_ms, when not 0, also ends it once that long has
// passed without a byte of the answer (headers or body) arriving, counted
// from the start. cancel may be NULL.
bk_curl_outcome bk_curl_drive(CURLM *multi, CURL *easy, const volatile int *cancel, uint64_t idle_ms = 0);
