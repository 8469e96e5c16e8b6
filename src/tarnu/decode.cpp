// SPDX-License-Identifier: MIT
// Listing decode: reads a listing document (or a bare array of item objects)
// back into the listing state, through the same validation and deep copy as
// entries that come from a backend.
#include <stdint.h>
#include <string.h>
#include <yyjson.h>

#include "errors.h"
#include "item.h"
#include "listing.h"
#include "result.h"
#include "tarnu.h"

namespace {

// The entry members that are read, in the order their rules are applied.
enum EntryKey { K_NAME, K_PATH, K_FOLDER, K_SIZE, K_MTIME, K_YEAR, K_TITLE, K_ID, K_LOCATOR, K_COUNT };

// Keys compare as exact bytes, dispatched on their length so that each
// comparison is one of a fixed size (a key holding an escaped U+0000 has a
// length of its own and matches none).
int entry_key(yyjson_val *key) {
  const char *s = unsafe_yyjson_get_str(key);
  switch (unsafe_yyjson_get_len(key)) {
    case 2: return memcmp(s, "id", 2) == 0 ? K_ID : -1;
    case 4:
      if (memcmp(s, "name", 4) == 0) return K_NAME;
      if (memcmp(s, "path", 4) == 0) return K_PATH;
      if (memcmp(s, "size", 4) == 0) return K_SIZE;
      return memcmp(s, "year", 4) == 0 ? K_YEAR : -1;
    case 5: return memcmp(s, "title", 5) == 0 ? K_TITLE : -1;
    case 6: return memcmp(s, "folder", 6) == 0 ? K_FOLDER : -1;
    case 7: return memcmp(s, "locator", 7) == 0 ? K_LOCATOR : -1;
    case 8: return memcmp(s, "mtime_ms", 8) == 0 ? K_MTIME : -1;
    default: return -1;
  }
}

// A string, or null/absent (text left NULL). Strings are referenced from the
// parsed document and read as C texts, so they end at an escaped U+0000.
bool read_text(yyjson_val *v, const char **out) {
  if (!v || yyjson_is_null(v)) return true;
  if (!yyjson_is_str(v)) return false;
  *out = unsafe_yyjson_get_str(v);
  return true;
}

bool read_opt_text(yyjson_val *v, tarnu_item *rec, uint32_t bit, const char **out) {
  if (!read_text(v, out)) return false;
  if (*out) rec->fields |= bit;
  return true;
}

// An integer that fits in int64_t; reals (fraction, exponent, or too large
// for an integer) never do.
bool read_i64(yyjson_val *v, int64_t *out) {
  if (yyjson_is_sint(v)) {
    *out = unsafe_yyjson_get_sint(v);
    return true;
  }
  if (yyjson_is_uint(v) && unsafe_yyjson_get_uint(v) <= static_cast<uint64_t>(INT64_MAX)) {
    *out = static_cast<int64_t>(unsafe_yyjson_get_uint(v));
    return true;
  }
  return false;
}

// size and mtime_ms: null, absent or -1 mean absent; otherwise 0..INT64_MAX.
bool read_count(yyjson_val *v, tarnu_item *rec, uint32_t bit, int64_t *out) {
  if (!v || yyjson_is_null(v)) return true;
  int64_t n;
  if (!read_i64(v, &n) || n < -1) return false;
  if (n >= 0) {
    *out = n;
    rec->fields |= bit;
  }
  return true;
}

bool read_year(yyjson_val *v, tarnu_item *rec) {
  if (!v || yyjson_is_null(v)) return true;
  int64_t n;
  if (!read_i64(v, &n) || n < -INT32_MAX || n > INT32_MAX) return false;
  rec->year = static_cast<int32_t>(n);
  rec->fields |= F_YEAR;
  return true;
}

bool read_folder(yyjson_val *v, tarnu_item *rec) {
  if (!v) return true;
  if (!yyjson_is_bool(v)) return false;
  rec->is_folder = unsafe_yyjson_get_bool(v) ? 1 : 0;
  return true;
}

// Fills a preset record from one element; false when its JSON shape is
// refused. One pass over the members keeps the first value of each key.
bool read_entry(yyjson_val *obj, tarnu_item *rec) {
  if (!yyjson_is_obj(obj)) return false;
  yyjson_val *vals[K_COUNT] = {};
  size_t idx, max;
  yyjson_val *key, *val;
  yyjson_obj_foreach(obj, idx, max, key, val) {
    int k = entry_key(key);
    if (k >= 0 && !vals[k]) vals[k] = val;
  }
  return read_text(vals[K_NAME], &rec->name) && read_text(vals[K_PATH], &rec->path) &&
         read_folder(vals[K_FOLDER], rec) && read_count(vals[K_SIZE], rec, F_SIZE, &rec->size) &&
         read_count(vals[K_MTIME], rec, F_MTIME, &rec->mtime_ms) && read_year(vals[K_YEAR], rec) &&
         read_opt_text(vals[K_TITLE], rec, F_TITLE, &rec->title) &&
         read_opt_text(vals[K_ID], rec, F_ID, &rec->id) &&
         read_opt_text(vals[K_LOCATOR], rec, F_LOCATOR, &rec->locator);
}

// Frees the parsed document on every way out of tarnu_decode.
struct ParsedDoc {
  yyjson_doc *doc;
  ~ParsedDoc() { yyjson_doc_free(doc); }
};

}  // namespace

extern "C" {

int tarnu_decode(const char *text) {
  if (tarnu__refused_in_op()) return TARNU_INVALID_ARG;
  // No reader flags: strict JSON. The text is only read, never written, and
  // read whole before the listing is cleared: it may be one of the listing's
  // own texts (a document a host kept in an entry).
  yyjson_read_err err;
  ParsedDoc parsed{text ? yyjson_read_opts(const_cast<char *>(text), strlen(text), 0, nullptr, &err) : nullptr};
  tarnu__listing_clear();
  s_res_kind = RES_LISTING;
  if (!text) return tarnu__fail(TARNU_INVALID_ARG, "decode: NULL");
  if (!parsed.doc) {
    if (err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION) return tarnu__fail(TARNU_OOM, "out of memory");
    return tarnu__fail(TARNU_INVALID_ARG, "decode: not JSON");
  }

  yyjson_val *items = yyjson_doc_get_root(parsed.doc);
  const char *folder = nullptr;
  if (yyjson_is_obj(items)) {
    folder = yyjson_get_str(yyjson_obj_getn(items, "path", 4));
    items = yyjson_obj_getn(items, "items", 5);
  }
  if (!yyjson_is_arr(items)) return tarnu__fail(TARNU_INVALID_ARG, "decode: expected an items array");

  // A path copy that cannot be allocated stays NULL; the decode goes on.
  tarnu__listing_start_without_backend(folder ? folder : "", "decoded");

  size_t i, max;
  yyjson_val *el;
  yyjson_arr_foreach(items, i, max, el) {
    tarnu_item rec;
    tarnu__item_preset(&rec);
    if (!read_entry(el, &rec)) {
      tarnu__listing_count_rejected();
      tarnu__fail(0, "rejected entry %lu: bad JSON shape", static_cast<unsigned long>(i));
      continue;
    }
    int rc = tarnu__listing_take(&rec, folder);
    if (rc != 0) return tarnu__fail(rc, "out of memory");
  }
  return TARNU_OK;
}

}  // extern "C"
