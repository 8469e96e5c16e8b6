// SPDX-License-Identifier: MIT
#include "fake_tree.h"

#include "tarnu.h"

// Builds JSON trees for the fake backend and resets or installs it around tests.
const char *const k_fake_default_tree = "{\"name\":\"\",\"children\":[]}";

// Grows both ends together, so each level closes what it opened. Depth 1 gives
// {"name":"","children":[{"name":"n1"}]}; depth 0 gives the bare root.
std::string fake_chain_tree(int depth) {
  std::string open = "{\"name\":\"\"", close = "}";
  for (int i = 1; i <= depth; ++i) {
    open += ",\"children\":[{\"name\":\"n" + std::to_string(i) + "\"";
    close += "]}";
  }
  return open + close;
}

std::string fake_folder_tree(const char *folder, int files) {
  return std::string("{\"name\":\"\",\"generate\":[{\"path\":\"") + folder +
         "\",\"count\":" + std::to_string(files) + ",\"size\":1}]}";
}

void fake_restore() {
  tarnu_fake_set_caps(CAP_RESERVED_01 | CAP_STAT | CAP_KNOWN_META | CAP_STABLE_ID);
  tarnu_fake_set_fault(0, 0);
  tarnu_fake_load_tree(k_fake_default_tree);
}

int fake_install(const char *tree, const char *config) {
  int rc = tarnu_fake_load_tree(tree);
  if (rc == TARNU_OK) rc = tarnu_fake_register();
  if (rc == TARNU_OK) rc = tarnu_open("fake", config);
  return rc;
}

void FakeTest::SetUp() {
  // The library is reset first, then the fake's own settings, which that reset leaves alone.
  tarnu_reset();
  fake_restore();
}

void FakeTest::TearDown() {
  tarnu_reset();
  fake_restore();
}
