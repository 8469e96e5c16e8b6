// SPDX-License-Identifier: MIT
// Fake trees of any shape, listed at a page size the input picks. Paging
// must not change what is listed, and the listing must survive its own
// document: decode(result_json(listing)) gives the same entries.
#include <yyjson.h>

#include "fuzz_common.h"

namespace {

// Generated nodes cost time, not coverage: keep each input quick.
constexpr long long k_max_generated = 300;
// Every page costs a buffer of its size: large, but not the largest.
constexpr int k_large_page = 509;

bool generates_too_much(const std::string &text) {
  yyjson_doc *doc = yyjson_read_opts(const_cast<char *>(text.data()), text.size(),
                                     YYJSON_READ_ALLOW_INVALID_UNICODE, nullptr, nullptr);
  long long total = 0;
  yyjson_val *gen = yyjson_obj_get(yyjson_doc_get_root(doc), "generate");
  size_t i, n;
  yyjson_val *entry;
  if (yyjson_is_arr(gen)) {
    yyjson_arr_foreach(gen, i, n, entry) {
      yyjson_val *count = yyjson_obj_get(entry, "count");
      if (yyjson_is_int(count)) total += static_cast<uint32_t>(yyjson_get_sint(count));
    }
  }
  yyjson_doc_free(doc);
  return total > k_max_generated;
}

// Lists a folder at page size and checks it against the listing in large
// pages and against its own document. The listing is left holding the
// decoded document's entries; returns the index of the first folder among
// them, or -1.
int check_folder(const char *path_arg, int page) {
  // path_arg may be a text of the listing, which the first list frees.
  const std::string copy = path_arg;
  const char *path = copy.c_str();
  tarnu_set_page_size(page);
  const int rc = tarnu_list_all(path_arg);
  // Not found: the root may have a "path" of its own; invalid: it may be a file.
  FUZZ_CHECK(rc == TARNU_OK || rc == TARNU_NOT_FOUND || rc == TARNU_INVALID_ARG, "list %s: rc %d (%s)", path, rc,
             tarnu_last_error());
  if (rc != TARNU_OK) return -1;
  const std::vector<std::string> lines = listing_lines();
  const int rejected = tarnu_rejected();

  tarnu_set_page_size(k_large_page);
  FUZZ_CHECK(tarnu_list_all(path) == TARNU_OK, "large-page listing failed: %s", tarnu_last_error());
  FUZZ_CHECK(listing_lines() == lines && tarnu_rejected() == rejected, "page size %d changes the listing of %s",
             page, path);

  const std::string written = tarnu_result_json();
  FUZZ_CHECK(written != "{}", "the listing of %s cannot be written", path);
  FUZZ_CHECK(tarnu_decode(written.c_str()) == TARNU_OK, "written listing refused: %s", tarnu_last_error());
  FUZZ_CHECK(tarnu_rejected() == 0 && listing_lines() == lines, "round trip differs: %s", written.c_str());
  for (int i = 0; i < tarnu_count(); ++i)
    if (tarnu_item_is_folder(tarnu_item_at(i))) return i;
  return -1;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (tarnu_fake_register() != TARNU_OK || tarnu_open("fake", "{}") != TARNU_OK) abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The tree is the text up to a NUL; a byte after the NUL picks the page
  // size, else the length does, so that plain JSON seeds stay whole.
  const std::string text = text_of(data, size);
  const int page = 1 + (text.size() + 1 < size ? data[text.size() + 1] % 16 : size % 7);
  if (generates_too_much(text)) return -1;

  const int rc = tarnu_fake_load_tree(text.c_str());
  FUZZ_CHECK(rc == TARNU_OK || rc == TARNU_BAD_CONFIG, "load: rc %d (%s)", rc, tarnu_last_error());
  if (rc != TARNU_OK) {
    // A text that parsed has replaced the tree, so the store is empty now.
    const bool parsed = strcmp(tarnu_last_error(), "fake tree: not JSON") != 0;
    FUZZ_CHECK(!parsed || tarnu_list("/") == TARNU_NOT_FOUND, "after a failed load the store is not empty");
    return 0;
  }
  // The sub-folder is listed by the entry's own path, as a host browsing
  // down would.
  const int folder = check_folder("/", page);
  if (folder >= 0) check_folder(tarnu_item_path(tarnu_item_at(folder)), page);
  return 0;
}
