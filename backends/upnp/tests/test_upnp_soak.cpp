// SPDX-License-Identifier: MIT
// The upnp backend over many cycles against the scripted media server:
// open, a container listed whole, a stat by walking, a locator, a read and
// close, with resident memory and descriptors flat.
#include <gtest/gtest.h>

#include "backend_testing.h"
#include "scripted.h"
#include "tarnu.h"
#include "tarnu_backend_upnp.h"

TEST(UpnpSoak, OpenListStatReadCloseStaysFlat) {
  upnp_testing::scripted_server server;
  const std::string problem = server.start();
  BK_REQUIRE(problem.empty(), problem);
  const std::string config = server.config();
  tarnu_reset();
  ASSERT_EQ(tarnu_register(tarnu_backend_upnp()), 0) << tarnu_last_error();
  const bk_testing::soak_figures f = bk_testing::soak(400, [&] {
    int rc = bk_testing::open_list_close("upnp", config.c_str(), "/Many", 10, "/Song (3)", "/A%2FB");
    if (rc == 0) rc = tarnu_open("upnp", config.c_str());
    char buf[16];
    uint64_t got = 0;
    if (rc == 0) rc = tarnu_read("/Song", 5, buf, sizeof buf, &got);
    if (rc == 0 && got != sizeof buf) rc = TARNU_TRANSPORT;
    tarnu_close();
    return rc;
  });
  EXPECT_EQ(bk_testing::soak_verdict("upnp", f), "");
  tarnu_reset();
}
