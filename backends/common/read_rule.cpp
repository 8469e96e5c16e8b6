// SPDX-License-Identifier: MIT
#include "read_rule.h"

#include <stdio.h>

#include "tarnu.h"

namespace {

typedef unsigned long long ull;

// The last byte asked: offset + len - 1, kept from wrapping.
uint64_t last_asked(const bk_read_ask *ask) {
  const uint64_t n = ask->len ? ask->len : 1;
  return n - 1 > UINT64_MAX - ask->offset ? UINT64_MAX : ask->offset + n - 1;
}

// "asked bytes A-B, " and what the server did.
bk_read_verdict fail(const bk_read_ask *ask, int code, const char *did) {
  bk_read_verdict v = {BK_READ_FAIL, 0, 0, code, {0}};
  snprintf(v.why, sizeof v.why, "asked bytes %llu-%llu, %s", static_cast<ull>(ask->offset),
           static_cast<ull>(last_asked(ask)), did);
  return v;
}

// The size the answer lets the read trust: the known one, else the total
// of a Content-Range.
int64_t size_of(const bk_read_ask *ask, const bk_read_answer *a) {
  if (ask->size >= 0) return ask->size;
  return a->has_range && a->total >= 0 ? a->total : -1;
}

} // namespace

uint64_t bk_read_wanted(const bk_read_ask *ask) {
  if (ask->size < 0) return ask->len;
  const uint64_t size = static_cast<uint64_t>(ask->size);
  if (ask->offset >= size) return 0;
  return ask->len < size - ask->offset ? ask->len : size - ask->offset;
}

bk_read_verdict bk_read_head(const bk_read_ask *ask, const bk_read_answer *a) {
  bk_read_verdict v = {BK_READ_EXACT, 0, 0, 0, {0}};
  char did[100];
  const bk_read_ask known = {ask->offset, ask->len, size_of(ask, a)};
  const uint64_t wanted = bk_read_wanted(&known);
  if (a->status == 0) { // a protocol whose answers start where they were asked
    v.take = wanted;
    return v;
  }
  if (a->status == 416) {
    if (known.size < 0 || ask->offset >= static_cast<uint64_t>(known.size)) {
      v.kind = BK_READ_END;
      return v;
    }
    snprintf(did, sizeof did, "got HTTP 416 for a file of %llu bytes", static_cast<ull>(known.size));
    return fail(ask, TARNU_TRANSPORT, did);
  }
  if (a->status == 200) {
    // The whole file from byte 0, whatever was asked.
    v.kind = BK_READ_WHOLE;
    v.skip = ask->offset;
    v.take = wanted;
    return v;
  }
  if (a->status != 206) {
    const int code = a->status == 404 || a->status == 410 ? TARNU_NOT_FOUND
                     : a->status == 401 || a->status == 403 ? TARNU_ACCESS
                                                            : TARNU_TRANSPORT;
    snprintf(did, sizeof did, "got HTTP %ld", a->status);
    return fail(ask, code, did);
  }
  if (!a->has_range) return fail(ask, TARNU_TRANSPORT, "got HTTP 206 without a Content-Range");
  if (a->first != ask->offset) {
    snprintf(did, sizeof did, "got a range starting at %llu", static_cast<ull>(a->first));
    return fail(ask, TARNU_TRANSPORT, did);
  }
  if (a->last < a->first || (a->total >= 0 && a->last >= static_cast<uint64_t>(a->total))) {
    snprintf(did, sizeof did, "got the range %llu-%llu of %lld bytes", static_cast<ull>(a->first),
             static_cast<ull>(a->last), static_cast<long long>(a->total));
    return fail(ask, TARNU_TRANSPORT, did);
  }
  // Never past the range asked or the known size, nor past what the
  // server says it sends.
  const uint64_t span = a->last - a->first == UINT64_MAX ? UINT64_MAX : a->last - a->first + 1;
  v.take = wanted < span ? wanted : span;
  return v;
}

bk_read_verdict bk_read_judge(const bk_read_ask *ask, const bk_read_answer *a) {
  bk_read_verdict v = bk_read_head(ask, a);
  if (v.kind == BK_READ_FAIL || v.kind == BK_READ_END) return v;
  const int64_t size = size_of(ask, a);
  const bk_read_ask known = {ask->offset, ask->len, size};
  const uint64_t wanted = bk_read_wanted(&known);
  const uint64_t got = a->got < v.take ? a->got : v.take;
  v.skip = 0;
  v.take = got;
  if (wanted == 0) {
    // At or past the known end: nothing to deliver, whatever came.
    v.kind = BK_READ_END;
    v.take = 0;
    return v;
  }
  if (got == wanted) {
    v.kind = BK_READ_EXACT;
    return v;
  }
  if (size >= 0 && !a->eof) {
    // Fewer bytes than lie before the known end: ask again from there.
    v.kind = BK_READ_AGAIN;
    return v;
  }
  // The protocol's own end of file, or an unknown size: what came is all.
  v.kind = got == 0 ? BK_READ_END : BK_READ_EXACT;
  return v;
}
