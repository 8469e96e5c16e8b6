// SPDX-License-Identifier: MIT
// The upnp backend when memory runs out, against the scripted media
// server: every allocation of open (the configuration, curl's handles, the
// description), of the list pages, of stat (a walk from the root), of
// locator and of reads fails in turn (once, then from there on), in curl
// and expat as much as in the backend, and every run ends in success or
// TARNU_OOM with nothing left behind.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "backend_testing.h"
#include "fault_loop.h"
#include "scripted.h"
#include "tarnu.h"
#include "tarnu_backend_upnp.h"

namespace {

int every_operation(const char *config) {
  return bk_testing::every_operation("upnp", config, "/Many", "/Song (3)", "/A%2FB");
}

// Two reads of one file; a success must have read the right bytes.
int reads(const char *config) {
  int rc = tarnu_open("upnp", config);
  char buf[64];
  for (uint64_t offset : {0u, 1070u}) {
    uint64_t got = 0;
    if (rc == 0) rc = tarnu_read("/Song", offset, buf, 10, &got);
    if (rc == 0 && (got != 10 || buf[0] != "0123456789abcdefghijklmnopqrstuvwxyz"[offset % 36])) rc = TARNU_TRANSPORT;
  }
  tarnu_close();
  return rc;
}

TEST(UpnpFaults, EveryAllocationFailureEndsInOomAndLeaksNothing) {
  upnp_testing::scripted_server server;
  const std::string problem = server.start();
  BK_REQUIRE(problem.empty(), problem);
  const std::string config = server.config();
  tarnu_reset();
  ASSERT_EQ(tarnu_register(tarnu_backend_upnp()), 0) << tarnu_last_error();
  ASSERT_EQ(bk_testing::warm_up([&] { return every_operation(config.c_str()); }), 0) << tarnu_last_error();
  bk_testing::fault_loop loop;
  loop.run([&] { return every_operation(config.c_str()); });
  EXPECT_EQ(loop.text(), "");
  EXPECT_GT(loop.runs, 100);
  bk_testing::fault_loop read_loop;
  read_loop.run([&] { return reads(config.c_str()); });
  EXPECT_EQ(read_loop.text(), "");
  // Afterwards everything works as before.
  EXPECT_EQ(every_operation(config.c_str()), 0) << tarnu_last_error();
  EXPECT_EQ(reads(config.c_str()), 0) << tarnu_last_error();
}

} // namespace
