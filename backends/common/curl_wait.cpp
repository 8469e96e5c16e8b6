#include "curl_wait.h"

#include "fail.h"
#include "tarnu.h"

bk_curl_outcome bk_curl_drive(CURLM *multi, CURL *easy, const volatile int *cancel) {
  bk_curl_outcome o = {CURLE_OK, curl_multi_add_handle(multi, easy), false};
  if (o.multi != CURLM_OK) return o;
  for (int running = 1;;) {
    o.multi = curl_multi_perform(multi, &running);
    if (o.multi != CURLM_OK || !running) break;
    if (bk_cancelled(cancel) || tarnu_cancel_requested() != 0) {
      o.cancelled = true;
      break;
    }
    o.multi = curl_multi_poll(multi, nullptr, 0, bk_curl_wait_ms, nullptr);
    if (o.multi != CURLM_OK) break;
  }
  if (o.multi == CURLM_OK && !o.cancelled) {
    int queued;
    for (CURLMsg *m; (m = curl_multi_info_read(multi, &queued)) != nullptr;)
      if (m->msg == CURLMSG_DONE && m->easy_handle == easy) o.result = m->data.result;
  }
  curl_multi_remove_handle(multi, easy);
  return o;
}
