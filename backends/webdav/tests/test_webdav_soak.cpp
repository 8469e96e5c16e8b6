// 1,000 open/list/close cycles of the webdav backend against lighttpd:
// resident memory and open descriptors at the end equal the figures after
// the first hundred cycles (RSS with 256 KiB of slack for page noise). Each
// cycle opens a connection and closes it with the backend.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "backend_testing.h"
#include "dav_servers.h"
#include "tarnu.h"
#include "tarnu_backend_webdav.h"

namespace {

int cycle(const char *config) {
  return bk_testing::open_list_close("webdav", config, "/", 21, "/sub/deep.txt", "/f0.txt");
}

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
  ASSERT_TRUE(server.start(false, "u", "p")) << server.error();
  const std::string config = "{\"url\":" + bk_testing::json_quote(server.http_url("/tree/")) + "}";
  tarnu_reset();
  ASSERT_EQ(tarnu_register(tarnu_backend_webdav()), 0) << tarnu_last_error();
  tarnu_set_page_size(4);
  const bk_testing::soak_figures f = bk_testing::soak(1000, [&] { return cycle(config.c_str()); });
  EXPECT_EQ(bk_testing::soak_verdict("webdav", f), "");
  tarnu_reset();
}

} // namespace
