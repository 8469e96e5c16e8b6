// SPDX-License-Identifier: MIT
// Reading a file: one GET with an open-ended range ("Range: bytes=N-") on
// the session's handle, so on its kept connection. A host that reads on in
// order gets every call from the same answer: when the host's buffer is
// full the transfer is paused (curl holds the chunk it offered) and the
// next call resumes it. A read elsewhere in the file starts a new range; a
// short step forward is read through instead. A server that ignores ranges
// answers 200 with the whole file: the bytes before the offset are dropped
// as they arrive, so nothing is held but one chunk.
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "alloc_watch.h"
#include "curl_wait.h"
#include "fail.h"
#include "paths.h"
#include "session.h"

namespace dav {

namespace {

constexpr uint64_t k_read_through = 1u << 20; // a step forward read through rather than asked anew
constexpr int k_max_stalls = 3;      // short answers in a row without a byte before a read fails
constexpr int k_max_answers = 65536; // answers one call may take (each but the stalls brings a byte)

long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

bool spill_add(read_stream *r, const char *data, size_t n) {
  if (r->spill_at > 0 && r->spill_n == 0) r->spill_at = 0;
  if (n > r->spill_cap - r->spill_at - r->spill_n) {
    if (r->spill_n) memmove(r->spill, r->spill + r->spill_at, r->spill_n);
    r->spill_at = 0;
    if (n > r->spill_cap - r->spill_n) {
      size_t cap = r->spill_cap ? r->spill_cap : 16384;
      while (cap - r->spill_n < n) cap *= 2;
      char *q = static_cast<char *>(realloc(r->spill, cap));
      if (!q) return false;
      r->spill = q;
      r->spill_cap = cap;
    }
  }
  memcpy(r->spill + r->spill_at + r->spill_n, data, n);
  r->spill_n += n;
  return true;
}

// Moves up to room bytes of the spill into the host's buffer.
void spill_drain(read_stream *r) {
  const size_t k = r->spill_n < r->room ? r->spill_n : static_cast<size_t>(r->room);
  if (k == 0) return;
  memcpy(r->dst + r->got, r->spill + r->spill_at, k);
  r->spill_at += k;
  r->spill_n -= k;
  r->got += k;
  r->room -= k;
  r->pos += k;
}

// Parses a Content-Range "bytes FIRST-LAST/TOTAL" (TOTAL may be "*").
bool parse_content_range(const char *v, uint64_t *first, uint64_t *last, bool *total_known, uint64_t *total) {
  if (!v || strncmp(v, "bytes ", 6) != 0) return false;
  v += 6;
  if (!bk_parse_u64(&v, first) || *v++ != '-' || !bk_parse_u64(&v, last) || *v++ != '/') return false;
  *total_known = *v != '*';
  if (!*total_known) return v[1] == '\0';
  return bk_parse_u64(&v, total) && *v == '\0';
}

// Reads the answer's head at its first body byte: what its body is and
// where in the file it starts, and the offset past which nothing of it is
// delivered (the file's known size, the end of the range it carries).
void check_answer(dav_state *s) {
  read_stream *r = &s->rd;
  r->checked = true;
  curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &r->status);
  r->limit = r->size_known ? r->size : UINT64_MAX;
  if (r->status == 200) {
    // The whole file, from its first byte: those before the offset are
    // dropped. Its length must be the file's, else it is some other page.
    r->at = 0;
    r->skip += r->start;
    curl_off_t length = -1;
    curl_easy_getinfo(s->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (r->size_known && length >= 0 && static_cast<uint64_t>(length) != r->size)
      r->bad = "answered 200 with a body whose length is not the file's (not the file)";
  } else if (r->status == 206) {
    curl_header *h = nullptr;
    const char *v = nullptr;
    if (curl_easy_header(s->easy, "Content-Range", 0, CURLH_HEADER, -1, &h) == CURLHE_OK) v = h->value;
    uint64_t first = 0, last = 0;
    if (!parse_content_range(v, &first, &last, &r->total_known, &r->total) || first != r->start || last < first ||
        (r->total_known && last >= r->total) || (r->total_known && r->size_known && r->total != r->size)) {
      r->bad = "answered another range than the one asked for";
      return;
    }
    r->at = first;
    if (last < r->limit) r->limit = last + 1;
  }
}

size_t on_data(char *data, size_t size, size_t nmemb, void *ud) {
  dav_state *s = static_cast<dav_state *>(ud);
  read_stream *r = &s->rd;
  size_t n = size * nmemb;
  r->received += n;
  if (!r->checked) check_answer(s);
  if (r->bad) return 0;
  if (r->status != 200 && r->status != 206) return n; // an error page: dropped
  // Nothing at or past the limit is delivered: the body is closed there.
  const bool over = n > r->limit - r->at;
  const size_t whole = n;
  if (over) n = static_cast<size_t>(r->limit - r->at);
  if (r->skip >= n) {
    r->skip -= n;
    r->at += n;
    if (over) r->cut = true;
    return over ? 0 : n;
  }
  if (r->room == 0) {
    r->paused = true;
    r->received -= whole; // offered again on resume
    return CURL_WRITEFUNC_PAUSE;
  }
  const size_t at = static_cast<size_t>(r->skip);
  r->skip = 0;
  const size_t k = n - at < r->room ? n - at : static_cast<size_t>(r->room);
  memcpy(r->dst + r->got, data + at, k);
  r->got += k;
  r->room -= k;
  r->pos += k;
  if (at + k < n && !spill_add(r, data + at + k, n - at - k)) {
    r->oom = true;
    return 0;
  }
  r->at += n;
  if (over) r->cut = true;
  return over ? 0 : whole;
}

int on_read_progress(void *, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return cancel_seen(nullptr) ? 1 : 0;
}

// Starts the GET of the file's range from offset on. again: it asks on
// where a short answer ended (the count of those in a row is kept).
int stream_start(dav_state *s, uint64_t offset, bool again = false) {
  read_stream *r = &s->rd;
  char *url = build_url(s, r->rel, false);
  char range[32];
  snprintf(range, sizeof range, "%llu-", static_cast<unsigned long long>(offset));
  CURL *e = s->easy;
  bool ok = url && curl_easy_setopt(e, CURLOPT_URL, url) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_RANGE, range) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr) == CURLE_OK;
  free(url);
  if (!ok) return oom("read", r->path);
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 0L); // a stream lives across calls: idle time is bounded instead
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, s);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_read_progress);
  s->errbuf[0] = '\0';
  fresh_if_stale(s);
  const CURLMcode mc = curl_multi_add_handle(s->multi, e);
  if (mc != CURLM_OK)
    return mc == CURLM_OUT_OF_MEMORY || bk_alloc_watch_failed()
               ? oom("read", r->path)
               : bk_fail(TARNU_TRANSPORT, "webdav: read '%s': %s", r->path, curl_multi_strerror(mc));
  r->active = true;
  r->paused = r->ended = r->checked = r->again = r->cut = r->timed_out = r->oom = false;
  r->bad = nullptr;
  r->total_known = false;
  r->status = 0;
  r->start = r->pos = r->at = offset;
  r->limit = UINT64_MAX;
  r->skip = 0;
  r->spill_at = r->spill_n = 0;
  if (!again) r->stalls = 0;
  return 0;
}

