// SPDX-License-Identifier: MIT
// The sftp backend against servers written to break it (hostile_sftp.py):
// one READDIR reply holding an empty name, a name of 5000 bytes and a link
// named "../../x" among honest entries; a folder without end; a banner
// without end; a listener that accepts and never answers; a login never
// answered after the key exchange; a single ECDSA host key. Every wait ends
// at its limit or at a cancel, no request climbs above the root, and one
// bad entry costs only itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "backend_testing.h"
#include "server.h"
#include "tarnu.h"
#include "tarnu_backend_sftp.h"

namespace {

long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

// A python3 that has Debian's paramiko; "" when none has.
std::string paramiko_python() {
  for (const std::string &py : {bk_testing::find_program("python3"), std::string("/usr/bin/python3")}) {
    if (py.empty() || access(py.c_str(), X_OK) != 0) continue;
    int status = 0;
    bk_testing::run_capture({py, "-c", "import importlib.util, sys; sys.exit(not importlib.util.find_spec('paramiko'))"},
                            &status);
    if (status == 0) return py;
  }
  return "";
}

class hostile_server {
 public:
  std::string problem;
  int port = 0;
  bk_testing::temp_dir tmp;

  explicit hostile_server(const std::string &mode) {
    const std::string py = paramiko_python();
    if (py.empty()) {
      problem = "no python3 with paramiko (Debian python3-paramiko)";
      return;
    }
    port = bk_testing::free_port();
    if (!proc_.start({py, TARNU_HOSTILE_SFTP, mode, std::to_string(port), tmp.path()}, tmp.path(),
                     tmp.path() + "/server.log")) {
      problem = "the hostile server did not start";
      return;
    }
    if (!proc_.wait_listening(port, 10000))
      problem = "the hostile server does not listen: " + bk_testing::read_text(tmp.path() + "/server.log");
  }

  std::string requests() const { return bk_testing::read_text(tmp.path() + "/requests.log"); }

  // The backend's configuration: any password logs in; the host key the
  // server made is the one known.
  std::string config(const std::string &extra = "") const {
    const std::string pub = bk_testing::read_text(tmp.path() + "/host_key.pub");
    const std::string kh = tmp.file("known_hosts", "[127.0.0.1]:" + std::to_string(port) + " " + pub);
    const std::string pw = tmp.file("password", "anything\n");
    std::string c = "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(port) +
                    ",\"user\":\"u\",\"root\":\"/\",\"password_file\":" + bk_testing::json_quote(pw) +
                    ",\"known_hosts\":" + bk_testing::json_quote(kh);
    if (!extra.empty()) c += "," + extra;
    return c + "}";
  }

 private:
  bk_testing::child_process proc_;
};

class SftpHostile : public ::testing::Test {
 protected:
  void SetUp() override {
    tarnu_reset();
    ASSERT_EQ(tarnu_register(tarnu_backend_sftp()), 0) << tarnu_last_error();
  }
  void TearDown() override { tarnu_reset(); }
};

TEST_F(SftpHostile, OneBadEntryCostsOnlyItselfAndNoRequestClimbsAboveTheRoot) {
  hostile_server server("names");
  BK_REQUIRE(server.problem.empty(), server.problem);
  ASSERT_EQ(tarnu_open("sftp", server.config().c_str()), 0) << tarnu_last_error();
  ASSERT_EQ(tarnu_list("/"), 0) << tarnu_last_error();
  std::vector<std::string> names;
  for (int i = 0; i < tarnu_count(); ++i) names.push_back(tarnu_item_at(i)->name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "inside", "z"}))
      << "the empty and the over-long name and the link named ../../x are passed over, the rest listed";
  const std::string log = server.requests();
  EXPECT_NE(log.find("stat /inside"), std::string::npos) << log;
  EXPECT_EQ(log.find(".."), std::string::npos) << "a request named a path above the root:\n" << log;
}

TEST_F(SftpHostile, AFolderWithoutEndStopsAtTheFolderLimit) {
  hostile_server server("endless");
  BK_REQUIRE(server.problem.empty(), server.problem);
  ASSERT_EQ(tarnu_open("sftp", server.config("\"max_folder_entries\":2000").c_str()), 0) << tarnu_last_error();
  const long long t0 = now_ms();
  EXPECT_EQ(tarnu_list("/"), TARNU_TRANSPORT);
  EXPECT_NE(std::string(tarnu_last_error()).find("sftp: list '/': the folder holds more than 2000 entries "
                                                 "(max_folder_entries)"),
            std::string::npos)
      << tarnu_last_error();
  EXPECT_LT(now_ms() - t0, 60000) << "a generous bound: 2,000 names from a scripted server";
  // The session stays usable for the next call.
  tarnu_item it = {};
  it.struct_size = sizeof it;
  EXPECT_EQ(tarnu_get("/a", &it), 0) << tarnu_last_error();
}

