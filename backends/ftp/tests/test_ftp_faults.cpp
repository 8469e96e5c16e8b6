// SPDX-License-Identifier: MIT
// The ftp backend when memory runs out: every allocation of open (the
// configuration, curl's handles, the login and FEAT), of the listing
// pages, of stat and of locator fails in turn (once, then from there on),
// in curl as much as in the backend, and every run must end in success or
// TARNU_OOM with nothing left behind; the backend works as before
// afterwards. Against vsftpd (LIST, stat from the parent's listing) and
// pyftpdlib (MLSD, MLST), with reads: in order, back, and to the end.
#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/stat.h>

#include <string.h>

#include <string>
#include <thread>

#include "backend_testing.h"
#include "fault_loop.h"
#include "ftp_servers.h"
#include "read_testing.h"
#include "tarnu.h"
#include "tarnu_backend_ftp.h"

namespace {

const std::string k_data = [] {
  std::string s(40000, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 7 % 253);
  return s;
}();

void write_tree(const ftp_testing::server_base &s) {
  const std::string t = s.root();
  mkdir((t + "/sub").c_str(), 0755);
  for (int i = 0; i < 8; ++i) ftp_testing::write_file(t + "/f " + std::to_string(i) + ".txt", "x");
  ftp_testing::write_file(t + "/sub/deep file.txt", "deep");
  ftp_testing::write_file(t + "/data.bin", k_data);
}

int every_operation(const char *config) {
  return bk_testing::every_operation("ftp", config, "/sub", "/sub/deep file.txt", "/f 3.txt");
}

// Reads of one file: two calls in order, one back, one over the end; a
// success must have read the right bytes.
int reads(const char *config) {
  int rc = tarnu_open("ftp", config);
  if (rc == 0) rc = bk_testing::read_steps("/data.bin", k_data);
  tarnu_close();
  return rc;
}

void run_loops(const char *name, const std::string &config) {
  tarnu_reset();
  ASSERT_EQ(tarnu_register(tarnu_backend_ftp()), 0) << tarnu_last_error();
  // The first use sets up what stays for the process (curl's global state).
  ASSERT_EQ(every_operation(config.c_str()), 0) << tarnu_last_error();
  // So does the C library's first name lookup on a thread of its own
  // (thread and resolver state stay), which curl's resolver thread makes
  // only when the address record of the IP literal could not be allocated.
  std::thread([] {
    addrinfo *ai = nullptr;
    if (getaddrinfo("127.0.0.1", "21", nullptr, &ai) == 0) freeaddrinfo(ai);
  }).join();

  bk_testing::fault_loop loop;
  loop.run([&] { return every_operation(config.c_str()); });
  EXPECT_EQ(loop.text(), "") << name;
  EXPECT_GT(loop.runs, 100) << name;
  std::printf("[ alloc ] ftp %s: %ld allocations in one use of every operation, %ld runs\n", name, loop.allocations,
              loop.runs);

  ASSERT_EQ(reads(config.c_str()), 0) << tarnu_last_error();
  bk_testing::fault_loop read_loop;
  read_loop.run([&] { return reads(config.c_str()); });
  EXPECT_EQ(read_loop.text(), "") << name;
  EXPECT_GT(read_loop.runs, 50) << name;
  std::printf("[ alloc ] ftp %s: %ld allocations in the reads, %ld runs\n", name, read_loop.allocations,
              read_loop.runs);

  // Still whole: the same listing and lookup as before the loop.
  ASSERT_EQ(tarnu_open("ftp", config.c_str()), 0) << tarnu_last_error();
  ASSERT_EQ(tarnu_list_all("/"), 0) << tarnu_last_error();
  EXPECT_EQ(tarnu_count(), 10);
  EXPECT_EQ(tarnu_get("/sub/deep file.txt", nullptr), 0) << tarnu_last_error();
  EXPECT_EQ(tarnu_item_size(tarnu_got()), 4);
  tarnu_reset();
}

TEST(FtpFaults, EveryAllocationFailureEndsInOomAndLeaksNothingOnVsftpd) {
  BK_REQUIRE(!ftp_testing::vsftpd_server::program().empty(), "no vsftpd (scripts/install-deps.sh)");
  ftp_testing::vsftpd_server server;
  ASSERT_TRUE(server.start(ftp_testing::tls_mode::none)) << server.error();
  write_tree(server);
  run_loops("vsftpd", "{\"url\":" + bk_testing::json_quote(server.url()) + "}");
}

TEST(FtpFaults, EveryAllocationFailureEndsInOomAndLeaksNothingOnPyftpdlib) {
  BK_REQUIRE(!ftp_testing::pyftpd_server::python().empty(), "no python3-pyftpdlib (scripts/install-deps.sh)");
  ftp_testing::pyftpd_server server;
  ASSERT_TRUE(server.start(false, "u", "p")) << server.error();
  write_tree(server);
  run_loops("pyftpdlib", "{\"url\":" + bk_testing::json_quote(server.url()) + "}");
}

} // namespace
