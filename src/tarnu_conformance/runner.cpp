// SPDX-License-Identifier: MIT
// The frame of a conformance run: the report, the recording of assertions,
// listing snapshots and their comparison. What the assertions are lives in
// the catalogue.
#include "runner.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "catalogue.h"
#include "tarnu.h"
#include "tarnu/decimal.h"
#include "tarnu/errors.h"
#include "tarnu/result.h"

namespace {

constexpr size_t k_detail_size = 512;
constexpr char k_unit_sep = '\x1f';
constexpr size_t k_numbers_size = 96;
// Four separators and the NUL, with room to spare.
constexpr size_t k_entry_extra = 8;
constexpr int k_page_size_after_run = 256;

int32_t g_last_run;

char *put_signed(char *w, long long v) {
  if (v < 0) *w++ = '-';
  const unsigned long long u = static_cast<unsigned long long>(v);
  return tarnu__put_unsigned(w, v < 0 ? 0ULL - u : u);
}

// The numbers field, as "%d|%lld|%lld|%d|%u" prints it; written by hand
// because formatted printing dominated the cost of a snapshot. Returns the
// length.
size_t put_numbers(char (&buf)[k_numbers_size], const tarnu_item *it) {
  char *w = buf;
  w = put_signed(w, tarnu_item_is_folder(it));
  *w++ = '|';
  w = put_signed(w, tarnu_item_size(it));
  *w++ = '|';
  w = put_signed(w, tarnu_item_mtime_ms(it));
  *w++ = '|';
  w = put_signed(w, tarnu_item_year(it));
  *w++ = '|';
  w = tarnu__put_unsigned(w, tarnu_item_fields(it));
  *w = '\0';
  return static_cast<size_t>(w - buf);
}

// One entry as one text, so that two entries compare equal exactly when all
// five fields do.
char *entry_text(const tarnu_item *it) {
  char numbers[k_numbers_size];
  const size_t numbers_len = put_numbers(numbers, it);
  const char *parts[] = {tarnu_item_name(it), tarnu_item_path(it), numbers, tarnu_item_title(it),
                         tarnu_item_backend_id(it)};
  constexpr size_t k_parts = sizeof parts / sizeof parts[0];
  size_t lens[k_parts];
  size_t total = 0;
  for (size_t p = 0; p < k_parts; ++p) {
    lens[p] = p == 2 ? numbers_len : strlen(parts[p]);
    total += lens[p];
  }
  char *text = static_cast<char *>(malloc(total + k_entry_extra));
  if (!text) return nullptr;
  char *w = text;
  for (size_t p = 0; p < k_parts; ++p) {
    if (p) *w++ = k_unit_sep;
    memcpy(w, parts[p], lens[p]);
    w += lens[p];
  }
  *w = '\0';
  return text;
}

// The report's root object, members in their fixed order. A member that
// cannot be allocated is left out; the values are copies.
// Copies the run's id (which may be NULL), configuration ("{}" for NULL)
// and root ("/" for NULL) into one heap block and points the arguments at
// the copies. The block, or NULL when it cannot be allocated.
char *copy_args(const char **id, const char **config, const char **root) {
  const char *texts[3] = {*id, *config ? *config : "{}", *root ? *root : "/"};
  size_t lens[3], total = 0;
  for (int i = 0; i < 3; ++i) total += (lens[i] = texts[i] ? strlen(texts[i]) + 1 : 0);
  char *block = static_cast<char *>(malloc(total));
  if (!block) return nullptr;
  const char **out[3] = {id, config, root};
  char *w = block;
  for (int i = 0; i < 3; ++i) {
    if (!texts[i]) continue;
    memcpy(w, texts[i], lens[i]);
    *out[i] = w;
    w += lens[i];
  }
  return block;
}

yyjson_mut_val *report_root(const run_report *r, const char *id) {
  yyjson_mut_val *root = yyjson_mut_obj(r->doc);
  if (!root) return nullptr;
  yyjson_mut_obj_add_strcpy(r->doc, root, "backend", id ? id : "");
  yyjson_mut_obj_add_int(r->doc, root, "assertions", r->assertions);
  yyjson_mut_obj_add_int(r->doc, root, "failed", r->failed);
  if (r->checks) yyjson_mut_obj_add_val(r->doc, root, "checks", r->checks);
  return root;
}

}  // namespace

