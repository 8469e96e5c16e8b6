// SPDX-License-Identifier: MIT
// Many open/list/close cycles of the sftp backend against a real server:
// resident memory and descriptors stay flat. About a minute (a connection
// costs the server some 50 ms), so it runs as a test of its own, labelled
// slow.
#include <gtest/gtest.h>

#include <string>

#include "backend_testing.h"
#include "sshd_server.h"
#include "tarnu.h"
#include "tarnu_backend_sftp.h"

namespace {

// 1,000 open/list/read/close cycles: resident memory and descriptors at the
// end as after the first hundred (RSS within 256 KiB of page noise).
TEST(SftpSoak, OpenListCloseStaysFlat) {
  sftp_testing::sshd_server server;
  server.start();
  BK_REQUIRE(server.problem.empty(), server.problem);
  server.tmp.file("tree/d/f1.txt", "1");
  server.tmp.file("tree/d/sub/x", "x");
  const std::string cfg = server.config(server.dir() + "/tree");
  tarnu_reset();
  ASSERT_EQ(tarnu_register(tarnu_backend_sftp()), 0) << tarnu_last_error();
  const bk_testing::soak_figures f = bk_testing::soak(1000, [&] {
    int rc = tarnu_open("sftp", cfg.c_str());
    if (rc == 0) rc = tarnu_list_all("/d");
    // Reads of two files: the kept handle is closed and another opened.
    char buf[8];
    uint64_t got = 0;
    if (rc == 0) rc = tarnu_read("/d/f1.txt", 0, buf, sizeof buf, &got);
    if (rc == 0) rc = tarnu_read("/d/sub/x", 0, buf, sizeof buf, &got);
    if (rc == 0) rc = tarnu_read("/d/f1.txt", 0, buf, sizeof buf, &got);
    tarnu_close();
    return rc;
  });
  EXPECT_EQ(bk_testing::soak_verdict("sftp", f), "");
  tarnu_reset();
}

} // namespace
