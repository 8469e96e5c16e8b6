// SPDX-License-Identifier: MIT
// The sftp backend under the allocation-failure loop against a real
// server: every allocation of the backend, the library and the C library
// calls they make fails in turn; every run succeeds or says out of memory,
// nothing leaks, and the backend works afterwards.
//
// The SSH library's own calls are left out of the loop (their allocations,
// the crypto library's under them included, are spared): libssh 0.10 takes
// no allocator, and does not survive refusals of its own. Failing them in
// turn showed a crash in its connect (the session's poll context is used
// unchecked), a crash in a channel read after a channel buffer could not
// grow, answers lost so that the call waits out its time limit, blocks
// leaked when its options could not be applied, and a key exchange that
// reports a refusal as "no common host key". The backend marks every call
// into the library for the allocation watch; what it does between them is
// what the loop judges.
#include <gtest/gtest.h>

#include <string>

#include "alloc_watch.h"
#include "backend_testing.h"
#include "fault_loop.h"
#include "sshd_server.h"
#include "tarnu.h"
#include "tarnu_backend_sftp.h"

using sftp_testing::sshd_server;

namespace {

class SftpFaults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new sshd_server;
    server->start();
    if (!server->problem.empty()) return;
    for (const char *name : {"d/f1.txt", "d/f2.txt", "d/f3.txt", "d/f4.txt", "d/sub/x"})
      server->tmp.file(std::string("tree/") + name, name);
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    BK_REQUIRE(server && server->problem.empty(), server ? server->problem : "no server");
    tarnu_reset();
    ASSERT_EQ(tarnu_register(tarnu_backend_sftp()), 0) << tarnu_last_error();
    cfg = server->config(server->dir() + "/tree");
  }
  void TearDown() override { tarnu_reset(); }

  // One cycle of every operation: open, the pages of a listing, stat,
  // locator, reads of two files (the kept handle changing), close.
  int cycle() const {
    int rc = tarnu_open("sftp", cfg.c_str());
    if (rc == 0) rc = tarnu_list("/d");
    while (rc == 0) {
      const int next = tarnu_list_next();
      if (next <= 0) {
        rc = -next;
        break;
      }
    }
    if (rc == 0) rc = tarnu_get("/d/f2.txt", nullptr);
    if (rc == 0 && !tarnu_locator("/d/f3.txt")) rc = tarnu_last_code();
    char buf[32];
    uint64_t got = 0;
    if (rc == 0) rc = tarnu_read("/d/f4.txt", 0, buf, sizeof buf, &got);
    if (rc == 0 && std::string(buf, got) != "d/f4.txt") rc = -1;
    if (rc == 0) rc = tarnu_read("/d/f1.txt", 2, buf, sizeof buf, &got);
    if (rc == 0 && std::string(buf, got) != "f1.txt") rc = -1;
    tarnu_close();
    return rc;
  }

  static sshd_server *server;
  std::string cfg;
};

sshd_server *SftpFaults::server = nullptr;

TEST_F(SftpFaults, EveryAllocationFailureIsOutOfMemoryAndLeaksNothing) {
  tarnu_set_page_size(2);
  // The first cycle sets up what the process keeps for good (the crypto
  // library's tables, the resolver's), which is no leak of one cycle.
  ASSERT_EQ(cycle(), 0) << tarnu_last_error();
  bk_testing::fault_loop loop;
  loop.spare = bk_alloc_watch_in_library;
  loop.run([&] { return cycle(); });
  EXPECT_EQ(loop.text(), "");
  EXPECT_GT(loop.runs, 100);
  RecordProperty("runs", static_cast<int>(loop.runs));
  RecordProperty("allocations", static_cast<int>(loop.allocations));
  printf("[ alloc ] sftp cycle: %ld allocations outside the SSH library, %ld runs\n", loop.allocations, loop.runs);
  // And the backend works afterwards.
  ASSERT_EQ(tarnu_open("sftp", cfg.c_str()), 0) << tarnu_last_error();
  ASSERT_EQ(tarnu_list_all("/d"), 0) << tarnu_last_error();
  EXPECT_EQ(tarnu_count(), 5);
}

} // namespace
