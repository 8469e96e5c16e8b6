// SPDX-License-Identifier: MIT
// The result document: one compact JSON text describing the last listing,
// the last lookup, or a finished text another module handed over.
#include "result.h"

#include <stdlib.h>
#include <yyjson.h>

#include "errors.h"
#include "listing.h"
#include "lookup.h"
#include "open.h"
#include "tarnu.h"

int s_res_kind = RES_LISTING;

namespace {

char *s_res_owned;
char *s_res_built;

// Returned when no document could be produced; never released.
constexpr const char k_empty_doc[] = "{}";

const char *or_empty(const char *s) { return s ? s : ""; }

// Members in the document's fixed order; "year" stands between "title" and
// "id". Each add allocates its key and value together, so a member that
// cannot be allocated is left out whole; a NULL text adds nothing. Texts are
// referenced, which is safe because the document is written and freed
// before tarnu_result_json returns.
yyjson_mut_val *item_to_json(yyjson_mut_doc *doc, const tarnu_item *it) {
  yyjson_mut_val *obj = yyjson_mut_obj(doc);
  if (!obj) return nullptr;
  yyjson_mut_obj_add_str(doc, obj, "name", or_empty(it->name));
  yyjson_mut_obj_add_str(doc, obj, "path", or_empty(it->path));
  yyjson_mut_obj_add_bool(doc, obj, "folder", it->is_folder != 0);
  yyjson_mut_obj_add_int(doc, obj, "size", (it->fields & F_SIZE) ? it->size : -1);
  yyjson_mut_obj_add_int(doc, obj, "mtime_ms", (it->fields & F_MTIME) ? it->mtime_ms : -1);
  if (it->fields & F_TITLE) yyjson_mut_obj_add_str(doc, obj, "title", it->title);
  if (it->fields & F_YEAR) yyjson_mut_obj_add_int(doc, obj, "year", it->year);
  if (it->fields & F_ID) yyjson_mut_obj_add_str(doc, obj, "id", it->id);
  if (it->fields & F_LOCATOR) yyjson_mut_obj_add_str(doc, obj, "locator", it->locator);
  return obj;
}

void build_lookup(yyjson_mut_doc *doc, yyjson_mut_val *root) {
  const tarnu_backend *open = tarnu__open_backend();
  yyjson_mut_obj_add_str(doc, root, "backend", open ? or_empty(open->id) : "");
  if (s_have_got)
    yyjson_mut_obj_add_val(doc, root, "item", item_to_json(doc, &s_got));
  else
    yyjson_mut_obj_add_null(doc, root, "item");
}

void build_listing(yyjson_mut_doc *doc, yyjson_mut_val *root) {
  yyjson_mut_val *items = yyjson_mut_arr(doc);
  yyjson_mut_obj_add_str(doc, root, "backend", or_empty(tarnu__listing_backend()));
  yyjson_mut_obj_add_str(doc, root, "path", or_empty(tarnu__listing_path()));
  yyjson_mut_obj_add_uint(doc, root, "count", static_cast<uint64_t>(tarnu_count()));
  yyjson_mut_obj_add_bool(doc, root, "more", tarnu_more() != 0);
  yyjson_mut_obj_add_int(doc, root, "rejected", tarnu_rejected());
  if (!items) return;
  for (int i = 0; i < tarnu_count(); i++)
    yyjson_mut_arr_append(items, item_to_json(doc, tarnu_item_at(i)));
  yyjson_mut_obj_add_val(doc, root, "items", items);
}

}  // namespace

void tarnu__set_result_owned(char *text) {
  free(s_res_owned);
  s_res_owned = text;
  s_res_kind = RES_OWNED;
}

void tarnu__result_reset(void) {
  free(s_res_owned);
  s_res_owned = nullptr;
  free(s_res_built);
  s_res_built = nullptr;
  s_res_kind = RES_LISTING;
}

extern "C" {

const char *tarnu_result_json(void) {
  if (tarnu__refused_in_op()) return k_empty_doc;
  if (s_res_kind == RES_OWNED && s_res_owned) return s_res_owned;
  free(s_res_built);
  s_res_built = nullptr;

  yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
  if (!doc) return k_empty_doc;
  yyjson_mut_val *root = yyjson_mut_obj(doc);
  if (root) {
    yyjson_mut_doc_set_root(doc, root);
    if (s_res_kind == RES_GOT)
      build_lookup(doc, root);
    else
      build_listing(doc, root);
  }
  // No writer flags: compact, default escaping, invalid UTF-8 refused.
  s_res_built = yyjson_mut_write(doc, 0, nullptr);
  yyjson_mut_doc_free(doc);
  return s_res_built ? s_res_built : k_empty_doc;
}

}  // extern "C"