// What the end of one answer to "Range: bytes=START-" means. This is the
// backend's whole rule for a read's answers, kept apart from the transfer
// so that it can move onto a rule shared by the backends.
struct answer_facts {
  long status;        // 200, 206 or 416 (others are failures before this)
  bool framed;        // the body ended where the answer's framing said
  bool closed_early;  // the connection closed inside the body
  bool cut;           // the body went past the limit and was closed there
  const char *bad;    // the head showed the body is not the file's bytes
  uint64_t start;     // the offset asked for
  uint64_t at;        // the file offset the body got to
  bool size_known;    // the file's size from its PROPFIND
  uint64_t size;
  bool total_known;   // the file's length from the answer's Content-Range
  uint64_t total;
};
enum class answer_kind { end, again, fail, curl_error };
struct answer_verdict {
  answer_kind kind;
  uint64_t end;    // kind end: where the file ends
  const char *why; // kind fail: what the server did
};

answer_verdict judge_answer(const answer_facts &f) {
  if (f.bad) return {answer_kind::fail, 0, f.bad};
  if (f.status == 416) {
    // Nothing from start on: the end of the file, unless the file is
    // known to go on past start.
    if (f.size_known && f.start < f.size)
      return {answer_kind::fail, 0, "answered 416 for a range inside the file's listed size"};
    return {answer_kind::end, f.start, nullptr};
  }
  if (!f.framed && !f.closed_early && !f.cut) return {answer_kind::curl_error, 0, nullptr};
  // Where the file ends, when anything says so: its listed size, the
  // answer's Content-Range, or (a whole-file answer of a file of unknown
  // size) where its framed body ended.
  bool eof_known = f.size_known || (f.status == 206 && f.total_known);
  uint64_t eof = f.size_known ? f.size : f.total;
  if (!eof_known && f.status == 200 && f.framed) eof_known = true, eof = f.at;
  if (eof_known && f.at >= eof) return {answer_kind::end, eof, nullptr};
  // An answer that stopped before the end (a capped range, an early close,
  // an empty body) ends nothing: the rest is asked for again.
  if (f.status == 206 || eof_known) return {answer_kind::again, 0, nullptr};
  return {answer_kind::curl_error, 0, nullptr}; // a whole-file answer broken off
}

