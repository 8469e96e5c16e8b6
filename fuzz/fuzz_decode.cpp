// SPDX-License-Identifier: MIT
// Listing decode on any text. A text that decodes writes back as a listing
// document that decodes to the same entries with nothing refused, and that
// document is written again unchanged (apart from a count of refusals).
#include "fuzz_common.h"
#include "listing.h"

namespace {

bool only_slashes(const char *s) { return strspn(s, "/") == strlen(s); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text = text_of(data, size);
  const int rc = tarnu_decode(text.c_str());
  FUZZ_CHECK(rc == TARNU_OK || rc == TARNU_INVALID_ARG, "rc %d: %s", rc, tarnu_last_error());
  FUZZ_CHECK(tarnu_more() == 0, "more after a decode");
  if (rc != TARNU_OK) {
    FUZZ_CHECK(tarnu_count() == 0 && tarnu_rejected() == 0, "a failed decode left entries");
    return 0;
  }
  FUZZ_CHECK(!strcmp(tarnu__listing_backend(), "decoded"), "backend word %s", tarnu__listing_backend());
  const std::vector<std::string> lines = listing_lines();
  // Without a "path" the entries met no listed folder; written back, the
  // document names the folder "", which refuses paths of slashes only.
  for (int i = 0; i < tarnu_count(); ++i) {
    FUZZ_CHECK(tarnu_validate_item(tarnu_item_at(i), nullptr) == 0, "entry %d invalid: %s", i, tarnu_last_error());
    if (only_slashes(tarnu_item_path(tarnu_item_at(i)))) return 0;
  }

  const int rejected = tarnu_rejected();
  // Decoded from the library's own text, which the decode must not free.
  const char *document = tarnu_result_json();
  const std::string written = document;
  FUZZ_CHECK(written != "{}", "a decoded listing cannot be written");
  FUZZ_CHECK(tarnu_decode(document) == TARNU_OK, "written listing refused: %s", tarnu_last_error());
  FUZZ_CHECK(tarnu_rejected() == 0, "written listing lost %d entries", tarnu_rejected());
  FUZZ_CHECK(listing_lines() == lines, "written listing decodes differently: %s", written.c_str());
  // Only the "rejected" count may differ: this decode refused nothing.
  FUZZ_CHECK(rejected != 0 || written == tarnu_result_json(), "second write differs: %s", written.c_str());
  return 0;
}
