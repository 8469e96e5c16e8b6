// SPDX-License-Identifier: MIT
// Every wait of the smb backend ends: against a Samba server held by
// SIGSTOP (its connections stay open, nothing answers) and a listener that
// accepts connections and never answers, each operation ends with
// transport once the server has sent nothing for timeout_ms, and as
// cancelled soon after tarnu_cancel (measured from the cancel to the
// return); the session works again once the server answers; a read whose
// connection the server dropped opens the file again; Ctrl-C ends the
// command.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "backend_testing.h"
#include "samba_server.h"
#include "tarnu.h"
#include "tarnu_backend_smb.h"

using bk_testing::json_quote;

namespace {

const char *const k_password = "waits-pw";

long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// A listener on 127.0.0.1 that accepts every connection and never sends.
class silent_listener {
 public:
  silent_listener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd_, 16) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, 20) == 1) {
          const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (c >= 0) held_.push_back(c);
        }
      }
    });
  }
  ~silent_listener() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int c : held_) close(c);
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<int> held_;
};

// Runs op while another thread calls tarnu_cancel after 300 ms. Returns
// op's status; *after is the time from the cancel to op's return.
int cancelled_during(const std::function<int()> &op, long *after) {
  std::atomic<long> at{0};
  std::thread canceller([&] {
    usleep(300000);
    at = now_ms();
    tarnu_cancel();
  });
  const int rc = op();
  const long end = now_ms();
  canceller.join();
  *after = end - at;
  return rc;
}

struct operation {
  const char *name;
  std::function<int()> run;
};

const operation k_operations[] = {
    {"list", [] { return tarnu_list("/a"); }},
    {"stat", [] { return tarnu_get("/a/one.txt", nullptr); }},
    {"locator", [] { return tarnu_locator("/a/one.txt") ? 0 : tarnu_last_code(); }},
    {"read",
     [] {
       char c;
       uint64_t got = 0;
       return tarnu_read("/a/one.txt", 0, &c, 1, &got);
     }},
};

class SmbWaits : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new smb_testing::samba_server();
    server->tmp().file("files/a/one.txt", "1");
    password_file = server->tmp().file("password", std::string(k_password) + "\n");
    start_error = server->start(k_password);
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    BK_REQUIRE(start_error.empty(), start_error);
    tarnu_reset();
    ASSERT_EQ(tarnu_register(tarnu_backend_smb()), 0) << tarnu_last_error();
  }
  void TearDown() override {
    server->resume();
    tarnu_reset();
  }
  static std::string config(const std::string &url, const std::string &extra = "") {
    return "{\"url\":" + json_quote(url) + ",\"user\":" + json_quote(server->user()) +
           ",\"password_file\":" + json_quote(password_file) + extra + "}";
  }

  static smb_testing::samba_server *server;
  static std::string start_error;
  static std::string password_file;
};

smb_testing::samba_server *SmbWaits::server = nullptr;
std::string SmbWaits::start_error;
std::string SmbWaits::password_file;

TEST_F(SmbWaits, AStalledServerEndsEveryOperationAtTheTimeout) {
  ASSERT_EQ(tarnu_open("smb", config(server->url("/files"), ",\"timeout_ms\":1000").c_str()), 0)
      << tarnu_last_error();
  server->pause();
  for (const operation &op : k_operations) {
    const long start = now_ms();
    EXPECT_EQ(op.run(), TARNU_TRANSPORT) << op.name << ": " << tarnu_last_error();
    const long took = now_ms() - start;
    EXPECT_NE(std::string(tarnu_last_error()).find("the server sent nothing for 1000 ms"), std::string::npos)
        << op.name << ": " << tarnu_last_error();
    EXPECT_LT(took, 2500) << op.name << " took " << took << " ms";
    printf("stalled server, %s: transport after %ld ms\n", op.name, took);
  }
  // The same session works once the server answers again.
  server->resume();
  EXPECT_EQ(tarnu_list_all("/a"), 0) << tarnu_last_error();
  EXPECT_EQ(tarnu_count(), 1);
  for (const operation &op : k_operations) EXPECT_EQ(op.run(), 0) << op.name << ": " << tarnu_last_error();

  // The open itself.
  server->pause();
  const long start = now_ms();
  EXPECT_EQ(tarnu_open("smb", config(server->url("/files"), ",\"timeout_ms\":1000").c_str()), TARNU_TRANSPORT)
      << tarnu_last_error();
  EXPECT_LT(now_ms() - start, 2500);
}

