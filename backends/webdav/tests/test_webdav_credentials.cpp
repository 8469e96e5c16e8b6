// SPDX-License-Identifier: MIT
// Credentials go only to the configured origin: against two scripted
// servers, every request the configured one receives carries exactly the
// configured user and password, and a redirect to another origin (another
// port, or the same port under another host name) is refused without
// anything being sent there. The servers log every request they receive,
// with its Authorization header; the test reads those logs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend_testing.h"
#include "dav_servers.h"
#include "tarnu.h"
#include "tarnu_backend_webdav.h"

using bk_testing::json_quote;

namespace {

const char k_user[] = "alice";
const char k_password[] = "s3cret-for-the-home-origin";
// The Basic credentials of k_user and k_password (base64 of "user:password").
const char k_basic[] = "Basic YWxpY2U6czNjcmV0LWZvci10aGUtaG9tZS1vcmlnaW4=";

std::string ms(const std::string &responses) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">" + responses + "</D:multistatus>";
}
std::string folder(const std::string &href) {
  return "<D:response><D:href>" + href + "</D:href><D:propstat><D:prop><D:resourcetype><D:collection/>"
         "</D:resourcetype></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
}
std::string file(const std::string &href) {
  return "<D:response><D:href>" + href + "</D:href><D:propstat><D:prop><D:resourcetype/><D:getcontentlength>1"
         "</D:getcontentlength></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>";
}
std::string body(const std::string &self, const std::string &rest = "") {
  return "{\"body\":" + json_quote(ms(folder(self) + rest)) + ",\"body0\":" + json_quote(ms(folder(self))) + "}";
}
std::string redirect(int code, const std::string &to) {
  return "{\"status\":" + std::to_string(code) + ",\"location\":" + json_quote(to) + "}";
}

// The log lines of a server, one per request.
std::vector<std::string> lines(const std::string &log) {
  std::vector<std::string> out;
  for (size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1)
    out.push_back(log.substr(at, end - at));
  return out;
}

TEST(WebdavCredentials, GoOnlyToTheConfiguredOrigin) {
  BK_REQUIRE(!bk_testing::find_program("python3").empty(), "no python3");
  dav_testing::scripted_server home, other;
  home.pick_port();
  other.pick_port();
  const std::string elsewhere = other.origin();
  ASSERT_TRUE(other.start("{\"/d/away/\":" + body("/d/away/", file("/d/away/x.txt")) + "}")) << other.error();
  ASSERT_TRUE(home.start("{\"/d/\":" + body("/d/", folder("/d/sub/") + file("/d/f.txt") +
                                                       // an href of another origin is no entry and is not fetched
                                                       file(elsewhere + "/d/away/x.txt")) +
                         ",\"/d/sub/\":" + body("/d/sub/", file("/d/sub/g.txt")) +
                         ",\"/d/sub/g.txt\":{\"body\":" + json_quote(ms(file("/d/sub/g.txt"))) + "}" +
                         ",\"/d/moved/\":" + redirect(301, "{origin}/d/sub/") +
                         ",\"/d/away/\":" + redirect(307, elsewhere + "/d/away/") +
                         ",\"/d/renamed/\":" + redirect(308, "http://localhost:{port}/d/sub/") +
                         // the same host and port under another scheme
                         ",\"/d/switched/\":" + redirect(301, "https://127.0.0.1:{port}/d/sub/") +
                         // files to read: one served, one whose GET is redirected away
                         ",\"/d/f.txt\":{\"body\":" + json_quote(ms(file("/d/f.txt"))) + ",\"size\":1}" +
                         ",\"/d/hop.txt\":{\"body\":" + json_quote(ms(file("/d/hop.txt"))) +
                         ",\"size\":1,\"get_location\":" + json_quote(elsewhere + "/d/away/x.txt") + "}" + "}"))
      << home.error();
  bk_testing::temp_dir tmp;
  const std::string pw = tmp.file("pw", std::string(k_password) + "\n");
  tarnu_reset();
  ASSERT_EQ(tarnu_register(tarnu_backend_webdav()), 0);
  const std::string cfg = "{\"url\":" + json_quote(home.origin() + "/d/") + ",\"user\":" + json_quote(k_user) +
                          ",\"password_file\":" + json_quote(pw) + ",\"allow_plain_auth\":true}";
  ASSERT_EQ(tarnu_open("webdav", cfg.c_str()), 0) << tarnu_last_error();
  ASSERT_EQ(tarnu_list_all("/"), 0) << tarnu_last_error();
  EXPECT_EQ(tarnu_count(), 2);
  EXPECT_EQ(tarnu_list_all("/sub"), 0) << tarnu_last_error();
  EXPECT_EQ(tarnu_list_all("/moved"), 0) << tarnu_last_error(); // within the origin: followed
  EXPECT_EQ(tarnu_get("/sub/g.txt", nullptr), 0) << tarnu_last_error();
  for (const char *away : {"/away", "/renamed", "/switched"}) {
    EXPECT_EQ(tarnu_list(away), TARNU_TRANSPORT) << away;
    EXPECT_NE(std::string(tarnu_last_error()).find("another origin"), std::string::npos) << tarnu_last_error();
  }
  // Reads carry the credentials to the configured origin, and a read's
  // redirect is followed nowhere.
  char buf[8];
  uint64_t got = 0;
  ASSERT_EQ(tarnu_read("/f.txt", 0, buf, sizeof buf, &got), 0) << tarnu_last_error();
  EXPECT_EQ(got, 1u);
  EXPECT_EQ(tarnu_read("/hop.txt", 0, buf, sizeof buf, &got), TARNU_TRANSPORT);
  EXPECT_STREQ(tarnu_last_error(), "webdav: read '/hop.txt': HTTP status 302 (a redirect is not followed for a read)");
  tarnu_close();
  tarnu_reset();

  const std::vector<std::string> seen = lines(home.log_text());
  EXPECT_GE(seen.size(), 10u) << home.log_text();
  EXPECT_NE(home.log_text().find("\"method\": \"GET\", \"path\": \"/d/f.txt\""), std::string::npos) << home.log_text();
  for (const std::string &line : seen) {
    EXPECT_NE(line.find("\"authorization\": \"" + std::string(k_basic) + "\""), std::string::npos) << line;
    EXPECT_EQ(line.find("localhost"), std::string::npos) << "followed to another host name: " << line;
  }
  EXPECT_EQ(other.log_text(), "") << "a request reached another origin";
}

} // namespace