// What the GET's end means: the end of the file, a short answer to ask on
// from, or a failure.
int stream_done(dav_state *s, CURLcode res) {
  read_stream *r = &s->rd;
  curl_multi_remove_handle(s->multi, s->easy);
  r->active = r->paused = false;
  curl_easy_setopt(s->easy, CURLOPT_URL, nullptr);
  long status = 0;
  curl_easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &status);
  const char *canon = r->path;
  if (r->oom || res == CURLE_OUT_OF_MEMORY || (res != CURLE_OK && bk_alloc_watch_failed())) return oom("read", canon);
  if (res == CURLE_ABORTED_BY_CALLBACK) return bk_fail(TARNU_CANCELLED, "webdav: read '%s': cancelled", canon);
  if (status == 200 || status == 206 || status == 416) {
    const bool closed_early = res == CURLE_PARTIAL_FILE || res == CURLE_RECV_ERROR;
    const answer_facts f = {status, res == CURLE_OK, closed_early, r->cut, r->bad, r->start, r->at,
                            r->size_known, r->size, r->total_known, r->total};
    const answer_verdict v = judge_answer(f);
    if (v.kind == answer_kind::fail)
      return bk_fail(TARNU_TRANSPORT, "webdav: read '%s' at %llu: the server %s (HTTP status %ld)", canon,
                     static_cast<unsigned long long>(r->start), v.why, status);
    if (v.kind == answer_kind::end) {
      r->ended = true;
      if (status == 416) r->pos = r->start;
      // A whole-file answer that ended before the offset (the one asked for,
      // or one read through to): the file ends where the bytes stopped.
      if (status == 200 && r->skip > 0) r->pos -= r->skip, r->skip = 0, r->spill_n = 0;
      return 0;
    }
    if (v.kind == answer_kind::again) {
      r->stalls = r->at > r->start ? 0 : r->stalls + 1;
      if (r->stalls > k_max_stalls)
        return bk_fail(TARNU_TRANSPORT,
                       "webdav: read '%s' at %llu: the server's last %d answers (HTTP status %ld) ended there "
                       "without a byte, short of the file's end",
                       canon, static_cast<unsigned long long>(r->start), r->stalls, status);
      r->again = true;
      return 0;
    }
  }
  if (res != CURLE_OK) return curl_failure(s, res, "read", canon);
  if (status >= 300 && status <= 399)
    return bk_fail(TARNU_TRANSPORT, "webdav: read '%s': HTTP status %ld (a redirect is not followed for a read)",
                   canon, status);
  return status_failure(status, "read", canon);
}

// Drives the GET until the host's buffer is full (the transfer left in
// the multi handle, paused or not), the body ends, or it fails.
int stream_pump(dav_state *s, const volatile int *cancel) {
  read_stream *r = &s->rd;
  long long last = now_ms();
  uint64_t seen = r->received;
  for (;;) {
    int running = 0;
    const CURLMcode mc = curl_multi_perform(s->multi, &running);
    if (mc != CURLM_OK) {
      stream_end(s);
      return mc == CURLM_OUT_OF_MEMORY ? oom("read", r->path)
                                       : bk_fail(TARNU_TRANSPORT, "webdav: read '%s': %s", r->path,
                                                 curl_multi_strerror(mc));
    }
    int queued;
    for (CURLMsg *m; (m = curl_multi_info_read(s->multi, &queued)) != nullptr;)
      if (m->msg == CURLMSG_DONE && m->easy_handle == s->easy) return stream_done(s, m->data.result);
    if (r->room == 0) return 0;
    if (bk_cancelled(cancel) || cancel_seen(nullptr)) {
      stream_end(s);
      return bk_fail(TARNU_CANCELLED, "webdav: read '%s': cancelled", r->path);
    }
    if (r->received != seen) {
      seen = r->received;
      last = now_ms();
    } else if (now_ms() - last > static_cast<long long>(s->timeout_ms)) {
      stream_end(s);
      r->timed_out = true;
      return bk_fail(TARNU_TRANSPORT, "webdav: read '%s': no data for %llu ms (timeout_ms)", r->path,
                     static_cast<unsigned long long>(s->timeout_ms));
    }
    curl_multi_poll(s->multi, nullptr, 0, bk_curl_wait_ms, nullptr);
  }
}

