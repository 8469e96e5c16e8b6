// 1,000 open/list/close cycles of the smb backend against a Samba server of
// the test's own: resident memory and open descriptors after the last equal
// the figures after the first hundred (RSS with 256 KiB of slack for page
// noise; not under AddressSanitizer, whose quarantine grows by design).
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>

#include "backend_testing.h"
#include "samba_server.h"
#include "tarnu.h"
#include "tarnu_backend_smb.h"

using bk_testing::json_quote;

TEST(SmbSoak, ThousandCyclesKeepMemoryAndDescriptorsFlat) {
  smb_testing::samba_server server;
  const bk_testing::temp_dir &t = server.tmp();
  t.file("files/a/one.txt", "1");
  t.file("files/a/two words.txt", "22");
  t.file("files/a/\xc3\xa9t\xc3\xa9.txt", "333");
  t.folder("files/a/sub");
  const std::string password = t.file("password", "soak-password\n");
  const std::string err = server.start("soak-password");
  BK_REQUIRE(err.empty(), err);
  const std::string config = "{\"url\":" + json_quote(server.url("/files")) + ",\"user\":" +
                             json_quote(server.user()) + ",\"password_file\":" + json_quote(password) + "}";
  tarnu_reset();
  ASSERT_EQ(tarnu_register(tarnu_backend_smb()), 0);
  long rss_100 = 0;
  int fds_100 = 0;
  for (int i = 1; i <= 1000; ++i) {
    ASSERT_EQ(tarnu_open("smb", config.c_str()), 0) << "cycle " << i << ": " << tarnu_last_error();
    ASSERT_EQ(tarnu_list_all("/a"), 0) << "cycle " << i << ": " << tarnu_last_error();
    ASSERT_EQ(tarnu_count(), 4);
    tarnu_close();
    if (i == 100) {
      rss_100 = bk_testing::resident_kib();
      fds_100 = bk_testing::open_fds();
    }
  }
  const long rss_end = bk_testing::resident_kib();
  const int fds_end = bk_testing::open_fds();
  printf("[ soak ] smb: RSS %ld -> %ld KiB, descriptors %d -> %d\n", rss_100, rss_end, fds_100, fds_end);
  EXPECT_EQ(fds_end, fds_100);
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer keeps freed blocks in quarantine, so memory grows there
  // by design; the plain build checks it.
  (void)rss_end;
#else
  EXPECT_LE(rss_end, rss_100 + 256);
#endif
  tarnu_reset();
}
