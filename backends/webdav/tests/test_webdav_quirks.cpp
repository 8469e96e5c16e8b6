// SPDX-License-Identifier: MIT
// The webdav backend against a scripted server of canned answers: what
// real servers send (full-URL and path hrefs, escapes in either case,
// reserved characters raw, missing trailing slashes, doubled slashes, the
// folder's own response anywhere, 404 propstats, any prefix for DAV:, three
// date forms, hrefs that are no direct child), hostile answers (malformed
// XML, DTDs and entities, a body over the limit, hrefs outside the root
// and "..", duplicates, redirects to another origin, a server that stops
// mid-body), the status mapping, and the requests themselves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>

#include "backend_testing.h"
#include "dav_servers.h"
#include "tarnu.h"
#include "tarnu_backend_webdav.h"

using bk_testing::json_quote;

namespace {

const char k_collection[] = "<D:resourcetype><D:collection/></D:resourcetype>";
const char k_rfc1123[] = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr long long k_when = 784111777000LL; // that moment in ms

std::string ms(const std::string &responses) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">" + responses + "</D:multistatus>";
}
std::string resp(const std::string &href, const std::string &props, const std::string &extra = "") {
  return "<D:response><D:href>" + href + "</D:href><D:propstat><D:prop>" + props +
         "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>" + extra + "</D:response>\n";
}
std::string file_props(long long size, const std::string &date = k_rfc1123) {
  return "<D:resourcetype/><D:getcontentlength>" + std::to_string(size) + "</D:getcontentlength><D:getlastmodified>" +
         date + "</D:getlastmodified>";
}
std::string self(const std::string &href) { return resp(href, k_collection); }

class WebdavQuirks : public ::testing::Test {
 protected:
  static std::string lim_body() {
    return ms(resp("/h/lim/abcd%65", file_props(1)) + self("/h/lim/") + resp("/h/lim/fghij", file_props(2)) +
              resp("/h/lim/%C3%A9", file_props(3)));
  }
  static std::string chunks_body() {
    return ms(self("/h/chunks/") + resp("/h/chunks/f.txt", file_props(1)) + std::string(100000, ' '));
  }

