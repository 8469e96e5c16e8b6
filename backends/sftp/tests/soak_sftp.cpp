// Many open/list/close cycles of the sftp backend against a real server:
// resident memory and descriptors stay flat. About a minute (a connection
// costs the server some 50 ms), so it runs as a test of its own, labelled
// slow.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

#include "backend_testing.h"
#include "sshd_server.h"
#include "tarnu.h"
#include "tarnu_backend_sftp.h"

namespace {

// 1,000 open/list/close cycles: resident memory and descriptors at the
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
  long rss = 0;
  int fds = 0;
  for (int i = 0; i < 1000; ++i) {
    int rc = tarnu_open("sftp", cfg.c_str());
    if (rc == 0) rc = tarnu_list_all("/d");
    tarnu_close();
    ASSERT_EQ(rc, 0) << "cycle " << i << ": " << tarnu_last_error();
    if (i == 99) {
      rss = bk_testing::resident_kib();
      fds = bk_testing::open_fds();
    }
  }
  const long rss_end = bk_testing::resident_kib();
  const int fds_end = bk_testing::open_fds();
  printf("[ soak ] sftp: RSS %ld -> %ld KiB, descriptors %d -> %d\n", rss, rss_end, fds, fds_end);
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer keeps freed blocks in quarantine, so memory grows there
  // by design; the plain build checks it.
  (void)rss_end;
#else
  EXPECT_LE(rss_end, rss + 256);
#endif
  EXPECT_EQ(fds_end, fds);
  tarnu_reset();
}

} // namespace
