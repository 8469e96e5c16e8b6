// SPDX-License-Identifier: MIT
// 1,000 open/list/close cycles of the ftp backend against vsftpd and
// against pyftpdlib: resident memory and open descriptors at the end equal
// the figures after the first hundred cycles (RSS with 256 KiB of slack
// for page noise). Each cycle logs in anew and closes with the backend.
// Then 1,000 cycles of reads in one session (in order, back, another file,
// a lookup between), which must keep the same figures flat, and the live
// blocks of the heap must not grow with the cycles: they are counted every
// hundred cycles, and their number may rise by more than 50 in at most
// three of the nine stretches between. A leak of one block a cycle raises
// every stretch by 100; what is made once in the session's life raises
// one. curl makes one such block late at times: a buffer of some 29 KiB,
// in curl_easy_pause, for the data it holds when a resumed transfer is
// paused again, kept with the handle until close; when the data come in
// pieces that lead to it first only after the hundredth cycle (as on a
// loaded machine), the heap steps up once there. Blocks are counted, not
// bytes: the C library's per-thread caches keep freed blocks that its
// figures of bytes in use still count, and they fill at their own pace.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "alloc_fault.h"
#include "backend_testing.h"
#include "ftp_servers.h"
#include "read_testing.h"
#include "tarnu.h"
#include "tarnu_backend_ftp.h"

namespace {

// Blocks the heap holds now (alloc_fault.h counts every allocation and
// free of the process).
long live_blocks() { return alloc_fault::live(); }

std::string tail(const std::string &text, size_t n) { return text.size() > n ? text.substr(text.size() - n) : text; }

const std::string k_data = [] {
  std::string s(200000, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 13 % 251);
  return s;
}();

void soak_against(const char *name, const ftp_testing::server_base &server) {
  const std::string t = server.root();
  mkdir((t + "/sub").c_str(), 0755);
  for (int i = 0; i < 20; ++i)
    ftp_testing::write_file(t + "/f" + std::to_string(i) + ".txt", std::string(static_cast<size_t>(i), 'x'));
  ftp_testing::write_file(t + "/sub/deep.txt", "deep");
  ftp_testing::write_file(t + "/data.bin", k_data);
  const std::string config = "{\"url\":" + bk_testing::json_quote(server.url()) + "}";
  tarnu_reset();
  ASSERT_EQ(tarnu_register(tarnu_backend_ftp()), 0) << tarnu_last_error();
  tarnu_set_page_size(4);
  // A cycle that failed with transport is run again at once, at most three
  // times in each run of cycles: on a starved machine vsftpd's side now and
  // then ends a control connection (curl: "response reading failed"), which
  // a host meets as a failed call and asks again. What the test claims is
  // about memory and descriptors over the cycles; a cycle that fails again,
  // or a fourth one, still fails it. Each is printed, with the end of the
  // server's protocol log where it keeps one (vsftpd's).
  std::vector<std::string> asked_again;
  const std::string protocol_log = t + "/../vsftpd.log";
  auto again = [&](int rc, int cycle, auto call) {
    if (rc != TARNU_TRANSPORT || asked_again.size() >= 3) return rc;
    asked_again.push_back("cycle " + std::to_string(cycle) + ": " + tarnu_last_error() + "\n" +
                          tail(bk_testing::read_text(protocol_log), 1500));
    return call();
  };
  int open_cycle = 0;
  const bk_testing::soak_figures f = bk_testing::soak(1000, [&] {
    auto call = [&] { return bk_testing::open_list_close("ftp", config.c_str(), "/", 22, "/sub/deep.txt", "/f0.txt"); };
    return again(call(), ++open_cycle, call);
  });
  EXPECT_EQ(bk_testing::soak_verdict(name, f), "");

  ASSERT_EQ(tarnu_open("ftp", config.c_str()), 0) << tarnu_last_error();
  int cycle = 0;
  std::vector<long> heap; // at cycles 100, 200, ... 900 and at the end
  // The same for the cycles of reads in one session, with a count of their own.
  for (const std::string &a : asked_again) printf("[ soak ] %s: asked again after %s\n", name, a.c_str());
  asked_again.clear();
  const bk_testing::soak_figures r = bk_testing::soak(1000, [&] {
    if (cycle > 0 && cycle % 100 == 0) heap.push_back(live_blocks());
    ++cycle;
    return again(bk_testing::soak_read_cycle(k_data), cycle, [] { return bk_testing::soak_read_cycle(k_data); });
  });
  for (const std::string &a : asked_again) printf("[ soak ] %s reads: asked again after %s\n", name, a.c_str());
  heap.push_back(live_blocks());
  EXPECT_EQ(bk_testing::soak_verdict((std::string(name) + " reads").c_str(), r), "");
  if (r.failed_cycle >= 0) ADD_FAILURE() << "the server's log ends:\n" << tail(server.log(), 4000);
  std::string marks;
  int rises = 0;
  for (size_t i = 0; i < heap.size(); ++i) {
    marks += (i ? " " : "") + std::to_string(heap[i]);
    if (i > 0 && heap[i] > heap[i - 1] + 50) ++rises;
  }
  printf("[ soak ] %s reads: live blocks every 100 cycles: %s\n", name, marks.c_str());
  if (r.failed_cycle < 0) {
    EXPECT_EQ(heap.size(), 10u);
    EXPECT_LE(rises, 3) << "the live blocks rose by over 50 in " << rises << " of the " << heap.size() - 1
                        << " stretches of 100 cycles of reads: " << marks;
  }
  tarnu_reset();
}

TEST(FtpSoak, AThousandCyclesKeepMemoryAndDescriptorsFlatOnVsftpd) {
  BK_REQUIRE(!ftp_testing::vsftpd_server::program().empty(), "no vsftpd (scripts/install-deps.sh)");
  ftp_testing::vsftpd_server server;
  ASSERT_TRUE(server.start(ftp_testing::tls_mode::none)) << server.error();
  soak_against("ftp vsftpd", server);
}

TEST(FtpSoak, AThousandCyclesKeepMemoryAndDescriptorsFlatOnPyftpdlib) {
  BK_REQUIRE(!ftp_testing::pyftpd_server::python().empty(), "no python3-pyftpdlib (scripts/install-deps.sh)");
  ftp_testing::pyftpd_server server;
  ASSERT_TRUE(server.start(false, "u", "p")) << server.error();
  soak_against("ftp pyftpdlib", server);
}

} // namespace