  static void SetUpTestSuite() {
    server_ = new dav_testing::scripted_server;
    server_->pick_port();
    std::map<std::string, std::string> routes; // path -> route object
    auto route = [&](const std::string &path, const std::string &body, const std::string &body0 = "") {
      routes[path] = "{\"body\":" + json_quote(body) + (body0.empty() ? "" : ",\"body0\":" + json_quote(body0)) + "}";
    };
    auto status = [&](const std::string &path, int code, const std::string &location = "") {
      routes[path] = "{\"status\":" + std::to_string(code) +
                     (location.empty() ? "" : ",\"location\":" + json_quote(location)) + "}";
    };

    // What real servers send, all in one folder.
    const std::string quirks =
        resp("/q/plain.txt", file_props(5)) +
        resp("/q/plain.txt", file_props(99)) + // a duplicate: the first one wins
        resp("{origin}/q/%5Bx%5D%3a1.txt", file_props(1, "Sunday, 06-Nov-94 08:49:37 GMT")) +
        resp("/q/[y]:2.txt", file_props(2, "Sun Nov  6 08:49:37 1994")) +
        resp("/q/coll", k_collection) + // a collection without its slash
        resp("/q//double.txt", file_props(3)) +
        self("{origin}/q") + // the folder itself, in the middle, as a full URL
        resp("/q/caf%c3%a9.txt", file_props(4)) +
        resp("/q/a%2Fb.txt", file_props(6)) +
        resp("/q/bad%ff.txt", file_props(7)) +
        resp("/q/absent-length.txt", "<D:resourcetype/>",
             "<D:propstat><D:prop><D:getcontentlength>999</D:getcontentlength><D:getlastmodified>x</D:getlastmodified>"
             "</D:prop><D:status>HTTP/1.1 404 Not Found</D:status></D:propstat>") +
        "<lp1:response xmlns:lp1=\"DAV:\"><lp1:href>/q/prefixed.txt</lp1:href><lp1:propstat><lp1:prop>"
        "<lp1:resourcetype/><lp1:getcontentlength>8</lp1:getcontentlength></lp1:prop>"
        "<lp1:status>HTTP/1.1 200 OK</lp1:status></lp1:propstat></lp1:response>\n"
        "<response xmlns=\"DAV:\"><href>/q/default-ns.txt</href><propstat><prop><resourcetype/>"
        "<getcontentlength>9</getcontentlength></prop><status>HTTP/1.1 200 OK</status></propstat></response>\n" +
        resp("/q/named.txt", file_props(10) + "<D:displayname>Something Else</D:displayname>") +
        resp("/q/huge-markup.txt", file_props(11) + "<X:blob xmlns:X=\"urn:x\">" + std::string(1 << 20, 'm') +
                                       "<X:a><X:b><X:c/></X:b></X:a></X:blob>") +
        // Not shown: deeper down, outside the root, other origins, dot
        // segments, a failed response, a relative href, an over-long href.
        resp("/q/coll/deep.txt", file_props(1)) + resp("/other/x.txt", file_props(1)) +
        resp("http://localhost:{port}/q/evil.txt", file_props(1)) +
        resp("https://127.0.0.1:{port}/q/tls.txt", file_props(1)) +
        resp("/q/../etc/passwd", file_props(1)) + resp("/q/%2e%2e/secret", file_props(1)) +
        "<D:response><D:href>/q/gone.txt</D:href><D:status>HTTP/1.1 404 Not Found</D:status></D:response>\n" +
        resp("relative.txt", file_props(1)) + resp("/q/" + std::string(20000, 'l'), file_props(1));
    route("/q/", ms(quirks), ms(self("/q/")));
    route("/q/a%2Fb.txt", ms(resp("/q/a%2fb.txt", file_props(6))));
    route("/q/bad%FF.txt", ms(resp("{origin}/q/bad%FF.txt", file_props(7))));

    // Hostile answers, each in a folder whose own Depth 0 answer is fine.
    const std::string ok0 = ms(self("/h/"));
    route("/h/", ms(self("/h/")), ok0);
    route("/h/malformed/", ms(self("/h/malformed/")).substr(0, 80));
    route("/h/dtd/", "<?xml version=\"1.0\"?><!DOCTYPE D:multistatus [<!ENTITY lol \"lol\">]>" +
                         ms(resp("/h/dtd/&lol;.txt", file_props(1))).substr(39));
    route("/h/xxe/", "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>" +
                         ms(resp("/h/xxe/&e;", file_props(1))).substr(39));
    route("/h/notms/", "<?xml version=\"1.0\"?><html><body>hello</body></html>");
    route("/h/big/", ms(self("/h/big/") + resp("/h/big/f.txt", file_props(1)) + std::string(5000, ' ')));
    route("/h/nested/", ms(std::string(100, '<') + "x>"));
    std::string many = self("/h/many/");
    for (int i = 0; i < 5; ++i) many += resp("/h/many/" + std::to_string(i), file_props(i));
    route("/h/many/", ms(many));
    std::string deep;
    for (int i = 0; i < 100; ++i) deep += "<D:x>";
    route("/h/deep/", ms(deep));
    status("/h/away/", 307, "http://localhost:{port}/h/away/");
    status("/h/moved/", 301, "{origin}/h/moved-here/");
    route("/h/moved-here/", ms(self("/h/moved/") + resp("/h/moved/f.txt", file_props(12))));
    status("/h/loop/", 301, "{origin}/h/loop/");
    // Redirects within the origin whose targets answer with their own hrefs.
    status("/old/", 301, "{origin}/new/");
    route("/new/", ms(self("/new/") + resp("/new/f.txt", file_props(13))));
    route("/new/f.txt", ms(resp("/new/f.txt", file_props(13))));
    status("/h/renamed/", 308, "{origin}/h/renamed-to/");
    route("/h/renamed-to/", ms(self("/h/renamed-to/") + resp("/h/renamed-to/g.txt", file_props(14))));
    status("/h/astray", 301, "{origin}/h/elsewhere");
    route("/h/elsewhere", ms(resp("/h/unrelated", file_props(1))));
    for (int code : {401, 403, 404, 410, 500, 200}) status("/h/e" + std::to_string(code) + "/", code);
    // The folder limits: three children whose names decode to 5, 5 and 2
    // bytes, the folder's own response between them; an answer of many
    // pieces; an error page with a body.
    route("/h/lim/", lim_body());
    route("/h/chunks/", chunks_body());
    routes["/h/e404big/"] = "{\"status\":404,\"body\":" + json_quote(std::string(5000, 'x')) + "}";
    routes["/h/stall/"] = "{\"stall\":true,\"body\":" + json_quote(ms(self("/h/stall/") + std::string(4000, ' '))) + "}";

    std::string json = "{";
    for (const auto &r : routes) json += (json.size() > 1 ? "," : "") + json_quote(r.first) + ":" + r.second;
    ok_ = server_->start(json + "}");
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    BK_REQUIRE(!bk_testing::find_program("python3").empty(), "no python3");
    ASSERT_TRUE(ok_) << server_->error();
    tarnu_reset();
    ASSERT_EQ(tarnu_register(tarnu_backend_webdav()), 0) << tarnu_last_error();
  }
  void TearDown() override { tarnu_reset(); }

