// SPDX-License-Identifier: MIT
// Path join against a model of its rules. The input is the folder, a NUL and
// the name; an input with a second NUL joins onto the previous result, which
// the library must read before it overwrites it.
#include "fuzz_common.h"

namespace {

constexpr size_t k_join_max = 4096;

struct Outcome {
  bool joined;
  std::string text;  // the joined path, or the message of the first rule broken
};

Outcome model(const std::string &folder, const std::string &name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return {false, "join: name must be one segment, not '.', '..' or empty"};
  if (!utf8_by_iconv(name) || !utf8_by_iconv(folder)) return {false, "join: not valid UTF-8"};
  size_t n = folder.size();
  while (n > 0 && folder[n - 1] == '/') --n;
  if (n + 1 + name.size() > k_join_max) return {false, "join: result longer than 4096"};
  return {true, folder.substr(0, n) + "/" + name};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const uint8_t *end = data + size;
  const uint8_t *sep = static_cast<const uint8_t *>(memchr(data, 0, size));
  std::string folder = text_of(data, size);
  const std::string name = sep ? text_of(sep + 1, static_cast<size_t>(end - sep - 1)) : "x";
  const bool onto_previous = sep && memchr(sep + 1, 0, static_cast<size_t>(end - sep - 1));

  const char *previous = tarnu_path_join("/", "probe");
  FUZZ_CHECK(previous && strcmp(previous, "/probe") == 0, "plain join failed");
  if (onto_previous) folder = previous;
  const Outcome expected = model(folder, name);

  const int code_before = tarnu_last_code();
  const char *r = tarnu_path_join(onto_previous ? previous : folder.c_str(), name.c_str());
  if (!expected.joined) {
    FUZZ_CHECK(!r, "folder %s name %s: joined, but expected %s", hex_of(folder).c_str(),
               hex_of(name).c_str(), expected.text.c_str());
    FUZZ_CHECK(tarnu_last_code() == TARNU_INVALID_ARG && expected.text == tarnu_last_error(),
               "message %s, expected %s", tarnu_last_error(), expected.text.c_str());
    FUZZ_CHECK(strcmp(previous, "/probe") == 0, "a failed join changed the previous result");
  } else {
    FUZZ_CHECK(r && expected.text == r, "folder %s name %s: %s, expected %s", hex_of(folder).c_str(),
               hex_of(name).c_str(), r ? hex_of(r).c_str() : "NULL", hex_of(expected.text).c_str());
    FUZZ_CHECK(tarnu_last_code() == code_before, "a successful join wrote the slot");
  }
  return 0;
}
