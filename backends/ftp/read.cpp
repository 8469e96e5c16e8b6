// SPDX-License-Identifier: MIT
// The ftp backend's reads: one REST and RETR from where the host asked,
// kept in curl's multi handle and paused between calls while the host
// reads on in order, so that a file read in calls is one transfer on the
// session's connection. A read elsewhere, another file or any other
// request stops it (curl then closes the connection of that transfer);
// the next read starts a transfer anew from its offset.
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "alloc_watch.h"
#include "fail.h"
#include "session.h"

namespace ftp {

namespace {

constexpr long k_poll_ms = 20;

long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// The transfer's bytes: into the call's buffer, the rest of a chunk into
// the spill; with the buffer full, curl is asked to hold the data.
size_t on_stream(char *data, size_t size, size_t nmemb, void *ud) {
  read_stream *rd = static_cast<read_stream *>(ud);
  const size_t n = size * nmemb;
  if (!rd->placed) {
    // Bytes from an unknown offset are never handed on (curl's REST may
    // have gone unsent when its memory ran out).
    rd->unplaced = true;
    return 0;
  }
  rd->req.data_seen = true;
  if (rd->skip > 0) {
    // A server without REST: the bytes before the offset are dropped.
    const size_t drop = rd->skip < n ? static_cast<size_t>(rd->skip) : n;
    rd->skip -= drop;
    rd->received += drop;
    if (drop == n) return n;
    const size_t rest = on_stream(data + drop, 1, n - drop, ud);
    // (No pause here: curl would hand the dropped bytes again. The call
    // under way always has room when the first byte after the skip comes.)
    return rest == n - drop ? n : 0;
  }
  if (rd->room == 0) {
    rd->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  const size_t take = n < rd->room ? n : static_cast<size_t>(rd->room);
  memcpy(rd->dst, data, take);
  rd->dst += take;
  rd->room -= take;
  rd->got += take;
  rd->received += n;
  const size_t rest = n - take;
  if (rest > 0) {
    if (rest > rd->spill_cap) {
      char *more = static_cast<char *>(realloc(rd->spill, rest));
      if (!more) {
        rd->oom = true;
        return 0;
      }
      rd->spill = more;
      rd->spill_cap = rest;
    }
    memcpy(rd->spill, data + take, rest);
    rd->spill_at = 0;
    rd->spill_n = rest;
  }
  return n;
}

// The REST answer ("350 Restarting at N") places the transfer.
int on_stream_reply(void *ud, const char *line, size_t n) {
  if (n >= 4 && memcmp(line, "350 ", 4) == 0) static_cast<read_stream *>(ud)->placed = true;
  return 0;
}

// Starts the RETR of the file read now, at offset.
int stream_start(ftp_state *s, uint64_t offset) {
  read_stream *rd = &s->rd;
  char *url = build_url(s, s->read_raw, false);
  if (!url) return oom("read", s->read_path);
  CURL *e = s->easy;
  CURLcode c = curl_easy_setopt(e, CURLOPT_URL, url);
  free(url);
  if (c == CURLE_OK) c = curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, static_cast<char *>(nullptr));
  if (c != CURLE_OK) return oom("read", s->read_path);
  rd->req = request{};
  rd->req.word = "read";
  rd->req.canon = s->read_path;
  rd->req.on_reply = on_stream_reply;
  rd->req.ud = rd;
  // Without REST the transfer starts at 0 and drops what comes before.
  const uint64_t from = s->no_rest ? 0 : offset;
  rd->skip = offset - from;
  rd->placed = from == 0;
  rd->unplaced = false;
  curl_easy_setopt(e, CURLOPT_QUOTE, s->utf8_quote);
  curl_easy_setopt(e, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(e, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(from));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_stream);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, rd);
  replies_watch(e, &rd->req);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &rd->req);
  // The transfer lives across calls: no whole-transfer timeout; the wait
  // of each call is bounded by timeout_ms without data instead.
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 0L);
  s->errbuf[0] = '\0';
  const CURLMcode mc = curl_multi_add_handle(s->multi, e);
  if (mc != CURLM_OK)
    return mc == CURLM_OUT_OF_MEMORY ? oom("read", s->read_path)
                                     : bk_fail(TARNU_TRANSPORT, "ftp: read '%s': %s", s->read_path, curl_multi_strerror(mc));
  rd->active = true;
  rd->paused = rd->ended = rd->oom = false;
  rd->pos = offset;
  rd->spill_at = rd->spill_n = 0;
  return 0;
}

// Moves the transfer on until the call's buffer is full or it ends.
int stream_drive(ftp_state *s, const volatile int *cancel) {
  read_stream *rd = &s->rd;
  rd->req.cancel = cancel;
  if (rd->paused) {
    rd->paused = false;
    curl_easy_pause(s->easy, CURLPAUSE_CONT); // may hand held data to on_stream at once
  }
  long long last = now_ms();
  uint64_t seen = rd->received;
  while (rd->room > 0 && !rd->ended) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(s->multi, &running);
    int queued;
    for (CURLMsg *m; mc == CURLM_OK && (m = curl_multi_info_read(s->multi, &queued)) != nullptr;)
      if (m->msg == CURLMSG_DONE) {
        rd->ended = true;
        rd->req.result = m->data.result;
      }
    if (mc == CURLM_OK && !running && !rd->ended) {
      rd->ended = true;
      rd->req.result = CURLE_OK;
    }
    if (mc != CURLM_OK)
      return mc == CURLM_OUT_OF_MEMORY ? oom("read", s->read_path)
                                       : bk_fail(TARNU_TRANSPORT, "ftp: read '%s': %s", s->read_path,
                                                 curl_multi_strerror(mc));
    if (rd->ended || rd->room == 0) break;
    if (cancel_seen(cancel)) return TARNU_CANCELLED;
    if (rd->received != seen) {
      seen = rd->received;
      last = now_ms();
    } else if (now_ms() - last > static_cast<long long>(s->timeout_ms)) {
      return bk_fail(TARNU_TRANSPORT, "ftp: read '%s': no data for %llu ms (timeout_ms)", s->read_path,
                     static_cast<unsigned long long>(s->timeout_ms));
    }
    mc = curl_multi_poll(s->multi, nullptr, 0, k_poll_ms, nullptr);
    if (mc != CURLM_OK) return oom("read", s->read_path);
  }
  return 0;
}

} // namespace

