// SPDX-License-Identifier: MIT
#include "curl_wait.h"

#include <time.h>

#include "fail.h"
#include "tarnu.h"

namespace {

uint64_t now_ms() {
  timespec ts;
  // The monotonic clock does not jump when the system time is set, so such a change cannot end a
  // transfer as idle.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// The bytes of the answer so far, headers included.
uint64_t received(CURL *easy) {
  curl_off_t body = 0;
  long head = 0;
  curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &body);
  curl_easy_getinfo(easy, CURLINFO_HEADER_SIZE, &head);
  return static_cast<uint64_t>(body) + static_cast<uint64_t>(head);
}

} // namespace

bk_curl_outcome bk_curl_drive(CURLM *multi, CURL *easy, const volatile int *cancel, uint64_t idle_ms) {
  bk_curl_outcome o = {CURLE_OK, curl_multi_add_handle(multi, easy), false, false};
  if (o.multi != CURLM_OK) return o;
  // The idle time runs from here, so a server that never answers is caught too.
  uint64_t last = idle_ms ? now_ms() : 0, seen = 0;
  for (int running = 1;;) {
    o.multi = curl_multi_perform(multi, &running);
    // Looked at before the cancel flag: a transfer that has just finished keeps its result even if
    // a cancel was raised meanwhile.
    if (o.multi != CURLM_OK || !running) break;
    if (bk_cancelled(cancel) || tarnu_cancel_requested() != 0) {
      o.cancelled = true;
      break;
    }
    if (idle_ms) {
      const uint64_t now = now_ms(), got = received(easy);
      // Any change in the count restarts the idle time.
      if (got != seen) {
        seen = got;
        last = now;
      } else if (now - last >= idle_ms) {
        o.idle = true;
        break;
      }
    }
    o.multi = curl_multi_poll(multi, nullptr, 0, bk_curl_wait_ms, nullptr);
    if (o.multi != CURLM_OK) break;
  }
  if (o.multi == CURLM_OK && !o.cancelled && !o.idle) {
    int queued;
    // The transfer's own result arrives as a message on the multi handle, so the queue is emptied
    // before easy is removed.
    for (CURLMsg *m; (m = curl_multi_info_read(multi, &queued)) != nullptr;)
      if (m->msg == CURLMSG_DONE && m->easy_handle == easy) o.result = m->data.result;
  }
  // Reached from every exit of the loop, so easy never stays attached to multi.
  curl_multi_remove_handle(multi, easy);
  return o;
}
