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
  const std::string &data = k_data;
  const bk_testing::soak_figures r = bk_testing::soak(1000, [&] {
    static char buf[70000];
    uint64_t got = 0;
    const struct {
      const char *path;
      uint64_t offset, len;
    } steps[] = {{"/data.bin", 0, 65536}, {"/data.bin", 65536, 65536}, {"/data.bin", 1000, 10}, {"/f3.txt", 0, 100}};
    for (const auto &st : steps) {
      if (int rc = tarnu_read(st.path, st.offset, buf, st.len, &got)) return rc;
      const std::string &want = st.path[1] == 'd' ? data : std::string(3, 'x');
      if (got != std::min<uint64_t>(st.len, want.size() - st.offset) || memcmp(buf, want.data() + st.offset, got))
        return TARNU_TRANSPORT;
    }
    return tarnu_get("/sub/deep.txt", nullptr);
  });
  EXPECT_EQ(bk_testing::soak_verdict("webdav reads", r), "");
  tarnu_reset();
}

} // namespace
