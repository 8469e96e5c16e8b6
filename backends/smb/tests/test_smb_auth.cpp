// SPDX-License-Identifier: MIT
// Whom the smb backend gives the credentials to. The client asks its
// authentication callback for every server it connects to, a referral's
// or a DFS link's target included; the callback must answer with the
// configured user, password and workgroup for the configured host only
// (its name compared without case, as the client does) and with nothing
// for any other. This executable stands in for the client's setter of the
// callback (dlsym RTLD_NEXT) so that the callback the backend installs can
// be asked directly, for the configured host and for others, in a session
// open against the suite's Samba server.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <libsmbclient.h>
#include <string.h>

#include <string>

#include "backend_testing.h"
#include "samba_server.h"
#include "tarnu.h"
#include "tarnu_backend_smb.h"

using bk_testing::json_quote;

namespace {

smbc_get_auth_data_with_context_fn s_callback;
SMBCCTX *s_context;

} // namespace

extern "C" void smbc_setFunctionAuthDataWithContext(SMBCCTX *c, smbc_get_auth_data_with_context_fn fn) {
  static auto real = reinterpret_cast<void (*)(SMBCCTX *, smbc_get_auth_data_with_context_fn)>(
      dlsym(RTLD_NEXT, "smbc_setFunctionAuthDataWithContext"));
  s_callback = fn;
  s_context = c;
  real(c, fn);
}

namespace {

const char *const k_password = "auth-Pw-9";

struct answer {
  std::string workgroup, user, password;
};

// What the installed callback answers for server and share; the workgroup
// buffer starts as the client would fill it.
answer ask(const char *server, const char *share = "files") {
  char wg[64] = "CLIENTWG", un[64] = "left-as-is", pw[64] = "left-as-is";
  s_callback(s_context, server, share, wg, sizeof wg, un, sizeof un, pw, sizeof pw);
  return {wg, un, pw};
}

class SmbAuth : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new smb_testing::samba_server();
    server->tmp().file("files/one.txt", "1");
    server->tmp().file("public/two.txt", "2");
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
    s_callback = nullptr;
    s_context = nullptr;
  }
  void TearDown() override { tarnu_reset(); }

  static smb_testing::samba_server *server;
  static std::string start_error;
  static std::string password_file;
};

smb_testing::samba_server *SmbAuth::server = nullptr;
std::string SmbAuth::start_error;
std::string SmbAuth::password_file;

TEST_F(SmbAuth, CredentialsGoToTheConfiguredHostOnly) {
  const std::string port = std::to_string(server->port());
  struct {
    const char *host; // as the URL names it
    const char *same; // the same host as another server might spell it
  } const hosts[] = {{"127.0.0.1", "127.0.0.1"}, {"localhost", "LocalHost"}};
  for (const auto &h : hosts) {
    const std::string config = "{\"url\":\"smb://" + std::string(h.host) + ":" + port +
                               "/files\",\"user\":" + json_quote(server->user()) +
                               ",\"workgroup\":\"TARNUTEST\",\"password_file\":" + json_quote(password_file) + "}";
    ASSERT_EQ(tarnu_open("smb", config.c_str()), 0) << h.host << ": " << tarnu_last_error();
    ASSERT_NE(s_callback, nullptr);
    // The logon went through the callback: the session lists.
    ASSERT_EQ(tarnu_list_all("/"), 0) << tarnu_last_error();
    EXPECT_EQ(tarnu_count(), 1);

    for (const char *same : {h.host, h.same}) {
      for (const char *share : {"files", "IPC$"}) {
        const answer a = ask(same, share);
        EXPECT_EQ(a.user, server->user()) << same << " " << share;
        EXPECT_EQ(a.password, k_password) << same << " " << share;
        EXPECT_EQ(a.workgroup, "TARNUTEST") << same << " " << share;
      }
    }
    // Any other server: a referral's target, a DFS link to a second host,
    // names that only begin or end like the configured one.
    const std::string longer = std::string(h.host) + "0", dotted = std::string(h.host) + ".example";
    const std::string shorter(h.host, strlen(h.host) - 1);
    for (const std::string &other : {std::string("127.0.0.2"), std::string("nas"), longer, dotted, shorter,
                                     std::string("x") + h.host, std::string("")}) {
      const answer a = ask(other.c_str());
      EXPECT_EQ(a.user, "") << "'" << other << "' configured '" << h.host << "'";
      EXPECT_EQ(a.password, "") << "'" << other << "' configured '" << h.host << "'";
      EXPECT_EQ(a.workgroup, "CLIENTWG") << "'" << other << "'";
    }
    const answer none = [] {
      char wg[64] = "CLIENTWG", un[64] = "left-as-is", pw[64] = "left-as-is";
      s_callback(s_context, nullptr, "files", wg, sizeof wg, un, sizeof un, pw, sizeof pw);
      return answer{wg, un, pw};
    }();
    EXPECT_EQ(none.user, "");
    EXPECT_EQ(none.password, "");
  }
}

// A guest gives no user and no password to anybody, its own server
// included; an account's answer fits the client's buffers.
TEST_F(SmbAuth, AGuestGivesNothingAndAnswersFitTheirBuffers) {
  ASSERT_EQ(tarnu_open("smb", ("{\"url\":" + json_quote(server->url("/public")) + ",\"guest\":true}").c_str()), 0)
      << tarnu_last_error();
  ASSERT_NE(s_callback, nullptr);
  for (const char *host : {"127.0.0.1", "127.0.0.2"}) {
    const answer a = ask(host, "public");
    EXPECT_EQ(a.user, "") << host;
    EXPECT_EQ(a.password, "") << host;
    EXPECT_EQ(a.workgroup, "CLIENTWG") << host;
  }

  const std::string config = "{\"url\":" + json_quote(server->url("/files")) + ",\"user\":" +
                             json_quote(server->user()) + ",\"password_file\":" + json_quote(password_file) + "}";
  ASSERT_EQ(tarnu_open("smb", config.c_str()), 0) << tarnu_last_error();
  // No workgroup configured: the client's stays.
  EXPECT_EQ(ask("127.0.0.1").workgroup, "CLIENTWG");
  char wg[4] = "WG", un[4] = "###", pw[5] = "####";
  s_callback(s_context, "127.0.0.1", "files", wg, sizeof wg, un, sizeof un, pw, sizeof pw);
  EXPECT_EQ(std::string(un, strnlen(un, sizeof un)), server->user().substr(0, 3));
  EXPECT_EQ(std::string(pw, strnlen(pw, sizeof pw)), std::string(k_password).substr(0, 4));
}

} // namespace