// An open against a server that floods its banner, and one that accepts and
// never answers: the connect limit ends it, and so does a cancel from
// another thread, well before the limit.
TEST_F(SftpHostile, OpenEndsAtItsLimitOrAtACancel) {
  for (const char *mode : {"banner", "silent"}) {
    hostile_server server(mode);
    BK_REQUIRE(server.problem.empty(), server.problem);
    const std::string kh = server.tmp.file("kh", "[127.0.0.1]:1 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIE\n");
    const std::string pw = server.tmp.file("pw", "x\n");
    const std::string base = "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(server.port) +
                             ",\"user\":\"u\",\"password_file\":" + bk_testing::json_quote(pw) +
                             ",\"known_hosts\":" + bk_testing::json_quote(kh);
    long long t0 = now_ms();
    EXPECT_EQ(tarnu_open("sftp", (base + ",\"connect_timeout_ms\":500}").c_str()), TARNU_TRANSPORT) << mode;
    long long took = now_ms() - t0;
    EXPECT_NE(std::string(tarnu_last_error()).find("no SSH handshake"), std::string::npos) << tarnu_last_error();
    EXPECT_LT(took, bk_testing::bound_ms(2000)) << mode << ": ms for an open limited to 500 ms";

    int rc = 0;
    std::thread opener([&] { rc = tarnu_open("sftp", (base + ",\"connect_timeout_ms\":30000}").c_str()); });
    usleep(300 * 1000);
    t0 = now_ms();
    tarnu_cancel();
    opener.join();
    took = now_ms() - t0;
    EXPECT_EQ(rc, TARNU_CANCELLED) << mode << ": " << tarnu_last_error();
    EXPECT_LT(took, bk_testing::bound_ms(1000)) << mode << ": ms from tarnu_cancel to the end of the open";
  }
}

