// SPDX-License-Identifier: MIT
// Ctrl-C in the tarnu command while the webdav backend waits on a server
// that accepted the connection and then says nothing: during the open
// (over http, and in the TLS handshake over https), and during a stat or
// a locator after an open that was answered, and during a read (tarnu cat)
// once the file was described. Each ends within 1 s with exit status 130.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "backend_testing.h"
#include "dav_servers.h"

namespace {

TEST(WebdavCancel, CtrlCEndsEveryWaitOnASilentServer) {
  const std::string root = dav_testing::answer_207("/", true), file = dav_testing::answer_207("/x", false);
  struct {
    const char *what;
    bool tls;
    std::vector<std::string> answers; // before the silence
    std::vector<std::string> command;
  } const cases[] = {
      {"open", false, {}, {"ls"}},
      {"open over https (handshake)", true, {}, {"ls"}},
      {"stat", false, {root}, {"stat", "/x"}},
      {"locator", false, {root}, {"locator", "/x"}},
      {"read", false, {root, file}, {"cat", "/x"}},
  };
  for (const auto &c : cases) {
    dav_testing::silent_server server(c.answers);
    const int answered = static_cast<int>(c.answers.size());
    ASSERT_NE(server.port(), 0) << "no listener";
    const std::string url =
        std::string(c.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(server.port()) + "/";
    std::vector<std::string> args = {"--backend", "webdav:" + url};
    args.insert(args.end(), c.command.begin(), c.command.end());
    int status = 0;
    const long long took = bk_testing::ctrl_c(
        TARNU_EXE, args, [&] { return c.tls ? server.bytes() > 0 : server.requests() > answered; }, &status);
    ASSERT_GE(took, 0) << c.what << ": the request never came, or the command did not end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << c.what << ": " << status;
    EXPECT_LE(took, bk_testing::bound_ms(1000)) << c.what << ": ms from SIGINT to the command's exit";
  }
}

} // namespace
