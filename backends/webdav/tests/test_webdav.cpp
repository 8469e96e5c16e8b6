// SPDX-License-Identifier: MIT
// The webdav backend against a real WebDAV server (lighttpd) over a tree
// the test builds: every conformance assertion held, every folder's
// listing equal to the tree read from the filesystem, stat and locators,
// Basic auth, and https with a CA of the test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "backend_testing.h"
#include "dav_servers.h"
#include "tarnu.h"
#include "tarnu_backend_webdav.h"

using bk_testing::json_quote;

namespace {

// One lighttpd process and one tree on disk serve all the tests here: the suite's setup builds the
// tree, starts the server with http and https ports and keeps the outcome for the tests to check.
// Each test resets the library and registers the backend anew, so it has to open its own session
// before it lists, stats or reads. Some tests drive the tarnu_ calls in this process, others run
// the TARNU_EXE program against the same server. Error texts are read from tarnu_last_error()
// before the next library call, since they belong to the call just made.
constexpr char k_user[] = "alice";
constexpr char k_password[] = "s3cret-Pw!";

// The state is static because GoogleTest makes a new fixture object for each test, while the
// server and the tree are built once for the suite. A test must therefore leave the tree as it
// found it, or the tests after it see the change.
class WebdavServer : public ::testing::Test {
 protected:
  // A failed start is only recorded in ok_ here; SetUp() turns it into a failure of each test,
  // with the server's own reason.
  static void SetUpTestSuite() {
    server_ = new dav_testing::lighttpd_server;
    const std::string www = server_->www();
    mkdir(www.c_str(), 0755);
    tree_ = www + "/tree";
    const std::string t = tree_;
    // What users' folders hold: spaces, reserved URL characters, "%" and
    // text that looks escaped, non-ASCII letters, nested and empty folders,
    // and one large folder. (lighttpd answers 400 to a path that decodes to
    // invalid UTF-8: such names are the scripted server's cases.)
    const char *const files[][2] = {
        {"a b.txt", "12"},         {"hash#1.txt", "123"},     {"100%.txt", "1"},
        {"a%41.txt", "xy"},        {"[brackets].txt", "[]"},  {"what?.txt", "?"},
        {"c:d;e=f&g+h.txt", "cd"}, {"Überraschung.md", "ü"},  {"日本語.txt", "nihongo"},
        {"nested/deeper/leaf.txt", "leaf"}, {"nested/x y/z", ""},
    };
    // write() makes the folders on the way, so "nested/x y/z" needs no mkdir of its own.
    for (const auto &f : files) write(t + "/" + f[0], f[1]);
    // No file lies in this folder, so write() would never make it.
    mkdir((t + "/empty").c_str(), 0755);
    mkdir((t + "/big").c_str(), 0755);
    // The sizes run from 0 to 6 and start again (f00006.bin has 6 bytes, f00007.bin none), so
    // neighbours differ and a size given to the wrong entry shows. The longest name,
    // "/big/f04999.bin", is 15 characters and fits the buffer with its end mark.
    for (int i = 0; i < 5000; ++i) {
      char name[32];
      snprintf(name, sizeof name, "/big/f%05d.bin", i);
      write(t + name, std::string(static_cast<size_t>(i % 7), 'x'));
    }
    // Beside /tree, not in it: the path must begin with /private/ for the server to ask for a
    // password, and the tree's model must not contain it.
    write(www + "/private/secret.txt", "hidden");
    ok_ = server_->start(true, k_user, k_password);
    if (ok_) {
      // A folder of its own, outside the document root, so the server does not serve the
      // passwords. It stays null when the server did not start; SetUp() then fails before a test
      // body can use it through pw().
      password_file_ = new bk_testing::temp_dir;
      dav_testing::write_file(password_file_->path() + "/pw", std::string(k_password) + "\n");
      dav_testing::write_file(password_file_->path() + "/wrong", "not-the-password\n");
    }
  }
  // password_file_ may be null here, which delete accepts.
  static void TearDownTestSuite() {
    delete server_;
    delete password_file_;
    server_ = nullptr;
    password_file_ = nullptr;
  }

  static void write(const std::string &path, const std::string &text) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
      mkdir(path.substr(0, slash).c_str(), 0755);
    dav_testing::write_file(path, text);
  }

