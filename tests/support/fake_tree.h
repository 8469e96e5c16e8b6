// SPDX-License-Identifier: MIT
// Fake-tree builders and a fixture that puts the fake backend back into its
// starting settings.
//
// The fake's caps, faults, counters and tree survive tarnu_reset, so a test
// that changes them relies on FakeTest (or fake_restore) to undo them.
#pragma once

#include <gtest/gtest.h>

#include <string>

// The tree the fake's open loads into an empty store.
extern const char *const k_fake_default_tree;

// A root with one chain of folders n1/n2/..., the deepest at depth `depth`
// (the root is depth 0).
std::string fake_chain_tree(int depth);
// A root holding the folder `folder` (a child of the root, e.g. "/d") with
// `files` generated files f000000.bin, ... of size 1.
std::string fake_folder_tree(const char *folder, int files);

// Caps 0x0f, every fault and counter 0, the default tree loaded.
void fake_restore();
// Loads tree, registers the fake and opens it with config; 0 or the first
// failing code.
int fake_install(const char *tree, const char *config = nullptr);

// Starts and ends every test with tarnu_reset and fake_restore.
class FakeTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};