void stream_end(ftp_state *s) {
  read_stream *rd = &s->rd;
  if (!rd->active) return;
  curl_multi_remove_handle(s->multi, s->easy);
  curl_easy_setopt(s->easy, CURLOPT_WRITEDATA, static_cast<void *>(nullptr));
  rd->active = rd->paused = rd->ended = false;
  rd->spill_at = rd->spill_n = 0;
}

int ftp_read(void *ctx, tarnu_read_request *req) {
  ftp_state *s = static_cast<ftp_state *>(ctx);
  if (!s->open) return bk_fail(TARNU_NOT_OPEN, "ftp: read: not open");
  bk_alloc_watch_reset();
  bool fresh;
  int rc = find_file(s, req->path, &fresh);
  if (rc) {
    stream_end(s);
    return rc;
  }
  if (fresh) stream_end(s);
  if (req->len == 0) return 0;
  // At or past the end nothing is asked (curl's resume there would leave
  // a reply unread on the connection).
  const int64_t size = s->read_size;
  if (size >= 0 && req->offset >= static_cast<uint64_t>(size)) return 0;
  // Past the largest offset a file can have (curl's offsets are signed):
  // the end of any file, also of one whose size is not known.
  if (req->offset > static_cast<uint64_t>(INT64_MAX)) return 0;
  read_stream *rd = &s->rd;
  if (rd->active && s->no_rest && !rd->ended && req->offset > rd->pos) {
    // Without REST a step forward goes on in the same transfer, dropping
    // the bytes in between, rather than reading again from 0.
    const uint64_t ahead = req->offset - rd->pos;
    if (ahead < rd->spill_n) {
      rd->spill_at += ahead;
      rd->spill_n -= ahead;
    } else {
      rd->skip = ahead - rd->spill_n;
      rd->spill_at = rd->spill_n = 0;
    }
    rd->pos = req->offset;
  }
  if (rd->active && rd->pos != req->offset) stream_end(s);
  if (!rd->active && (rc = stream_start(s, req->offset)) != 0) return rc;
  // The spill first, then the transfer.
  char *buf = static_cast<char *>(req->buf);
  const uint64_t from_spill = rd->spill_n < req->len ? rd->spill_n : req->len;
  if (from_spill) memcpy(buf, rd->spill + rd->spill_at, from_spill); // no spill buffer yet: null
  rd->spill_at += from_spill;
  rd->spill_n -= from_spill;
  rd->dst = buf + from_spill;
  rd->room = req->len - from_spill;
  rd->got = 0;
  if (rd->room > 0) rc = stream_drive(s, req->cancel);
  const long long since = clock_ms();
  int tries = 0;
  for (;;) {
    if (rc || !rd->ended || rd->req.result == CURLE_OK || from_spill || rd->got) break;
    if (rd->req.result == CURLE_FTP_COULDNT_USE_REST && !s->no_rest) {
      // REST refused: the session reads from 0 from now on, this call too.
      s->no_rest = true;
    } else if (rd->req.data_seen || rd->oom || !retry_after_421(s, &rd->req, &tries, since)) {
      break;
    }
    stream_end(s);
    if ((rc = stream_start(s, req->offset)) != 0) return rc;
    rd->dst = buf;
    rd->room = req->len;
    rd->got = 0;
    rc = stream_drive(s, req->cancel);
  }
  const uint64_t got = from_spill + rd->got;
  rd->dst = nullptr;
  rd->room = 0;
  if (rc == 0 && rd->ended && rd->req.result != CURLE_OK) {
    if (rd->req.result == CURLE_ABORTED_BY_CALLBACK && cancel_seen(req->cancel)) {
      rc = TARNU_CANCELLED;
    } else if (rd->oom || bk_alloc_watch_failed()) {
      rc = oom("read", s->read_path);
    } else if (rd->unplaced) {
      rc = bk_fail(TARNU_TRANSPORT, "ftp: read '%s': the server sent data without confirming REST %llu",
                   s->read_path, static_cast<unsigned long long>(req->offset));
    } else {
      rc = failure(s, &rd->req);
    }
  } else if (rc == 0 && size >= 0 && got < req->len && got < static_cast<uint64_t>(size) - req->offset) {
    // Fewer bytes than the file holds there is never its end: a transfer
    // that ended early, or a file changed since it was described (described
    // anew at the next read).
    rc = bk_alloc_watch_failed()
             ? oom("read", s->read_path)
             : bk_fail(TARNU_TRANSPORT, "ftp: read '%s': the transfer ended after %llu bytes at %llu", s->read_path,
                       static_cast<unsigned long long>(got), static_cast<unsigned long long>(req->offset));
  }
  if (rc) {
    stream_end(s);
    if (rc != TARNU_CANCELLED) read_forget(s);
    return rc;
  }
  rd->pos = req->offset + got;
  req->got = got;
  return 0;
}

} // namespace ftp
