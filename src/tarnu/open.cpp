// SPDX-License-Identifier: MIT
// The one open backend: open with a JSON-object configuration, close, and
// the cancel flag.
#include "open.h"

#include <stdlib.h>
#include <string.h>
#include <yyjson.h>

#include "call.h"
#include "errors.h"
#include "listing.h"
#include "lookup.h"
#include "registry.h"
#include "result.h"

namespace {

int s_open = -1;
int s_cancel;
// Counts tarnu_cancel calls, so that a call can tell a cancel raised during
// it from a flag left raised before it began.
unsigned s_cancel_seq;
// What tarnu_cancel_requested reads (see tarnu__cancel_watch): a flag, or
// with NULL the count of cancels against the one taken at s_watch_seq.
volatile int *s_watch = &s_cancel;
unsigned s_watch_seq;

// 0 when text is strict JSON with an object root, else the code to fail with.
int config_check(const char *text) {
  yyjson_read_err err;
  yyjson_doc *doc = yyjson_read_opts(const_cast<char *>(text), strlen(text), 0, nullptr, &err);
  if (!doc)
    return err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION ? TARNU_OOM : TARNU_BAD_CONFIG;
  int rc = yyjson_is_obj(yyjson_doc_get_root(doc)) ? TARNU_OK : TARNU_BAD_CONFIG;
  yyjson_doc_free(doc);
  return rc;
}

// Copies id (which may be NULL) and the configuration ("{}" for NULL) into
// one heap block and points the arguments at the copies; NULL when the block
// cannot be allocated.
char *copy_args(const char **id, const char **config) {
  const char *text = *config ? *config : "{}";
  const size_t id_len = *id ? strlen(*id) + 1 : 0, text_len = strlen(text) + 1;
  char *block = static_cast<char *>(malloc(id_len + text_len));
  if (!block) return nullptr;
  memcpy(block, text, text_len);
  *config = block;
  if (*id) {
    memcpy(block + text_len, *id, id_len);
    *id = block + text_len;
  }
  return block;
}

// The steps of an open after the open backend was closed.
int open_backend(const char *id, const char *config, bool copied) {
  if (!copied) return tarnu__fail(TARNU_OOM, "out of memory");
  if (!id) return tarnu__fail(TARNU_NO_BACKEND, "no backend '%s'", "(null)");
  int index = tarnu__find_index(id);
  if (index < 0) return tarnu__fail(TARNU_NO_BACKEND, "no backend '%s'", id);
  int rc = config_check(config);
  if (rc == TARNU_OOM) return tarnu__fail(TARNU_OOM, "out of memory");
  if (rc) return tarnu__fail(TARNU_BAD_CONFIG, "config must be a JSON object");

  const tarnu_backend *b = tarnu__entry(index);
  const int r = tarnu__call({"open", id, &s_cancel}, [&] { return b->open(b->ctx, config); });
  if (r) return r;
  s_open = index;
  tarnu__clear_error_on_success();
  return TARNU_OK;
}

}  // namespace

int tarnu__open_index(void) { return s_open; }

void tarnu__open_shift_down(void) { --s_open; }

const tarnu_backend *tarnu__open_backend(void) {
  return s_open < 0 ? nullptr : tarnu__entry(s_open);
}

int *tarnu__cancel_flag(void) { return &s_cancel; }

int tarnu__cancelled(void) { return __atomic_load_n(&s_cancel, __ATOMIC_SEQ_CST); }

void tarnu__cancel_clear(void) { __atomic_store_n(&s_cancel, 0, __ATOMIC_SEQ_CST); }

void tarnu__cancel_watch(volatile int *flag) {
  // The count is taken before the pointer is published, so a reader on
  // another thread that sees NULL compares against this call's count.
  __atomic_store_n(&s_watch_seq, __atomic_load_n(&s_cancel_seq, __ATOMIC_SEQ_CST),
                   __ATOMIC_SEQ_CST);
  __atomic_store_n(&s_watch, flag, __ATOMIC_SEQ_CST);
}

void tarnu__cancel_watch_end(void) { __atomic_store_n(&s_watch, &s_cancel, __ATOMIC_SEQ_CST); }

extern "C" {

int tarnu_open(const char *id, const char *config) {
  if (tarnu__refused_in_op()) return TARNU_INVALID_ARG;
  tarnu__notice_forget();
  // Closing empties the listing and the looked-up item, and the host may
  // pass one of their texts as the id or the configuration: both are copied
  // (in one block) before anything is closed.
  char *args = copy_args(&id, &config);
  tarnu_close();
  tarnu__cancel_clear();
  const int rc = open_backend(id, config, args != nullptr);
  free(args);
  return rc;
}

void tarnu_close(void) {
  if (tarnu__refused_in_op()) return;
  if (s_open >= 0) {
    const tarnu_backend *b = tarnu__entry(s_open);
    s_open = -1;
    b->close(b->ctx);
  }
  tarnu__listing_clear();
  tarnu__got_clear();
  s_res_kind = RES_LISTING;
}

void tarnu_cancel(void) {
  // The count first: a locator call that sees the count move must also find
  // the flag raised by the time it returns.
  __atomic_fetch_add(&s_cancel_seq, 1u, __ATOMIC_SEQ_CST);
  __atomic_store_n(&s_cancel, 1, __ATOMIC_SEQ_CST);
}

int tarnu_cancel_requested(void) {
  volatile int *flag = __atomic_load_n(&s_watch, __ATOMIC_SEQ_CST);
  if (flag) return __atomic_load_n(flag, __ATOMIC_SEQ_CST) != 0;
  return __atomic_load_n(&s_cancel_seq, __ATOMIC_SEQ_CST) !=
         __atomic_load_n(&s_watch_seq, __ATOMIC_SEQ_CST);
}

}  // extern "C"