// Makes the stream deliver from offset: continues it, reads a short step
// forward through, or starts a new range.
int stream_seek(dav_state *s, uint64_t offset, bool *resumed) {
  read_stream *r = &s->rd;
  *resumed = false;
  if (r->active || r->ended) {
    if (offset >= r->pos && offset - r->pos <= k_read_through) {
      const uint64_t step = offset - r->pos;
      const size_t drop = step < r->spill_n ? static_cast<size_t>(step) : r->spill_n;
      r->spill_at += drop;
      r->spill_n -= drop;
      r->pos += drop;
      if (r->ended) {
        if (drop < step) r->pos = offset; // past the end: nothing more comes
        *resumed = true;
        return 0;
      }
      r->skip += step - drop;
      r->pos = offset;
      *resumed = true;
      return 0;
    }
    if (r->ended && offset >= r->pos + r->spill_n) {
      r->spill_n = 0;
      r->pos = offset;
      *resumed = true;
      return 0;
    }
  }
  stream_end(s);
  return stream_start(s, offset);
}

} // namespace

void stream_end(dav_state *s) {
  read_stream *r = &s->rd;
  if (r->active) {
    curl_multi_remove_handle(s->multi, s->easy);
    curl_easy_setopt(s->easy, CURLOPT_URL, nullptr);
  }
  r->active = r->paused = r->ended = false;
  r->spill_at = r->spill_n = 0;
}

void read_forget(dav_state *s) {
  stream_end(s);
  free(s->rd.path);
  s->rd.path = nullptr;
  bk_segments_free(&s->rd.rel);
}

int dav_read(void *ctx, tarnu_read_request *req) {
  dav_state *s = static_cast<dav_state *>(ctx);
  read_stream *r = &s->rd;
  if (!s->open) return bk_fail(TARNU_NOT_OPEN, "webdav: read: not open");
  bk_alloc_watch_reset();
  if (!req || !req->path) return bk_fail(TARNU_INVALID_ARG, "webdav: read: no path");
  char *canon;
  if (int rc = bk_canonical(k_id, "read", req->path, &canon)) return rc;
  const bool same = r->path && strcmp(canon, r->path) == 0;
  free(canon);
  const size_t n = strlen(req->path);
  if (same && n > 0 && req->path[n - 1] == '/')
    return bk_fail(TARNU_NOT_FOUND, "webdav: read '%s': not a folder", req->path);
  if (!same) {
    // A new file: asked for once (a folder or a missing path fails here,
    // and no GET is sent for either).
    read_forget(s);
    segments rel;
    int64_t size;
    if (int rc = find_file(s, req->path, &canon, &rel, &size)) return rc;
    r->path = canon;
    r->rel = rel;
    r->size_known = size >= 0;
    r->size = r->size_known ? static_cast<uint64_t>(size) : 0;
  }
  r->dst = static_cast<char *>(req->buf);
  r->room = req->len;
  r->got = 0;
  if (req->len == 0) return 0;
  // At or past the listed end: nothing to read, nothing asked.
  if (r->size_known && req->offset >= r->size) {
    r->dst = nullptr;
    return 0;
  }
  bool resumed;
  int rc = stream_seek(s, req->offset, &resumed);
  // A kept stream the server has since closed is asked anew once, from
  // where it had got to; an answer that ended short of the file's end is
  // asked on from where it stopped.
  int answers = 0;
  for (int attempt = 0; rc == 0; ++attempt) {
    spill_drain(r);
    if (r->room == 0) break;
    if (!r->active) {
      if (!r->again) break;
      if (++answers > k_max_answers) {
        rc = bk_fail(TARNU_TRANSPORT, "webdav: read '%s' at %llu: more than %d short answers for one read", r->path,
                     static_cast<unsigned long long>(r->pos), k_max_answers);
        break;
      }
      rc = stream_start(s, r->pos, true);
      continue;
    }
    if (r->paused) {
      r->paused = false;
      curl_easy_pause(s->easy, CURLPAUSE_CONT); // may hand over the held chunk at once
    }
    rc = stream_pump(s, req->cancel);
    // A silent server has had its timeout_ms: it is not waited for again.
    if (rc == TARNU_TRANSPORT && resumed && attempt == 0 && !r->timed_out) {
      resumed = false;
      rc = stream_start(s, r->pos);
    }
  }
  r->dst = nullptr;
  if (rc) {
    // The next read asks for the file anew: its size may be what changed.
    read_forget(s);
    return rc;
  }
  req->got = r->got;
  return 0;
}

} // namespace dav
