// SPDX-License-Identifier: MIT
// The webdav backend when memory runs out, against lighttpd: every
// allocation of open (the configuration, curl's handles, the first
// request), of the listing pages, of stat and of locator fails in turn
// (once, then from there on), in curl and expat as much as in the backend,
// and every run must end in success or TARNU_OOM with nothing left behind;
// the backend works as before afterwards. The same for reads: in order,
// back, and to the end of a file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string.h>

#include <string>

#include "backend_testing.h"
#include "dav_servers.h"
#include "fault_loop.h"
#include "read_testing.h"
#include "tarnu.h"
#include "tarnu_backend_webdav.h"

namespace {

int every_operation(const char *config) {
  return bk_testing::every_operation("webdav", config, "/sub", "/sub/deep file.txt", "/f 3.txt");
}

const std::string k_data = [] {
  std::string s(40000, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 7 % 253);
  return s;
}();

// Reads of one file: two calls in order, one back, one over the end; a
// success must have read the right bytes.
int reads(const char *config) {
  int rc = tarnu_open("webdav", config);
  if (rc == 0) rc = bk_testing::read_steps("/data.bin", k_data);
  tarnu_close();
  return rc;
}

TEST(WebdavFaults, EveryAllocationFailureEndsInOomAndLeaksNothing) {
  BK_REQUIRE(!dav_testing::lighttpd_server::program().empty(), "no lighttpd (scripts/install-deps.sh)");
  dav_testing::lighttpd_server server;
  const std::string tree = server.www() + "/tree";
  mkdir(server.www().c_str(), 0755);
  mkdir(tree.c_str(), 0755);
  mkdir((tree + "/sub").c_str(), 0755);
  for (int i = 0; i < 8; ++i) dav_testing::write_file(tree + "/f " + std::to_string(i) + ".txt", "x");
  dav_testing::write_file(tree + "/sub/deep file.txt", "deep");
  dav_testing::write_file(tree + "/data.bin", k_data);
  ASSERT_TRUE(server.start(false, "u", "p")) << server.error();
  const std::string config = "{\"url\":" + bk_testing::json_quote(server.http_url("/tree/")) + "}";
  tarnu_reset();
  ASSERT_EQ(tarnu_register(tarnu_backend_webdav()), 0) << tarnu_last_error();
  ASSERT_EQ(bk_testing::warm_up([&] { return every_operation(config.c_str()); }), 0) << tarnu_last_error();

  bk_testing::fault_loop loop;
  loop.run([&] { return every_operation(config.c_str()); });
  EXPECT_EQ(loop.text(), "");
  EXPECT_GT(loop.runs, 100);
  std::printf("[ alloc ] webdav: %ld allocations in one use of every operation, %ld runs\n", loop.allocations,
              loop.runs);

  ASSERT_EQ(reads(config.c_str()), 0) << tarnu_last_error();
  bk_testing::fault_loop read_loop;
  read_loop.run([&] { return reads(config.c_str()); });
  EXPECT_EQ(read_loop.text(), "");
  EXPECT_GT(read_loop.runs, 50);
  std::printf("[ alloc ] webdav: %ld allocations in the reads, %ld runs\n", read_loop.allocations, read_loop.runs);

  // Still whole: the same listing and lookup as before the loop.
  ASSERT_EQ(tarnu_open("webdav", config.c_str()), 0) << tarnu_last_error();
  ASSERT_EQ(tarnu_list_all("/"), 0) << tarnu_last_error();
  EXPECT_EQ(tarnu_count(), 10);
  EXPECT_EQ(tarnu_get("/sub/deep file.txt", nullptr), 0) << tarnu_last_error();
  EXPECT_EQ(tarnu_item_size(tarnu_got()), 4);
  tarnu_reset();
}

} // namespace
