// SPDX-License-Identifier: MIT
// 1,000 open/list/close cycles of the smb backend against a Samba server of
// the test's own, and 1,000 cycles of reads in one session that move the
// kept handle between two files: resident memory and open descriptors
// after the last equal the figures after the first hundred (RSS with 256 KiB of slack for page
// noise; not under AddressSanitizer, whose quarantine grows by design).
#include <gtest/gtest.h>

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
  const bk_testing::soak_figures f = bk_testing::soak(1000, [&] {
    int rc = tarnu_open("smb", config.c_str());
    if (rc == 0) rc = tarnu_list_all("/a");
    if (rc == 0 && tarnu_count() != 4) rc = TARNU_TRANSPORT;
    tarnu_close();
    return rc;
  });
  EXPECT_EQ(bk_testing::soak_verdict("smb", f), "");
  tarnu_reset();
}

TEST(SmbSoak, ThousandReadCyclesKeepMemoryAndDescriptorsFlat) {
  smb_testing::samba_server server;
  const bk_testing::temp_dir &t = server.tmp();
  t.file("files/big.bin", std::string(1 << 20, 'b'));
  t.file("files/small.txt", "small");
  const std::string password = t.file("password", "soak-password\n");
  const std::string err = server.start("soak-password");
  BK_REQUIRE(err.empty(), err);
  const std::string config = "{\"url\":" + json_quote(server.url("/files")) + ",\"user\":" +
                             json_quote(server.user()) + ",\"password_file\":" + json_quote(password) + "}";
  tarnu_reset();
  ASSERT_EQ(tarnu_register(tarnu_backend_smb()), 0);
  ASSERT_EQ(tarnu_open("smb", config.c_str()), 0) << tarnu_last_error();
  static char buf[65536];
  uint64_t offset = 0;
  const bk_testing::soak_figures f = bk_testing::soak(1000, [&] {
    uint64_t got = 0;
    offset = (offset + 40000) % (1 << 20);
    int rc = tarnu_read("/big.bin", offset, buf, sizeof buf, &got);
    if (rc == 0 && (got == 0 || buf[0] != 'b')) rc = TARNU_TRANSPORT;
    if (rc == 0) rc = tarnu_read("/small.txt", 0, buf, sizeof buf, &got);
    if (rc == 0 && got != 5) rc = TARNU_TRANSPORT;
    return rc;
  });
  EXPECT_EQ(bk_testing::soak_verdict("smb reads", f), "");
  tarnu_reset();
}