// A server that completes the key exchange and then never answers the
// login: the open ends at timeout_ms, or at a cancel from another thread
// while the login request waits.
TEST_F(SftpHostile, OpenEndsAtItsLimitOrAtACancelWhileTheLoginWaits) {
  hostile_server server("noauth");
  BK_REQUIRE(server.problem.empty(), server.problem);
  auto logins = [&] {
    const std::string log = server.requests();
    size_t n = 0;
    const std::string line = "userauth password u\n";
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  long long t0 = now_ms();
  EXPECT_EQ(tarnu_open("sftp", server.config("\"timeout_ms\":500").c_str()), TARNU_TRANSPORT);
  long long took = now_ms() - t0;
  EXPECT_NE(std::string(tarnu_last_error())
                .find("sftp: open: no answer from 127.0.0.1:" + std::to_string(server.port) + " within the time limit"),
            std::string::npos)
      << tarnu_last_error();
  EXPECT_EQ(logins(), 1u) << "the time limit ended the login, not the handshake: " << server.requests();
  EXPECT_LT(took, bk_testing::bound_ms(2000)) << "ms for an open whose login is limited to 500 ms";

  int rc = 0;
  std::string why;
  std::thread opener([&] {
    rc = tarnu_open("sftp", server.config("\"timeout_ms\":30000,\"connect_timeout_ms\":30000").c_str());
    why = tarnu_last_error();
  });
  for (int i = 0; i < 500 && logins() < 2; ++i) usleep(10 * 1000);
  EXPECT_EQ(logins(), 2u) << "the login request reached the server: " << server.requests();
  usleep(100 * 1000);
  t0 = now_ms();
  tarnu_cancel();
  opener.join();
  took = now_ms() - t0;
  EXPECT_EQ(rc, TARNU_CANCELLED) << why;
  EXPECT_EQ(why, "sftp: open: cancelled");
  EXPECT_LT(took, bk_testing::bound_ms(1000)) << "ms from tarnu_cancel to the end of the open";
}

// known_hosts lists the host only under kinds of key the server (one ECDSA
// host key) does not offer: the open is refused, and the message names the
// kinds listed and what the server offers instead.
TEST_F(SftpHostile, KnownHostsListingOnlyKindsTheServerLacksIsRefusedNamingBoth) {
  hostile_server server("names");
  BK_REQUIRE(server.problem.empty(), server.problem);
  const std::string keygen = bk_testing::find_program("ssh-keygen");
  BK_REQUIRE(!keygen.empty(), "no ssh-keygen (Debian openssh-client)");
  const std::string entry = "[127.0.0.1]:" + std::to_string(server.port) + " ";
  auto key_line = [&](const char *kind) {
    const std::string file = server.tmp.path() + "/other_" + kind;
    int status = -1;
    bk_testing::run_capture({keygen, "-q", "-t", kind, "-N", "", "-f", file}, &status);
    EXPECT_EQ(status, 0) << "ssh-keygen -t " << kind;
    return entry + bk_testing::read_text(file + ".pub");
  };
  const std::string ed25519 = key_line("ed25519"), rsa = key_line("rsa");
  const std::string pw = server.tmp.file("pw", "x\n");
  struct {
    std::string known_hosts, listed;
  } const cases[] = {
      {ed25519, "ED25519"},
      {rsa + "# a comment\n" + ed25519, "ED25519, RSA"},
  };
  for (const auto &c : cases) {
    const std::string kh = server.tmp.file("kh", c.known_hosts);
    const std::string config = "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(server.port) +
                               ",\"user\":\"u\",\"password_file\":" + bk_testing::json_quote(pw) +
                               ",\"known_hosts\":" + bk_testing::json_quote(kh) + "}";
    EXPECT_EQ(tarnu_open("sftp", config.c_str()), TARNU_ACCESS) << c.listed << ": " << tarnu_last_error();
    EXPECT_EQ(std::string(tarnu_last_error()),
              "sftp: open: host key of 127.0.0.1:" + std::to_string(server.port) + ": '" + kh + "' lists " + c.listed +
                  " for it, and the server offers none of these (it offers ecdsa-sha2-nistp256)");
  }
  EXPECT_EQ(server.requests(), "") << "no login was tried";
}

// A stat the server never answers ends at a cancel, and the next call
// connects again.
TEST_F(SftpHostile, StatEndsAtACancelOnARequestNeverAnswered) {
  hostile_server server("names");
  BK_REQUIRE(server.problem.empty(), server.problem);
  ASSERT_EQ(tarnu_open("sftp", server.config().c_str()), 0) << tarnu_last_error();
  int rc = 0;
  std::thread statter([&] {
    tarnu_item it = {};
    it.struct_size = sizeof it;
    rc = tarnu_get("/slow", &it);
  });
  // Cancelled once the request has reached the server.
  for (int i = 0; i < 500 && server.requests().find("stat /slow") == std::string::npos; ++i) usleep(10 * 1000);
  usleep(100 * 1000);
  const long long t0 = now_ms();
  tarnu_cancel();
  statter.join();
  const long long took = now_ms() - t0;
  EXPECT_EQ(rc, TARNU_CANCELLED) << tarnu_last_error();
  EXPECT_LT(took, bk_testing::bound_ms(1000)) << "ms from tarnu_cancel to the end of the stat";
  tarnu_item it = {};
  it.struct_size = sizeof it;
  EXPECT_EQ(tarnu_get("/a", &it), 0) << "the next call connects again: " << tarnu_last_error();
}

// Ctrl-C in the command while its open or stat waits on a silent server
// ends it within a second with the exit status 130.
TEST_F(SftpHostile, CtrlCEndsTheCommandOnASilentServer) {
  hostile_server silent("silent");
  BK_REQUIRE(silent.problem.empty(), silent.problem);
  const std::string kh = silent.tmp.file("kh", "# nothing known\n");
  const std::string pw = silent.tmp.file("pw", "x\n");
  const std::string cfg = silent.tmp.file(
      "cfg.json", "{\"password_file\":" + bk_testing::json_quote(pw) + ",\"known_hosts\":" + bk_testing::json_quote(kh) +
                      ",\"connect_timeout_ms\":30000}");
  for (const std::vector<std::string> &command : {std::vector<std::string>{"ls", "/"}, {"stat", "/x"}}) {
    const std::string backend = "sftp:u@127.0.0.1:" + std::to_string(silent.port);
    std::vector<std::string> args = {"--backend", backend, "--config-file", cfg};
    args.insert(args.end(), command.begin(), command.end());
    int status = 0;
    // Well inside the open's wait.
    const long long took = bk_testing::ctrl_c(TARNU_EXE, args, nullptr, &status, 500);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << command[0] << ": " << status;
    EXPECT_LE(took, bk_testing::bound_ms(1000)) << command[0] << ": ms from SIGINT to the command's exit";
  }
}

} // namespace
