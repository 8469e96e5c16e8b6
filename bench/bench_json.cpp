// SPDX-License-Identifier: MIT
// The result document and its decode over the 1,000,000-entry listing,
// against yyjson used directly for the same document.
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <yyjson.h>

#include "common.h"

namespace {

// Times four jobs over one listing: writing its document, the same write with yyjson alone,
// decoding it, and the same decode with yyjson alone. The library holds a single current listing,
// which list_1m fills and the writing figures serialize or borrow from. The decoding pair instead
// shares one saved copy of the document, so it needs the listing only the first time. Each figure
// sets up what it needs, so it can run alone.
constexpr int k_page_default = 256;

// The listing of the 1M root, held by the shared library.
bool list_1m(benchmark::State &state) {
  if (!lib_prepare(state, k_1m, k_page_default)) return false;
  if (tarnu_list_all("/") != TARNU_OK || tarnu_count() != static_cast<int>(k_1m)) {
    state.SkipWithError("listing the 1M root failed");
    return false;
  }
  return true;
}

// The listing document of the 1M root, made once.
const std::string &document_1m(benchmark::State &state) {
  // The text outlives single figures and repetitions, so a later call skips the listing. A failed
  // listing leaves it empty, with the error already set on state, and callers just return.
  static std::string text;
  if (text.empty() && list_1m(state)) text = tarnu_result_json();
  return text;
}

void result_json(benchmark::State &state) {
  if (!list_1m(state)) return;
  const char *text = nullptr;
  tarnu_result_json();  // untimed first pass (common.h)
  for (auto _ : state) {
    text = tarnu_result_json();
    benchmark::DoNotOptimize(text);
  }
  if (strcmp(text, "{}") == 0) state.SkipWithError("no document");
  state.counters[k_entries] = k_1m;
}

// Borrowed texts with their lengths. The lengths are taken before the timed loop, so write_plain
// spends no time on strlen.
struct plain_entry {
  const char *name;
  size_t name_len;
  const char *path;
  size_t path_len;
  bool folder;
  int64_t size;
  int64_t mtime_ms;
};

// Keys are added in the order the library writes them, since floor_yyjson_write compares the two
// documents byte for byte. yyjson keeps pointers to the strings, not copies, so the entries' texts
// must live until yyjson_mut_write returns. The result is a heap block of its own that outlasts
// the document; the caller frees it, and it is null on failure.
__attribute__((noinline)) char *write_plain(const std::vector<plain_entry> &entries, const char *backend, const char *path) {
  yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
  yyjson_mut_val *root = yyjson_mut_obj(doc);
  yyjson_mut_doc_set_root(doc, root);
  yyjson_mut_obj_add_str(doc, root, "backend", backend);
  yyjson_mut_obj_add_str(doc, root, "path", path);
  yyjson_mut_obj_add_uint(doc, root, "count", entries.size());
  yyjson_mut_obj_add_bool(doc, root, "more", false);
  yyjson_mut_obj_add_int(doc, root, "rejected", 0);
  yyjson_mut_val *items = yyjson_mut_arr(doc);
  for (const plain_entry &e : entries) {
    yyjson_mut_val *obj = yyjson_mut_obj(doc);
    yyjson_mut_obj_add_strn(doc, obj, "name", e.name, e.name_len);
    yyjson_mut_obj_add_strn(doc, obj, "path", e.path, e.path_len);
    yyjson_mut_obj_add_bool(doc, obj, "folder", e.folder);
    yyjson_mut_obj_add_int(doc, obj, "size", e.size);
    yyjson_mut_obj_add_int(doc, obj, "mtime_ms", e.mtime_ms);
    yyjson_mut_arr_append(items, obj);
  }
  yyjson_mut_obj_add_val(doc, root, "items", items);
  char *text = yyjson_mut_write(doc, 0, nullptr);
  yyjson_mut_doc_free(doc);
  return text;
}

// The same document from a plain array of the listing's texts and values.
void floor_yyjson_write(benchmark::State &state) {
  if (!list_1m(state)) return;
  std::vector<plain_entry> entries;
  entries.reserve(k_1m);
  // The entries point into the library's listing, so nothing may list or decode while they are in
  // use.
  for (int i = 0; i < tarnu_count(); ++i) {
    const tarnu_item *it = tarnu_item_at(i);
    entries.push_back({it->name, strlen(it->name), it->path, strlen(it->path), it->is_folder != 0,
                       tarnu_item_size(it), tarnu_item_mtime_ms(it)});
  }
  char *text = nullptr;
  text = write_plain(entries, "fake", "/");  // untimed first pass (common.h)
  for (auto _ : state) {
    // Each pass releases the previous document first, so two are never held at once; the release
    // is part of the timed work.
    free(text);
    text = write_plain(entries, "fake", "/");
    benchmark::DoNotOptimize(text);
  }
  if (!text || strcmp(text, tarnu_result_json()) != 0)
    state.SkipWithError("the floor's document differs from the library's");
  free(text);
  state.counters[k_entries] = k_1m;
}

void decode(benchmark::State &state) {
  const std::string &text = document_1m(state);
  if (text.empty()) return;
  tarnu_decode(text.c_str());  // untimed first pass (common.h)
  for (auto _ : state) {
    if (tarnu_decode(text.c_str()) != TARNU_OK) {
      // The benchmark library requires leaving the loop once SkipWithError has been called.
      state.SkipWithError(tarnu_last_error());
      return;
    }
  }
  if (tarnu_count() != static_cast<int>(k_1m)) state.SkipWithError("decoded count differs");
  state.counters[k_entries] = k_1m;
}

// yyjson_read, the nine entry keys looked up in every entry, name and path
// copied into a record array. Out of line for profiles, as write_plain.
__attribute__((noinline)) bool read_plain(const std::string &text, record_array &out) {
  out.clear();
  yyjson_doc *doc = yyjson_read(text.data(), text.size(), 0);
  yyjson_val *items = yyjson_obj_get(yyjson_doc_get_root(doc), "items");
  size_t idx, max;
  yyjson_val *el;
  yyjson_arr_foreach(items, idx, max, el) {
    yyjson_val *name = yyjson_obj_get(el, "name");
    yyjson_val *path = yyjson_obj_get(el, "path");
    yyjson_val *folder = yyjson_obj_get(el, "folder");
    yyjson_val *size = yyjson_obj_get(el, "size");
    yyjson_val *mtime = yyjson_obj_get(el, "mtime_ms");
    yyjson_val *year = yyjson_obj_get(el, "year");
    yyjson_val *title = yyjson_obj_get(el, "title");
    yyjson_val *id = yyjson_obj_get(el, "id");
    yyjson_val *locator = yyjson_obj_get(el, "locator");
    // The results are unused, so without these the compiler could drop the lookups. An entry as
    // write_plain writes it has none of these four keys, and each lookup then passes all five
    // present ones before returning null.
    benchmark::DoNotOptimize(year);
    benchmark::DoNotOptimize(title);
    benchmark::DoNotOptimize(id);
    benchmark::DoNotOptimize(locator);
    tarnu_item *rec = out.append();
    if (!rec) break;
    memset(rec, 0, sizeof *rec);
    rec->struct_size = sizeof *rec;
    rec->is_folder = yyjson_is_true(folder);
    rec->size = yyjson_get_sint(size);
    rec->mtime_ms = yyjson_get_sint(mtime);
    // The strings belong to doc, so they are copied before yyjson_doc_free.
    rec->name = copy_text(yyjson_get_str(name), yyjson_get_len(name));
    rec->path = copy_text(yyjson_get_str(path), yyjson_get_len(path));
  }
  yyjson_doc_free(doc);
  // max is the array's length, so a failed append shows as a shortfall: stopping at the third of
  // five entries leaves count 2 against 5.
  return out.count == max;
}

void floor_yyjson_read(benchmark::State &state) {
  const std::string &text = document_1m(state);
  if (text.empty()) return;
  // One array serves every pass; read_plain clears it at the start.
  record_array out;
  read_plain(text, out);  // untimed first pass (common.h)
  for (auto _ : state) {
    if (!read_plain(text, out)) {
      state.SkipWithError("the floor did not read every entry");
      return;
    }
  }
  state.counters[k_entries] = k_1m;
}

}  // namespace

void register_json() {
  register_figure(fig::json_1m, result_json);
  register_figure(fig::json_floor_1m, floor_yyjson_write);
  register_figure(fig::decode_1m, decode);
  register_figure(fig::decode_floor_1m, floor_yyjson_read);
}
