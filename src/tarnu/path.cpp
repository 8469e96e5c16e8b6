// SPDX-License-Identifier: MIT
// Path join: a folder path and one name segment, by one fixed rule.
#include <stdint.h>
#include <string.h>

#include "errors.h"
#include "item.h"

namespace {

// The longest joined path, the same bound a listed folder path has.
constexpr size_t k_join_max = 4096;

// The last joined path; written only by a successful call.
char s_join[k_join_max + 1];

bool in_result(const char *s) {
  const uintptr_t p = reinterpret_cast<uintptr_t>(s);
  const uintptr_t start = reinterpret_cast<uintptr_t>(s_join);
  return p >= start && p < start + sizeof s_join;
}

bool is_one_segment(const char *name) {
  if (name[0] == '\0' || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  return strchr(name, '/') == nullptr;
}

}  // namespace

extern "C" {

const char *tarnu_path_join(const char *folder, const char *name) {
  if (tarnu__refused_in_op()) return nullptr;
  if (!folder || !name) {
    tarnu__fail(TARNU_INVALID_ARG, "join: NULL argument");
    return nullptr;
  }
  if (!is_one_segment(name)) {
    tarnu__fail(TARNU_INVALID_ARG, "join: name must be one segment, not '.', '..' or empty");
    return nullptr;
  }
  if (!tarnu__utf8_valid(name) || !tarnu__utf8_valid(folder)) {
    tarnu__fail(TARNU_INVALID_ARG, "join: not valid UTF-8");
    return nullptr;
  }
  // Trailing slashes go before the length test: "/" and "" give n = 0.
  size_t n = strlen(folder);
  while (n > 0 && folder[n - 1] == '/') n--;
  size_t name_len = strlen(name);
  if (n + 1 + name_len > k_join_max) {
    tarnu__fail(TARNU_INVALID_ARG, "join: result longer than %d", static_cast<int>(k_join_max));
    return nullptr;
  }
  // Either text may lie in the previous result. The folder is moved into
  // place; a name from there (its last segment) is set aside first, since
  // the folder would overwrite it.
  char name_copy[k_join_max + 1];
  if (in_result(name)) name = static_cast<const char *>(memcpy(name_copy, name, name_len + 1));
  memmove(s_join, folder, n);
  s_join[n] = '/';
  memcpy(s_join + n + 1, name, name_len + 1);
  return s_join;
}

}  // extern "C"
