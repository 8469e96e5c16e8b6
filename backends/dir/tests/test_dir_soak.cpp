// SPDX-License-Identifier: MIT
// 10,000 open/list/close cycles of the dir backend, then 10,000 cycles of
// reads in one open: resident memory and
// open descriptors at the end equal the figures after the first hundred
// cycles (RSS with 256 KiB of slack for page noise; not under
// AddressSanitizer, whose quarantine grows by design).
#include <gtest/gtest.h>

#include <string>

#include "backend_testing.h"
#include "read_testing.h"
#include "tarnu.h"
#include "tarnu_backend_dir.h"

namespace {

int cycle(const char *config) {
  return bk_testing::open_list_close("dir", config, "/", 21, "/sub/deep.txt", "/f0.txt");
}

TEST(DirSoak, TenThousandCyclesKeepMemoryAndDescriptorsFlat) {
  bk_testing::temp_dir tmp;
  for (int i = 0; i < 20; ++i) tmp.file("f" + std::to_string(i) + ".txt", std::string(static_cast<size_t>(i), 'x'));
  tmp.file("sub/deep.txt", "deep");
  const std::string config = "{\"root\":" + bk_testing::json_quote(tmp.path()) + "}";
  tarnu_reset();
  ASSERT_EQ(tarnu_register(tarnu_backend_dir()), 0) << tarnu_last_error();
  tarnu_set_page_size(4);
  const bk_testing::soak_figures f = bk_testing::soak(10000, [&] { return cycle(config.c_str()); });
  EXPECT_EQ(bk_testing::soak_verdict("dir", f), "");

  // Reads in one open: in order, back, over the end, another file.
  const std::string data = bk_testing::random_bytes(70000, 4);
  tmp.file("sub/data.bin", data);
  ASSERT_EQ(tarnu_open("dir", config.c_str()), 0) << tarnu_last_error();
  const bk_testing::soak_figures r = bk_testing::soak(10000, [&] {
    if (int rc = bk_testing::read_steps("/sub/data.bin", data)) return rc;
    return bk_testing::read_whole("/f3.txt", 100) == "xxx" ? 0 : TARNU_TRANSPORT;
  });
  EXPECT_EQ(bk_testing::soak_verdict("dir reads", r), "");
  tarnu_reset();
}

} // namespace