  void SetUp() override {
    // Checked before ok_: without the program the start has failed as well, and this message names
    // the cause.
    BK_REQUIRE(!dav_testing::lighttpd_server::program().empty(), "no lighttpd (scripts/install-deps.sh)");
    ASSERT_TRUE(ok_) << server_->error();
    tarnu_reset();
    ASSERT_EQ(tarnu_register(tarnu_backend_webdav()), 0) << tarnu_last_error();
  }
  // GoogleTest calls this after a failed ASSERT too, so a test that stops half-way is still
  // followed by a reset.
  void TearDown() override { tarnu_reset(); }

  // extra is raw JSON put before the closing brace, so it must be empty or begin with a comma:
  // ",\"timeout_ms\":10" gives {"url":"...","timeout_ms":10}.
  static std::string config(const std::string &url, const std::string &extra = "") {
    return "{\"url\":" + json_quote(url) + extra + "}";
  }
  // The result is a JSON string with its quotes, ready to stand after a key's colon; it is not a
  // plain path.
  static std::string pw(const char *which = "pw") { return json_quote(password_file_->path() + "/" + which); }

  static dav_testing::lighttpd_server *server_;
  static bk_testing::temp_dir *password_file_;
  static std::string tree_;
  static bool ok_;
};

dav_testing::lighttpd_server *WebdavServer::server_ = nullptr;
bk_testing::temp_dir *WebdavServer::password_file_ = nullptr;
std::string WebdavServer::tree_;
bool WebdavServer::ok_ = false;

TEST_F(WebdavServer, ConformanceHoldsAndListingsEqualTheFilesystem) {
  const std::string cfg = config(server_->http_url("/tree/"));
  EXPECT_EQ(bk_testing::conformance_failures("webdav", cfg.c_str()), "");
  // The expected tree is read from the disk, not from the table in the setup, so files added there
  // need no change here.
  const auto model = bk_testing::local_tree_model(tree_);
  // Keeps an empty or nearly empty model from making the comparison pass with nothing compared.
  // The tree has six folders, counting its root: nested, nested/deeper, nested/x y, empty and big
  // are the others.
  ASSERT_GE(model.size(), 6u);
  ASSERT_EQ(tarnu_open("webdav", cfg.c_str()), 0) << tarnu_last_error();
  // The sizes put page ends in different places: for the 5000 files of /big, 3 leaves a last page
  // of 2 and 256 one of 136, while 1 ends a page after each item.
  for (int page : {1, 3, 256}) EXPECT_EQ(bk_testing::compare_with_model(model, page), "") << "page size " << page;
}