TEST_F(SmbWaits, ACancelEndsEveryOperationAtOnce) {
  // The default timeout (20 s): only the cancel can end these calls soon.
  ASSERT_EQ(tarnu_open("smb", config(server->url("/files")).c_str()), 0) << tarnu_last_error();
  server->pause();
  for (const operation &op : k_operations) {
    long after = 0;
    EXPECT_EQ(cancelled_during(op.run, &after), TARNU_CANCELLED) << op.name << ": " << tarnu_last_error();
    EXPECT_LT(after, 1500) << op.name << ": " << after << " ms from the cancel to the return";
    printf("stalled server, %s: cancelled %ld ms after the cancel\n", op.name, after);
  }
  server->resume();
  for (const operation &op : k_operations) EXPECT_EQ(op.run(), 0) << op.name << ": " << tarnu_last_error();

  // A read on a handle kept from before the server stopped.
  server->pause();
  long after = 0;
  EXPECT_EQ(cancelled_during(k_operations[3].run, &after), TARNU_CANCELLED) << tarnu_last_error();
  EXPECT_LT(after, 1500);
  server->resume();
  EXPECT_EQ(k_operations[3].run(), 0) << tarnu_last_error();

  // The open (from no session: tarnu_open clears the flag after closing
  // the session before it). The close waits for no answer for long.
  server->pause();
  long start = now_ms();
  tarnu_close();
  EXPECT_LT(now_ms() - start, 1500) << "the close of a session with a stalled server";
  EXPECT_EQ(cancelled_during([] { return tarnu_open("smb", config(server->url("/files")).c_str()); }, &after),
            TARNU_CANCELLED)
      << tarnu_last_error();
  EXPECT_LT(after, 1500) << "open: " << after << " ms from the cancel to the return";
  printf("stalled server, open: cancelled %ld ms after the cancel\n", after);
}

// Ends the server's processes that serve a client connection (smbd forks
// one "smbd" for each, beside its "smbd-notifyd" and "cleanupd"); the
// server goes on.
int drop_client_connections(pid_t server) {
  int n = 0;
  DIR *d = opendir("/proc");
  while (const dirent *e = d ? readdir(d) : nullptr) {
    const std::string dir = std::string("/proc/") + e->d_name;
    const std::string stat = bk_testing::read_text(dir + "/stat");
    const size_t close = stat.rfind(')');
    int ppid = 0;
    if (close == std::string::npos || sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) != 1 || ppid != server)
      continue;
    if (stat.find(" (smbd) ") == std::string::npos) continue;
    kill(atoi(e->d_name), SIGKILL);
    ++n;
  }
  if (d) closedir(d);
  return n;
}

// A read on a kept handle whose connection the server dropped: the file
// is opened again on a new connection and the read succeeds.
TEST_F(SmbWaits, AReadOnABrokenConnectionOpensTheFileAgain) {
  ASSERT_EQ(tarnu_open("smb", config(server->url("/files")).c_str()), 0) << tarnu_last_error();
  char c = 0;
  uint64_t got = 0;
  ASSERT_EQ(tarnu_read("/a/one.txt", 0, &c, 1, &got), 0) << tarnu_last_error();
  ASSERT_GT(drop_client_connections(server->pid()), 0);
  usleep(100000);
  c = 0;
  EXPECT_EQ(tarnu_read("/a/one.txt", 0, &c, 1, &got), 0) << tarnu_last_error();
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(c, '1');
  EXPECT_EQ(tarnu_list_all("/a"), 0) << tarnu_last_error();
}

TEST_F(SmbWaits, AListenerThatNeverAnswers) {
  silent_listener silent;
  ASSERT_GT(silent.port(), 0);
  const std::string url = "smb://127.0.0.1:" + std::to_string(silent.port()) + "/files";
  long start = now_ms();
  EXPECT_EQ(tarnu_open("smb", config(url, ",\"timeout_ms\":1000").c_str()), TARNU_TRANSPORT) << tarnu_last_error();
  EXPECT_LT(now_ms() - start, 2500);
  long after = 0;
  EXPECT_EQ(cancelled_during([&] { return tarnu_open("smb", config(url).c_str()); }, &after), TARNU_CANCELLED)
      << tarnu_last_error();
  EXPECT_LT(after, 1500) << after << " ms from the cancel to the return";
  printf("silent listener, open: cancelled %ld ms after the cancel\n", after);

  // Ctrl-C in the command.
  const std::string cfg = server->tmp().file(
      "cmd.json", "{\"user\":" + json_quote(server->user()) + ",\"password_file\":" + json_quote(password_file) + "}");
  int status = 0;
  const long took = static_cast<long>(bk_testing::ctrl_c(
      TARNU_EXE, {"--backend", url, "--config-file", cfg, "ls", "/"}, nullptr, &status, 500, 10000));
  ASSERT_GE(took, 0) << "tarnu ls did not end after Ctrl-C";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status;
  EXPECT_LT(took, 1000) << "ms from SIGINT to the command's exit";
  printf("silent listener, tarnu ls: exit %d %ld ms after SIGINT\n", WEXITSTATUS(status), took);
}

} // namespace
