// SPDX-License-Identifier: MIT
// Built into the helper object together with the static library, whose
// symbols the version script keeps local: this copy's state is its own and
// never meets the shared library's.
#include "raw_backend.h"

#include "registry.h"

extern "C" const tarnu_backend *bench_raw_fake_open(const char *tree_json) {
  tarnu_reset();
  if (tarnu_fake_load_tree(tree_json) != TARNU_OK) return nullptr;
  if (tarnu_fake_register() != TARNU_OK) return nullptr;
  if (tarnu_open("fake", "{}") != TARNU_OK) return nullptr;
  return tarnu__find("fake");
}