TEST_F(WebdavServer, StatAndLocatorsLeadToTheResources) {
  // Opened without the slash at the end, while the locators below are expected under "/tree/":
  // both spellings must name the same root.
  ASSERT_EQ(tarnu_open("webdav", config(server_->http_url("/tree")).c_str()), 0) << tarnu_last_error();
  const std::string base = server_->http_url("/tree/");
  // The file a%41.txt on disk is shown as /a%2541.txt, with its "%" escaped, so that it cannot be
  // taken for aA.txt. Sizes are bytes: the "ü" in the Überraschung file counts 2. That name's
  // literal is split after \x9c because a hex escape would otherwise swallow the "be" that
  // follows.
  struct {
    const char *shown;
    long long size;
    const char *url_tail;
  } const cases[] = {
      {"/a b.txt", 2, "a%20b.txt"},
      {"/hash#1.txt", 3, "hash%231.txt"},
      {"/what?.txt", 1, "what%3F.txt"},
      {"/[brackets].txt", 2, "%5Bbrackets%5D.txt"},
      {"/a%2541.txt", 2, "a%2541.txt"}, // a valid name that looks escaped
      {"/\xc3\x9c" "berraschung.md", 2, "%C3%9Cberraschung.md"},
      {"/nested/x y/z", 0, "nested/x%20y/z"},
  };
  for (const auto &c : cases) {
    tarnu_item out = {};
    ASSERT_EQ(tarnu_get(c.shown, &out), 0) << c.shown << ": " << tarnu_last_error();
    EXPECT_STREQ(out.path, c.shown);
    EXPECT_EQ(out.is_folder, 0);
    EXPECT_EQ(out.size, c.size) << c.shown;
    EXPECT_TRUE(out.fields & F_MTIME) << c.shown;
    const char *loc = tarnu_locator(c.shown);
    // Fatal on null, since the next line builds a string from the pointer.
    ASSERT_NE(loc, nullptr) << c.shown << ": " << tarnu_last_error();
    EXPECT_EQ(std::string(loc), base + c.url_tail);
  }
  tarnu_item folder = {};
  ASSERT_EQ(tarnu_get("/nested", &folder), 0) << tarnu_last_error();
  EXPECT_EQ(folder.is_folder, 1);
  EXPECT_FALSE(folder.fields & F_SIZE);
  ASSERT_EQ(tarnu_get("/", &folder), 0) << tarnu_last_error();
  EXPECT_STREQ(folder.path, "/");

  // One path can fail differently by operation: listing the file /a b.txt is an invalid argument,
  // but a stat of it with a slash at the end finds nothing. "/../tree" is refused although it
  // would lead back to an existing folder. op also supplies the word expected in the message.
  struct {
    const char *op, *path;
    int code;
  } const failures[] = {
      {"list", "/a b.txt", TARNU_INVALID_ARG}, {"list", "/missing", TARNU_NOT_FOUND},
      {"stat", "/missing", TARNU_NOT_FOUND},   {"stat", "/a b.txt/", TARNU_NOT_FOUND},
      {"locator", "/nested", TARNU_INVALID_ARG}, {"locator", "/missing", TARNU_NOT_FOUND},
      {"list", "/../tree", TARNU_INVALID_ARG},
  };
  for (const auto &f : failures) {
    const std::string op = f.op;
    int rc;
    if (op == "list") {
      rc = tarnu_list(f.path);
    } else if (op == "stat") {
      rc = tarnu_get(f.path, nullptr);
    } else {
      // A locator comes back as a pointer, so its failure code has to be fetched separately,
      // before another call replaces it.
      rc = tarnu_locator(f.path) ? 0 : tarnu_last_code();
    }
    EXPECT_EQ(rc, f.code) << op << " " << f.path << ": " << tarnu_last_error();
    // rfind with position 0 tests only the beginning: for the first case the message must start
    // with "webdav: list '".
    EXPECT_EQ(std::string(tarnu_last_error()).rfind("webdav: " + op + " '", 0), 0u) << tarnu_last_error();
  }
}

TEST_F(WebdavServer, BasicAuthOnOneLocation) {
  const std::string url = server_->http_url("/private/");
  // Without credentials, with the right and with a wrong password.
  EXPECT_EQ(tarnu_open("webdav", config(url).c_str()), TARNU_ACCESS);
  EXPECT_STREQ(tarnu_last_error(), "webdav: open '/': 401 unauthorized");
  // Ends at the colon so that either password file can be appended. The user repeats k_user, which
  // the server was started with.
  const std::string plain = ",\"allow_plain_auth\":true,\"user\":\"alice\",\"password_file\":";
  EXPECT_EQ(tarnu_open("webdav", config(url, plain + pw("wrong")).c_str()), TARNU_ACCESS);
  EXPECT_EQ(std::string(tarnu_last_error()).find("not-the-password"), std::string::npos);
  ASSERT_EQ(tarnu_open("webdav", config(url, plain + pw()).c_str()), 0) << tarnu_last_error();
  ASSERT_EQ(tarnu_list_all("/"), 0) << tarnu_last_error();
  // Fatal, because the next line takes item 0.
  ASSERT_EQ(tarnu_count(), 1);
  EXPECT_STREQ(tarnu_item_name(tarnu_item_at(0)), "secret.txt");
  const char *loc = tarnu_locator("/secret.txt");
  ASSERT_NE(loc, nullptr) << tarnu_last_error();
  EXPECT_EQ(std::string(loc), url + "secret.txt"); // no credentials in it
  // Credentials go over plain http only when the configuration says so.
  EXPECT_EQ(tarnu_open("webdav", config(url, ",\"user\":\"alice\",\"password_file\":" + pw()).c_str()),
            TARNU_BAD_CONFIG);
  EXPECT_NE(std::string(tarnu_last_error()).find("allow_plain_auth"), std::string::npos);
  // Over https they go without it.
  const std::string https = config(server_->https_url("/private/"),
                                   ",\"ca_file\":" + json_quote(server_->ca_file()) + ",\"user\":\"alice\",\"password_file\":" + pw());
  // The same user and password file that were just refused over http, now without
  // allow_plain_auth.
  ASSERT_EQ(tarnu_open("webdav", https.c_str()), 0) << tarnu_last_error();
  EXPECT_EQ(tarnu_list_all("/"), 0);
  EXPECT_EQ(tarnu_count(), 1);
}

