// SPDX-License-Identifier: MIT
// The index backend when memory runs out: every allocation of open, list
// pages, stat and locator fails in turn, and every run ends in success or
// TARNU_OOM with nothing left behind.
#include <gtest/gtest.h>

#include "backend_testing.h"
#include "fault_loop.h"
#include "tarnu.h"
#include "tarnu_backend_index.h"

namespace {

TEST(IndexFaults, EveryAllocationFailureEndsInOomAndLeaksNothing) {
  bk_testing::temp_dir tmp;
  const std::string file = tmp.file("index.txt", "1 1 /a.txt\n2 2 /b/c.txt\n3 3 /b/d\xff.txt\n4 4 /e.txt\n");
  const std::string config = "{\"index\":" + bk_testing::json_quote(file) + "}";
  tarnu_reset();
  ASSERT_EQ(tarnu_register(tarnu_backend_index()), 0) << tarnu_last_error();
  auto every = [&] { return bk_testing::every_operation("index", config.c_str(), "/b", "/b/c.txt", "/b/d%FF.txt"); };
  ASSERT_EQ(every(), 0) << tarnu_last_error();
  bk_testing::fault_loop loop;
  loop.run(every);
  EXPECT_EQ(loop.text(), "");
  EXPECT_GT(loop.runs, 20);
  tarnu_reset();
}

} // namespace
