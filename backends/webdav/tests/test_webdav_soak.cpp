// SPDX-License-Identifier: MIT
// 1,000 open/list/close cycles of the webdav backend against lighttpd:
// resident memory and open descriptors at the end equal the figures after
// the first hundred cycles (RSS with 256 KiB of slack for page noise). Each
// cycle opens a connection and closes it with the backend. Then 1,000
// cycles of reads in one session (in order, back, another file, a lookup
// between), which keep the same figures flat.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string.h>

#include <algorithm>
#include <string>

#include "backend_testing.h"
#include "dav_servers.h"
#include "read_testing.h"
#include "tarnu.h"
#include "tarnu_backend_webdav.h"

namespace {

int cycle(const char *config) {
  return bk_testing::open_list_close("webdav", config, "/", 22, "/sub/deep.txt", "/f0.txt");
}

const std::string k_data = [] {
  std::string s(200000, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 13 % 251);
  return s;
}();

TEST(WebdavSoak, AThousandCyclesKeepMemoryAndDescriptorsFlat) {
  BK_REQUIRE(!dav_testing::lighttpd_server::program().empty(), "no lighttpd (scripts/install-deps.sh)");
  dav_testing::lighttpd_server server;
  const std::string tree = server.www() + "/tree";
  mkdir(server.www().c_str(), 0755);
  mkdir(tree.c_str(), 0755);
  mkdir((tree + "/sub").c_str(), 0755);
  for (int i = 0; i < 20; ++i)
    dav_testing::write_file(tree + "/f" + std::to_string(i) + ".txt", std::string(static_cast<size_t>(i), 'x'));
  dav_testing::write_file(tree + "/sub/deep.txt", "deep");
  dav_testing::write_file(tree + "/data.bin", k_data);
  ASSERT_TRUE(server.start(false, "u", "p")) << server.error();
  const std::string config = "{\"url\":" + bk_testing::json_quote(server.http_url("/tree/")) + "}";
  tarnu_reset();
  ASSERT_EQ(tarnu_register(tarnu_backend_webdav()), 0) << tarnu_last_error();
  tarnu_set_page_size(4);
  const bk_testing::soak_figures f = bk_testing::soak(1000, [&] { return cycle(config.c_str()); });
  EXPECT_EQ(bk_testing::soak_verdict("webdav", f), "");

  ASSERT_EQ(tarnu_open("webdav", config.c_str()), 0) << tarnu_last_error();
  const bk_testing::soak_figures r = bk_testing::soak(1000, [&] { return bk_testing::soak_read_cycle(k_data); });
  EXPECT_EQ(bk_testing::soak_verdict("webdav reads", r), "");
  tarnu_reset();
}

} // namespace