TEST_F(WebdavServer, HttpsIsVerified) {
  const std::string url = server_->https_url("/tree/");
  ASSERT_EQ(tarnu_open("webdav", config(url, ",\"ca_file\":" + json_quote(server_->ca_file())).c_str()), 0)
      << tarnu_last_error();
  ASSERT_EQ(tarnu_list_all("/nested"), 0) << tarnu_last_error();
  // The two folders deeper and "x y"; what they contain is not counted.
  EXPECT_EQ(tarnu_count(), 2);
  const char *loc = tarnu_locator("/a b.txt");
  ASSERT_NE(loc, nullptr);
  EXPECT_EQ(std::string(loc), url + "a%20b.txt");
  char buf[16];
  uint64_t got = 0;
  ASSERT_EQ(tarnu_read("/a b.txt", 0, buf, sizeof buf, &got), 0) << tarnu_last_error();
  // The buffer is larger than the file and gets no end mark, so the string's length comes from
  // got, which must be 2.
  EXPECT_EQ(std::string(buf, got), "12"); // reads go over the verified connection too
  // The system's CAs do not know the test's CA; insecure_tls skips the check.
  EXPECT_EQ(tarnu_open("webdav", config(url).c_str()), TARNU_TRANSPORT);
  EXPECT_NE(std::string(tarnu_last_error()).find("certificate"), std::string::npos) << tarnu_last_error();
  EXPECT_NE(std::string(tarnu_last_error()).find("'ca_file'"), std::string::npos) << tarnu_last_error();
  // A CA file that cannot serve is the configuration's fault, named.
  const std::string not_pem = password_file_->path() + "/pw", missing = password_file_->path() + "/none.pem";
  // A path that does not exist, a folder, and a readable file without a certificate. The last is
  // the password file itself, so a message quoting its contents would give the password away. Only
  // the start of each message is compared.
  struct {
    std::string file, says;
  } const bad[] = {
      {missing, "webdav: open: 'ca_file' '" + missing + "': No such file or directory"},
      {password_file_->path(), "webdav: open: 'ca_file' '" + password_file_->path() + "': not a file"},
      {not_pem, "webdav: open '/': 'ca_file' '" + not_pem + "' holds no certificate that could be read"},
  };
  for (const auto &b : bad) {
    EXPECT_EQ(tarnu_open("webdav", config(url, ",\"ca_file\":" + json_quote(b.file)).c_str()), TARNU_BAD_CONFIG)
        << b.file << ": " << tarnu_last_error();
    EXPECT_EQ(std::string(tarnu_last_error()).rfind(b.says, 0), 0u) << tarnu_last_error();
    // Picks out the password file's case by its text.
    if (b.says.find("' holds") != std::string::npos) {
      EXPECT_EQ(std::string(tarnu_last_error()).find(k_password), std::string::npos) << "the secret in a message";
    }
  }
  ASSERT_EQ(tarnu_open("webdav", config(url, ",\"insecure_tls\":true").c_str()), 0) << tarnu_last_error();
  EXPECT_EQ(tarnu_list_all("/"), 0);
  // The certificate names 127.0.0.1, not localhost.
  std::string by_name = url;
  by_name.replace(by_name.find("127.0.0.1"), 9, "localhost");
  EXPECT_EQ(tarnu_open("webdav", config(by_name, ",\"ca_file\":" + json_quote(server_->ca_file())).c_str()),
            TARNU_TRANSPORT);
  // And says so: a refused connection gives the same code.
  const std::string why = tarnu_last_error();
  EXPECT_NE(why.find("certificate"), std::string::npos) << why;
  EXPECT_NE(why.find("'localhost'"), std::string::npos) << "the mismatched name: " << why;
}

