// SPDX-License-Identifier: MIT
// Open configurations on the fake. A configuration opens exactly when it is
// strict JSON with an object root and, if it has a "page_size", an integer
// of 1 or more; the fake then serves pages no longer than that.
#include <yyjson.h>

#include "fuzz_common.h"
#include "open.h"

namespace {

constexpr int k_children = 5;

// Whether the configuration should open, judged by reading it here;
// *limit receives its "page_size" (0 without one).
bool should_open(const std::string &text, long long *limit) {
  yyjson_doc *doc = yyjson_read(text.data(), text.size(), 0);
  yyjson_val *root = yyjson_doc_get_root(doc);
  bool ok = yyjson_is_obj(root);
  *limit = 0;
  if (ok) {
    yyjson_val *ps = yyjson_obj_get(root, "page_size");
    if (ps) {
      ok = yyjson_is_int(ps) && yyjson_get_sint(ps) >= 1;
      *limit = ok ? yyjson_get_sint(ps) : 0;
    }
  }
  yyjson_doc_free(doc);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  if (tarnu_fake_load_tree(R"({"name":"","generate":[{"path":"/","count":5}]})") != TARNU_OK ||
      tarnu_fake_register() != TARNU_OK)
    abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text = text_of(data, size);
  long long limit;
  const bool opens = should_open(text, &limit);
  const int rc = tarnu_open("fake", text.c_str());
  if (!opens) {
    FUZZ_CHECK(rc == TARNU_BAD_CONFIG, "config %s: rc %d (%s)", hex_of(text).c_str(), rc, tarnu_last_error());
    FUZZ_CHECK(!tarnu__open_backend(), "a refused open left the fake open");
    return 0;
  }
  FUZZ_CHECK(rc == TARNU_OK, "config %s: rc %d (%s)", hex_of(text).c_str(), rc, tarnu_last_error());
  FUZZ_CHECK(tarnu_list("/") == TARNU_OK, "listing after open: %s", tarnu_last_error());
  const int first = limit && limit < k_children ? static_cast<int>(limit) : k_children;
  FUZZ_CHECK(tarnu_count() == first && tarnu_more() == (first < k_children),
             "page limit %lld: first page %d, more %d", limit, tarnu_count(), tarnu_more());
  tarnu_close();
  return 0;
}
