// SPDX-License-Identifier: MIT
// Password login, against an SFTP server of the test's own that takes
// passwords from its own user database (password_sftp.py, on paramiko): a
// right password opens the session and the folder lists as it is; a wrong
// one is refused as access; and neither the library's messages nor
// anything the tarnu command writes (stdout, stderr, JSON) holds the
// password, whether the login succeeds or not.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "backend_testing.h"
#include "server.h"
#include "sshd_server.h"
#include "tarnu.h"
#include "tarnu_backend_sftp.h"

namespace {

const char k_user[] = "tester";
const char k_password[] = "pw-of-the-test-4711";

// A python3 that has paramiko ("" when none has it).
std::string python_with_paramiko() {
  for (const std::string &py : {bk_testing::find_program("python3"), std::string("/usr/bin/python3")}) {
    int status = -1;
    if (!py.empty()) bk_testing::run_capture_all({py, "-c", "import paramiko"}, &status);
    if (status == 0) return py;
  }
  return "";
}

class SftpPassword : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string py = python_with_paramiko();
    BK_REQUIRE(!py.empty(), "no python3 with paramiko (Debian python3-paramiko)");
    const std::string keygen = bk_testing::find_program("ssh-keygen");
    BK_REQUIRE(!keygen.empty(), "no ssh-keygen (Debian openssh-client)");
    const std::string d = tmp.path();
    int status = -1;
    bk_testing::run_capture({keygen, "-q", "-t", "ed25519", "-N", "", "-f", d + "/host_key"}, &status);
    ASSERT_EQ(status, 0) << "ssh-keygen";
    password = tmp.file("password", std::string(k_password) + "\n");
    wrong = tmp.file("wrong", "not-the-password\n");
    tmp.file("tree/a/b.txt", "hello");
    tmp.file("tree/c.txt", "12");
    tmp.folder("tree/empty");
    // A port free a moment ago may be taken meanwhile: others are tried.
    for (int attempt = 0; attempt < 5 && !up; ++attempt) {
      port = bk_testing::free_port();
      ASSERT_TRUE(server.start({py, TARNU_PASSWORD_SFTP, std::to_string(port), d + "/host_key", k_user, password,
                                d + "/tree", d + "/auth.log"},
                               d, d + "/server.log"));
      up = server.wait_listening(port, 10000);
      if (!up) server.stop();
    }
    ASSERT_TRUE(up) << bk_testing::read_text(d + "/server.log");
    known_hosts = tmp.file("known_hosts", "[127.0.0.1]:" + std::to_string(port) + " " +
                                              sftp_testing::public_key(d + "/host_key.pub") + "\n");
    tarnu_reset();
    ASSERT_EQ(tarnu_register(tarnu_backend_sftp()), 0) << tarnu_last_error();
  }
  void TearDown() override {
    tarnu_reset();
    server.stop();
  }

  std::string config(const std::string &password_file) const {
    return "{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(port) + ",\"user\":\"" + k_user +
           "\",\"password_file\":" + bk_testing::json_quote(password_file) +
           ",\"known_hosts\":" + bk_testing::json_quote(known_hosts) + "}";
  }
  std::string auth_log() const { return bk_testing::read_text(tmp.path() + "/auth.log"); }

  bk_testing::temp_dir tmp;
  bk_testing::child_process server;
  bool up = false;
  int port = 0;
  std::string password, wrong, known_hosts;
};

TEST_F(SftpPassword, ARightPasswordLogsInAndAWrongOneIsRefused) {
  ASSERT_EQ(tarnu_open("sftp", config(password).c_str()), 0) << tarnu_last_error();
  EXPECT_EQ(auth_log(), "auth password tester ok\n") << "logged in by password, at the first try";
  const auto model = bk_testing::local_tree_model(tmp.path() + "/tree");
  ASSERT_EQ(model.size(), 3u);
  EXPECT_EQ(bk_testing::compare_with_model(model, 2), "");
  tarnu_item item = {};
  ASSERT_EQ(tarnu_get("/a/b.txt", &item), 0) << tarnu_last_error();
  EXPECT_EQ(item.size, 5);
  tarnu_close();

  EXPECT_EQ(tarnu_open("sftp", config(wrong).c_str()), TARNU_ACCESS) << tarnu_last_error();
  const std::string why = tarnu_last_error();
  EXPECT_NE(why.find("refused"), std::string::npos) << why;
  EXPECT_EQ(why.find("not-the-password"), std::string::npos) << why;
  EXPECT_NE(auth_log().find("auth password tester refused\n"), std::string::npos) << auth_log();
}

// The command, with the password file named in its configuration file:
// ls (as a table and as JSON), stat, conform, and a refused login.
TEST_F(SftpPassword, TheCommandWritesNoPasswordAnywhere) {
  const std::string base = "sftp:" + std::string(k_user) + "@127.0.0.1:" + std::to_string(port) + "/";
  for (const std::string &file : {password, wrong}) {
    const std::string cfg = tmp.file("command.json", "{\"password_file\":" + bk_testing::json_quote(file) +
                                                         ",\"known_hosts\":" + bk_testing::json_quote(known_hosts) + "}");
    const std::vector<std::string> with = {"--backend", base, "--config-file", cfg};
    auto run = [&](std::vector<std::string> args, int status) {
      args.insert(args.begin(), with.begin(), with.end());
      return bk_testing::command_run{args, status};
    };
    const int ok = file == password ? 0 : 1;
    EXPECT_EQ(bk_testing::command_keeps_secrets(TARNU_EXE,
                                                {run({"ls", "/"}, ok), run({"ls", "--json", "/a"}, ok),
                                                 run({"stat", "/c.txt"}, ok), run({"conform"}, ok)},
                                                {k_password, "not-the-password"}),
              "");
  }
}

} // namespace