TEST_F(WebdavServer, ConfigurationIsChecked) {
  const std::string url = server_->http_url("/tree/");
  struct {
    std::string config;
    int code;
    // The whole message when given; null where only the code is checked.
    const char *message;
  } const cases[] = {
      {"{}", TARNU_BAD_CONFIG, "webdav: open: configuration key 'url' is required"},
      {config(url, ",\"pasword_file\":\"x\""), TARNU_BAD_CONFIG, "webdav: open: unknown configuration key 'pasword_file'"},
      {config(url, ",\"timeout_ms\":\"10\""), TARNU_BAD_CONFIG, nullptr},
      {config(url, ",\"insecure_tls\":1"), TARNU_BAD_CONFIG, nullptr},
      {config(url, ",\"password_file\":" + pw()), TARNU_BAD_CONFIG, "webdav: open: 'password_file' needs 'user'"},
      {config(url, ",\"user\":\"a\",\"password_file\":\"/nonexistent/pw\",\"allow_plain_auth\":true"),
       TARNU_BAD_CONFIG, nullptr},
      {config("ftp://127.0.0.1/"), TARNU_BAD_CONFIG, "webdav: open: 'url' must be http or https"},
      {config("http://alice:pw@127.0.0.1/"), TARNU_BAD_CONFIG, nullptr},
      {config(url + "?q=1"), TARNU_BAD_CONFIG, nullptr},
      {config("not a url"), TARNU_BAD_CONFIG, nullptr},
      {config(url + "a b.txt"), TARNU_INVALID_ARG, nullptr}, // not a collection
      {config(server_->http_url("/nothing/")), TARNU_NOT_FOUND, nullptr},
      {config("http://127.0.0.1:" + std::to_string(bk_testing::free_port()) + "/"), TARNU_TRANSPORT, nullptr},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(tarnu_open("webdav", c.config.c_str()), c.code) << c.config << ": " << tarnu_last_error();
    if (c.message) {
      EXPECT_STREQ(tarnu_last_error(), c.message);
    }
  }
  // Reads the error left by the last case, the port nobody listens on, so that case must stay
  // last. Its message names '/', unlike the configuration errors above that begin "webdav: open:
  // ".
  EXPECT_EQ(std::string(tarnu_last_error()).rfind("webdav: open '/': ", 0), 0u) << tarnu_last_error();
}

// The command with the password file named in its configuration: no
// password in anything it writes, with the right one or a wrong one.
TEST_F(WebdavServer, TheCommandWritesNoPasswordAnywhere) {
  const std::string backend = "webdav:" + server_->http_url("/private/");
  for (const std::string &file : {pw(), pw("wrong")}) {
    // file is already quoted JSON and goes in as it is.
    const std::string cfg = password_file_->file(
        "command.json", "{\"user\":\"alice\",\"allow_plain_auth\":true,\"password_file\":" + file + "}");
    // An exit status, not a truth value: 0 with the right password, 1 with the wrong one.
    const int ok = file == pw() ? 0 : 1;
    auto run = [&](std::vector<std::string> args) {
      // The options go in front of the subcommand: {"ls", "--json"} becomes --backend, its value,
      // --config-file, its value, ls, --json.
      args.insert(args.begin(), {"--backend", backend, "--config-file", cfg});
      return bk_testing::command_run{args, ok};
    };
    // Both passwords are given in both rounds, whichever file is in use.
    EXPECT_EQ(bk_testing::command_keeps_secrets(
                  TARNU_EXE, {run({"ls"}), run({"ls", "--json"}), run({"stat", "/secret.txt"}), run({"conform"})},
                  {k_password, "not-the-password"}),
              "");
  }
}

TEST_F(WebdavServer, TheCommandListsAndConforms) {
  const std::string backend = "webdav:" + server_->http_url("/tree/");
  // Starts at -1 so that a status never filled in cannot pass for success.
  int status = -1;
  const std::string out = bk_testing::run_capture({TARNU_EXE, "--backend", backend, "ls", "/nested"}, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("deeper"), std::string::npos) << out;
  EXPECT_NE(out.find("x y"), std::string::npos) << out;
  const std::string report = bk_testing::run_capture({TARNU_EXE, "--backend", backend, "conform"}, &status);
  EXPECT_EQ(status, 0) << report;
  // Keys beyond the URL come with --config.
  const std::string https = "webdav:" + server_->https_url("/tree/");
  // Without ca_file the test's CA is unknown and the command must fail; the same command with the
  // key added succeeds below, so the key makes the difference.
  bk_testing::run_capture({TARNU_EXE, "--backend", https, "ls"}, &status);
  EXPECT_EQ(status, 1);
  bk_testing::run_capture(
      {TARNU_EXE, "--backend", https, "--config", "{\"ca_file\":" + json_quote(server_->ca_file()) + "}", "ls"}, &status);
  EXPECT_EQ(status, 0);
}

} // namespace