  static std::string config(const std::string &root, const std::string &extra = "") {
    return "{\"url\":" + json_quote(server_->origin() + root) + extra + "}";
  }
  // The logged requests whose path starts with prefix.
  static std::vector<std::string> requests(const std::string &prefix) {
    std::vector<std::string> out;
    const std::string log = server_->log_text(), key = "\"path\": \"" + prefix;
    for (size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
      const std::string line = log.substr(at, end - at);
      if (line.find(key) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  static std::string field(const std::string &line, const std::string &name) {
    const std::string key = "\"" + name + "\": ";
    size_t at = line.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    const size_t end = line[at] == '"' ? line.find('"', at + 1) + 1 : line.find_first_of(",}", at);
    return line.substr(at, end - at);
  }

  static dav_testing::scripted_server *server_;
  static bool ok_;
};

dav_testing::scripted_server *WebdavQuirks::server_ = nullptr;
bool WebdavQuirks::ok_ = false;

TEST_F(WebdavQuirks, WhatRealServersSendIsShownAsTheFolderHoldsIt) {
  ASSERT_EQ(tarnu_open("webdav", config("/q/").c_str()), 0) << tarnu_last_error();
  ASSERT_EQ(tarnu_set_page_size(3), 0);
  ASSERT_EQ(tarnu_list_all("/"), 0) << tarnu_last_error();
  struct {
    const char *name;
    bool folder;
    long long size;
    long long mtime;
  } const want[] = {
      {"[x]:1.txt", false, 1, k_when}, {"[y]:2.txt", false, 2, k_when},       {"a%2Fb.txt", false, 6, k_when},
      {"absent-length.txt", false, -1, -1}, {"bad%FF.txt", false, 7, k_when},  {"caf\xc3\xa9.txt", false, 4, k_when},
      {"coll", true, -1, -1},           {"default-ns.txt", false, 9, -1},      {"double.txt", false, 3, k_when},
      {"huge-markup.txt", false, 11, k_when}, {"named.txt", false, 10, k_when}, {"plain.txt", false, 5, k_when},
      {"prefixed.txt", false, 8, -1},
  };
  ASSERT_EQ(tarnu_count(), static_cast<int>(sizeof want / sizeof want[0])) << tarnu_result_json();
  EXPECT_EQ(tarnu_rejected(), 0);
  for (int i = 0; i < tarnu_count(); ++i) {
    const tarnu_item *it = tarnu_item_at(i);
    EXPECT_STREQ(tarnu_item_name(it), want[i].name) << i;
    EXPECT_EQ(tarnu_item_is_folder(it), want[i].folder ? 1 : 0) << want[i].name;
    EXPECT_EQ(tarnu_item_size(it), want[i].size) << want[i].name;
    EXPECT_EQ(tarnu_item_mtime_ms(it), want[i].mtime) << want[i].name;
  }
  // Escaped names lead back to their resources: the raw segment goes out
  // percent-encoded again.
  tarnu_item out = {};
  ASSERT_EQ(tarnu_get("/a%2Fb.txt", &out), 0) << tarnu_last_error();
  EXPECT_EQ(out.size, 6);
  EXPECT_STREQ(out.name, "a%2Fb.txt");
  ASSERT_EQ(tarnu_get("/bad%FF.txt", &out), 0) << tarnu_last_error();
  EXPECT_EQ(out.size, 7);
  const char *loc = tarnu_locator("/a%2Fb.txt");
  ASSERT_NE(loc, nullptr) << tarnu_last_error();
  EXPECT_EQ(std::string(loc), server_->origin() + "/q/a%2Fb.txt");

  // The requests: PROPFIND with the depth and an explicit property list,
  // every one over the same connection.
  const auto lines = requests("/q/");
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(field(lines[0], "depth"), "\"0\"");
  EXPECT_EQ(field(lines[1], "depth"), "\"1\"");
  EXPECT_EQ(field(lines[1], "path"), "\"/q/\"");
  for (const char *prop : {"resourcetype", "getcontentlength", "getlastmodified", "displayname"})
    EXPECT_NE(lines[1].find(std::string("<D:") + prop + "/>"), std::string::npos) << prop;
  for (const auto &line : lines) {
    EXPECT_EQ(field(line, "method"), "\"PROPFIND\"");
    EXPECT_EQ(field(line, "peer"), field(lines[0], "peer")) << "a new connection: " << line;
  }
  EXPECT_EQ(lines.size(), 5u); // open, one read of the folder for all pages, two stats, one locator
}

// A root redirected within the origin is opened at its target, which is
// the root from then on; a folder redirected later is listed from the
// target's hrefs, and a redirect that leads to nothing says where it led.
TEST_F(WebdavQuirks, RedirectsWithinTheOriginLeadToTheirTargets) {
  ASSERT_EQ(tarnu_open("webdav", config("/old/").c_str()), 0) << tarnu_last_error();
  ASSERT_EQ(tarnu_list_all("/"), 0) << tarnu_last_error();
  ASSERT_EQ(tarnu_count(), 1) << tarnu_result_json();
  EXPECT_STREQ(tarnu_item_path(tarnu_item_at(0)), "/f.txt");
  EXPECT_EQ(tarnu_item_size(tarnu_item_at(0)), 13);
  tarnu_item out = {};
  ASSERT_EQ(tarnu_get("/f.txt", &out), 0) << tarnu_last_error();
  const char *loc = tarnu_locator("/f.txt");
  ASSERT_NE(loc, nullptr) << tarnu_last_error();
  EXPECT_EQ(std::string(loc), server_->origin() + "/new/f.txt");
  EXPECT_EQ(requests("/old/").size(), 1u); // only the open's first request

  ASSERT_EQ(tarnu_open("webdav", config("/h/").c_str()), 0) << tarnu_last_error();
  ASSERT_EQ(tarnu_list_all("/renamed"), 0) << tarnu_last_error();
  ASSERT_EQ(tarnu_count(), 1) << tarnu_result_json();
  EXPECT_STREQ(tarnu_item_path(tarnu_item_at(0)), "/renamed/g.txt");
  EXPECT_EQ(tarnu_get("/astray", &out), TARNU_NOT_FOUND);
  EXPECT_STREQ(tarnu_last_error(), "webdav: stat '/astray': redirected to '/h/elsewhere', which answers for no such entry");
}

TEST_F(WebdavQuirks, HostileAnswersAreRefused) {
  ASSERT_EQ(tarnu_open("webdav", config("/h/", ",\"max_response_bytes\":4096,\"max_folder_entries\":4").c_str()), 0)
      << tarnu_last_error();
  struct {
    const char *path;
    int code;
    const char *reason;
  } const cases[] = {
      {"/malformed", TARNU_TRANSPORT, "malformed XML"},
      {"/dtd", TARNU_TRANSPORT, "a DTD is refused"},
      {"/xxe", TARNU_TRANSPORT, "a DTD is refused"},
      {"/notms", TARNU_TRANSPORT, "not a multistatus document"},
      {"/big", TARNU_TRANSPORT, "response over max_response_bytes (4096)"},
      {"/many", TARNU_TRANSPORT, "the folder holds more than 4 entries (max_folder_entries)"},
      {"/nested", TARNU_TRANSPORT, "malformed XML"},
      {"/deep", TARNU_TRANSPORT, "elements nested too deeply"},
      {"/away", TARNU_TRANSPORT, "redirect to another origin refused"},
      {"/loop", TARNU_TRANSPORT, "more than 3 redirects"},
      {"/e401", TARNU_ACCESS, "401 unauthorized"},
      {"/e403", TARNU_ACCESS, "403 forbidden"},
      {"/e404", TARNU_NOT_FOUND, "404 not found"},
      {"/e410", TARNU_NOT_FOUND, "410 gone"},
      {"/e500", TARNU_TRANSPORT, "HTTP status 500"},
      {"/e200", TARNU_TRANSPORT, "HTTP status 200, not a multistatus answer"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(tarnu_list(c.path), c.code) << c.path << ": " << tarnu_last_error();
    const std::string want = std::string("webdav: list '") + c.path + "': " + c.reason;
    EXPECT_EQ(std::string(tarnu_last_error()).rfind(want, 0), 0u) << tarnu_last_error();
  }
  // Same-origin redirects are followed; hrefs are placed against the folder
  // asked for.
  ASSERT_EQ(tarnu_list_all("/moved"), 0) << tarnu_last_error();
  ASSERT_EQ(tarnu_count(), 1);
  EXPECT_STREQ(tarnu_item_path(tarnu_item_at(0)), "/moved/f.txt");
  EXPECT_EQ(requests("/h/loop/").size(), 4u); // the request and 3 redirects
  for (const auto &line : requests("/h/")) EXPECT_EQ(field(line, "host").find("localhost"), std::string::npos) << line;
}

// Each limit at its value and one below it, so that the answer is at the
// limit and one past it: the folder's entries (the folder's own response
// not counted), the bytes of its names (as decoded, reached at the first,
// the second and the last entry), and the bytes of the answer (in its
// one piece, in the last of many pieces each under the limit, and in an
// error page's body, which is counted like any other).
TEST_F(WebdavQuirks, LimitsHoldAtTheirValueAndFailOnePast) {
  const std::string b = std::to_string(lim_body().size()), b1 = std::to_string(lim_body().size() - 1);
  const std::string c = std::to_string(chunks_body().size()), c1 = std::to_string(chunks_body().size() - 1);
  struct {
    std::string limit, path;
    int code;
    std::string reason; // after "webdav: list 'PATH': "
    int count;
  } const cases[] = {
      {"\"max_folder_entries\":3", "/lim", 0, "", 3},
      {"\"max_folder_entries\":2", "/lim", TARNU_TRANSPORT, "the folder holds more than 2 entries (max_folder_entries)", 0},
      {"\"max_folder_bytes\":12", "/lim", 0, "", 3},
      {"\"max_folder_bytes\":11", "/lim", TARNU_TRANSPORT, "the folder holds more than 11 bytes of names (max_folder_bytes)", 0},
      {"\"max_folder_bytes\":5", "/lim", TARNU_TRANSPORT, "the folder holds more than 5 bytes of names (max_folder_bytes)", 0},
      {"\"max_folder_bytes\":4", "/lim", TARNU_TRANSPORT, "the folder holds more than 4 bytes of names (max_folder_bytes)", 0},
      {"\"max_response_bytes\":" + b, "/lim", 0, "", 3},
      {"\"max_response_bytes\":" + b1, "/lim", TARNU_TRANSPORT, "response over max_response_bytes (" + b1 + ")", 0},
      {"\"max_response_bytes\":" + c, "/chunks", 0, "", 1},
      {"\"max_response_bytes\":" + c1, "/chunks", TARNU_TRANSPORT, "response over max_response_bytes (" + c1 + ")", 0},
      {"\"max_response_bytes\":20000", "/chunks", TARNU_TRANSPORT, "response over max_response_bytes (20000)", 0},
      {"\"max_response_bytes\":5000", "/e404big", TARNU_NOT_FOUND, "404 not found", 0},
      {"\"max_response_bytes\":4999", "/e404big", TARNU_TRANSPORT, "response over max_response_bytes (4999)", 0},
  };
  for (const auto &k : cases) {
    ASSERT_EQ(tarnu_open("webdav", config("/h/", "," + k.limit).c_str()), 0) << k.limit << ": " << tarnu_last_error();
    EXPECT_EQ(tarnu_list_all(k.path.c_str()), k.code) << k.limit << " " << k.path << ": " << tarnu_last_error();
    if (k.code) {
      EXPECT_EQ(std::string(tarnu_last_error()), "webdav: list '" + k.path + "': " + k.reason) << k.limit;
    } else {
      EXPECT_EQ(tarnu_count(), k.count) << k.limit << ": " << tarnu_result_json();
    }
  }
  ASSERT_EQ(tarnu_open("webdav", config("/h/").c_str()), 0) << tarnu_last_error();
  ASSERT_EQ(tarnu_list_all("/lim"), 0) << tarnu_last_error();
  ASSERT_EQ(tarnu_count(), 3);
  EXPECT_STREQ(tarnu_item_name(tarnu_item_at(0)), "abcde");
  EXPECT_STREQ(tarnu_item_name(tarnu_item_at(2)), "\xc3\xa9");
}

long long now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

TEST_F(WebdavQuirks, AStalledServerIsCancelledAndTimedOut) {
  ASSERT_EQ(tarnu_open("webdav", config("/h/").c_str()), 0) << tarnu_last_error();
  // The cancel comes once the server has the request (and has sent half of
  // its answer): ignored, the listing would end only at timeout_ms (30 s),
  // and not as cancelled.
  std::atomic<long long> cancelled_at{0};
  std::thread canceller([&] {
    for (int i = 0; i < 500 && requests("/h/stall/").empty(); ++i) usleep(10000);
    cancelled_at = now_ms();
    tarnu_cancel();
  });
  const int rc = tarnu_list("/stall");
  const long long done = now_ms();
  canceller.join();
  EXPECT_EQ(rc, TARNU_CANCELLED) << tarnu_last_error();
  EXPECT_LE(done - cancelled_at.load(), bk_testing::bound_ms(1000)) << "ms from tarnu_cancel to the list's return";
  // The next call works; a stalled answer ends at the timeout.
  EXPECT_EQ(tarnu_list("/"), 0) << tarnu_last_error();
  // (The same bound holds the open's request, answered at once: 1 s is ample.)
  ASSERT_EQ(tarnu_open("webdav", config("/h/", ",\"timeout_ms\":1000").c_str()), 0) << tarnu_last_error();
  const long long start = now_ms();
  EXPECT_EQ(tarnu_list("/stall"), TARNU_TRANSPORT);
  const long long took = now_ms() - start;
  EXPECT_NE(std::string(tarnu_last_error()).find("timed out"), std::string::npos) << tarnu_last_error();
  EXPECT_GE(took, 990);
  EXPECT_LT(took, 5000);
}

// Ctrl-C in `tarnu ls` against a server that stopped sending mid-body:
// the command says it was cancelled and exits 130 at once.
TEST_F(WebdavQuirks, CtrlCInTheCommandEndsAStalledListing) {
  const std::string backend = "webdav:" + server_->origin() + "/h/";
  // SIGINT once the listing's request has reached the server.
  int status = 0;
  const long long took = bk_testing::ctrl_c(
      TARNU_EXE, {"--backend", backend, "ls", "/stall"}, [&] { return !requests("/h/stall/").empty(); }, &status);
  ASSERT_GE(took, 0) << "tarnu ls did not end after Ctrl-C";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 130) << status;
  EXPECT_LE(took, bk_testing::bound_ms(1000)) << "ms from SIGINT to the command's exit";
}

} // namespace
