// SPDX-License-Identifier: MIT
// The strict UTF-8 check against the C library's converter: for every text
// both must give the same verdict.
#include "fuzz_common.h"
#include "item.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string s = text_of(data, size);
  const int ours = tarnu__utf8_valid(s.c_str());
  const bool theirs = utf8_by_iconv(s);
  FUZZ_CHECK(ours == (theirs ? 1 : 0), "bytes %s: ours %d, iconv %d", hex_of(s).c_str(), ours, theirs);
  return 0;
}
