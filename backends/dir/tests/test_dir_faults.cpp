// SPDX-License-Identifier: MIT
// The dir backend when memory runs out: every allocation of open, of the
// listing pages, of stat and of locator fails in turn (once, then from
// there on), and every run must end in success or TARNU_OOM with nothing
// left behind; the backend works as before afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "backend_testing.h"
#include "fault_loop.h"
#include "read_testing.h"
#include "tarnu.h"
#include "tarnu_backend_dir.h"

namespace {

int every_operation(const char *config) {
  return bk_testing::every_operation("dir", config, "/sub", "/sub/deep.txt", "/f 3.txt");
}

TEST(DirFaults, EveryAllocationFailureEndsInOomAndLeaksNothing) {
  bk_testing::temp_dir tmp;
  for (int i = 0; i < 8; ++i) tmp.file("f " + std::to_string(i) + ".txt", "x");
  tmp.file("sub/deep.txt", "deep");
  tmp.file(std::string("not utf-8 \xff"), "raw");
  // Links the listing of /sub follows (a file, a folder that holds it,
  // nothing), so that the walks' allocations fail too.
  ASSERT_EQ(symlink("../f 1.txt", (tmp.path() + "/sub/to-file").c_str()), 0);
  ASSERT_EQ(symlink("..", (tmp.path() + "/sub/up").c_str()), 0);
  ASSERT_EQ(symlink("nothing", (tmp.path() + "/sub/dangling").c_str()), 0);
  const std::string config = "{\"root\":" + bk_testing::json_quote(tmp.path()) + "}";
  tarnu_reset();
  ASSERT_EQ(tarnu_register(tarnu_backend_dir()), 0) << tarnu_last_error();
  ASSERT_EQ(every_operation(config.c_str()), 0) << tarnu_last_error();

  bk_testing::fault_loop loop;
  loop.run([&] { return every_operation(config.c_str()); });
  EXPECT_EQ(loop.text(), "");
  EXPECT_GT(loop.runs, 20);
  std::printf("[ alloc ] dir: %ld allocations in one use of every operation, %ld runs\n", loop.allocations,
              loop.runs);

  const std::string data = bk_testing::random_bytes(40000, 9);
  tmp.file("sub/data.bin", data);
  auto reads = [&] {
    int rc = tarnu_open("dir", config.c_str());
    if (rc == 0) rc = bk_testing::read_steps("/sub/data.bin", data);
    tarnu_close();
    return rc;
  };
  ASSERT_EQ(reads(), 0) << tarnu_last_error();
  bk_testing::fault_loop read_loop;
  read_loop.run(reads);
  EXPECT_EQ(read_loop.text(), "");
  EXPECT_GT(read_loop.runs, 4);
  std::printf("[ alloc ] dir: %ld allocations in the reads, %ld runs\n", read_loop.allocations, read_loop.runs);

  // Still whole: the same listing and lookup as before the loop.
  ASSERT_EQ(tarnu_open("dir", config.c_str()), 0) << tarnu_last_error();
  ASSERT_EQ(tarnu_list_all("/"), 0) << tarnu_last_error();
  EXPECT_EQ(tarnu_count(), 10);
  EXPECT_EQ(tarnu_get("/sub/deep.txt", nullptr), 0);
  EXPECT_EQ(tarnu_item_size(tarnu_got()), 4);
  tarnu_reset();
}

} // namespace