void check(run_report *r, int ok, const char *name, const char *fmt, ...) {
  // One string that is not UTF-8 would make the whole report unwritable: the
  // detail goes through the slot's copy, which drops a character the cut
  // ended inside and writes bytes of no character as \xHH.
  char detail[k_detail_size] = {0};
  if (fmt) {
    char text[k_detail_size];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (n >= 0) tarnu__utf8_copy(detail, sizeof detail, text, static_cast<size_t>(n) >= sizeof text);
  }
  ++r->assertions;
  if (!ok) ++r->failed;

  if (!r->doc) return;
  yyjson_mut_val *obj = yyjson_mut_obj(r->doc);
  if (!obj) return;
  if (name) yyjson_mut_obj_add_strcpy(r->doc, obj, "check", name);
  yyjson_mut_obj_add_bool(r->doc, obj, "ok", ok != 0);
  if (detail[0]) yyjson_mut_obj_add_strcpy(r->doc, obj, "detail", detail);
  if (r->checks && yyjson_mut_is_arr(r->checks)) yyjson_mut_arr_append(r->checks, obj);
}

void take_snapshot(const char *path, int page_size, snapshot *s) {
  *s = snapshot{};
  tarnu_set_page_size(page_size);
  s->rc = tarnu_list_all(path);
  if (s->rc != TARNU_OK) return;
  const int count = tarnu_count();
  s->rejected = tarnu_rejected();
  const size_t slots = count > 0 ? static_cast<size_t>(count) : 1;
  s->entries = static_cast<char **>(calloc(slots, sizeof(char *)));
  if (!s->entries) {
    s->rc = TARNU_OOM;
    return;
  }
  for (int i = 0; i < count; ++i) {
    s->entries[i] = entry_text(tarnu_item_at(i));
    if (!s->entries[i]) {
      s->n = static_cast<size_t>(i);
      s->rc = TARNU_OOM;
      return;
    }
  }
  s->n = static_cast<size_t>(count);
}

void snapshot_free(snapshot *s) {
  if (s->entries)
    for (size_t i = 0; i < s->n; ++i) free(s->entries[i]);
  free(s->entries);
  *s = snapshot{};
}

int snap_eq(const snapshot *a, const snapshot *b, size_t *first_diff) {
  const size_t m = a->n < b->n ? a->n : b->n;
  for (size_t i = 0; i < m; ++i) {
    if (strcmp(a->entries[i], b->entries[i]) != 0) {
      *first_diff = i;
      return 0;
    }
  }
  *first_diff = m;
  return a->n == b->n ? 1 : 0;
}

extern "C" {

int tarnu_conformance(const char *id, const char *config, const char *root) {
  if (tarnu__refused_in_op()) return TARNU_INVALID_ARG;
  // The run's first open empties the listing and the looked-up item, and a
  // host may well pass one of their texts (an entry's path as the root):
  // the run works on copies of its arguments, made in one block.
  char *args = copy_args(&id, &config, &root);
  run_report r{};
  if (args) r.doc = yyjson_mut_doc_new(nullptr);
  if (!r.doc) {
    free(args);
    return tarnu__fail(TARNU_OOM, "out of memory");
  }
  r.checks = yyjson_mut_arr(r.doc);

  run_catalogue(&r, id, config, root);
  tarnu_set_page_size(k_page_size_after_run);

  yyjson_mut_val *top = report_root(&r, id);
  char *text = nullptr;
  if (top) {
    yyjson_mut_doc_set_root(r.doc, top);
    text = yyjson_mut_write(r.doc, 0, nullptr);
  }
  yyjson_mut_doc_free(r.doc);
  free(args);
  g_last_run = r.assertions;
  tarnu__set_result_owned(text);

  if (r.failed) {
    tarnu__fail(TARNU_OK, "conformance: %d of %d assertions failed", r.failed, r.assertions);
    return r.failed;
  }
  tarnu__clear_error();
  return 0;
}

int tarnu_conformance_assertions(void) { return g_last_run; }

}  // extern "C"
