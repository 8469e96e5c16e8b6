// SPDX-License-Identifier: MIT
// The ftp backend against real servers: vsftpd (LIST only) and pyftpdlib
// (MLSD and MLST), each plain and over TLS with a CA of the test's own,
// serving a tree the test writes: every conformance assertion held, every
// folder's listing equal to the filesystem's, stat, locators and reads,
// the command's ls; then logins and certificate checks.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "backend_testing.h"
#include "ftp_servers.h"
#include "tarnu.h"
#include "tarnu_backend_ftp.h"

using bk_testing::json_quote;
using ftp_testing::tls_mode;

namespace {

// The JSON configurations below spell this name out as "alice", so the two must change together.
// The FtpServer tests name no user in their configuration: the server has this account, but they
// log in anonymously.
constexpr char k_user[] = "alice";
// Reaches the backend only through a password_file. The login tests search error messages for this
// text, so it must be a string that no message would hold by chance.
constexpr char k_password[] = "s3cret-Pw!";

// The bytes repeat every 253 positions, a period that does not divide the 64 KiB read size, so a
// block read from the wrong place shows. The byte at 65536 is 65536 * 7 % 253 = 63, while the one
// at 0 is 0.
const std::string k_data = [] {
  std::string s(300000, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 7 % 253);
  return s;
}();

// Writes text to path, making the folders above it first. The path must be absolute: the search
// for slashes starts at index 1 to step over the leading one. For "/t/nested/z" it makes "/t",
// then "/t/nested". A folder that exists already makes mkdir fail, which is ignored, so files can
// share parents.
void write(const std::string &path, const std::string &text) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
    mkdir(path.substr(0, slash).c_str(), 0755);
  ftp_testing::write_file(path, text);
}

// What users' folders hold: spaces, "%" and text that looks escaped,
// non-ASCII letters, nested and empty folders, one folder of 3,000 files.
void write_tree(const std::string &t) {
  // Pairs of name and content. The lengths in bytes come back as the expected sizes in the stat
  // test: "ü" is one letter but two bytes in UTF-8, hence size 2 there. A file with no content
  // covers size 0.
  const char *const files[][2] = {
      {"a b.txt", "12"},        {"100%.txt", "1"},          {"a%41.txt", "xy"},
      {" lead space", "ls"},    {"Überraschung.md", "ü"},   {"日本語.txt", "nihongo"},
      {"semi;colon=x", "sc"},   {"nested/deeper/leaf.txt", "leaf"}, {"nested/x y/z", ""},
  };
  for (const auto &f : files) write(t + "/" + f[0], f[1]);
  write(t + "/data.bin", k_data);
  mkdir((t + "/empty").c_str(), 0755);
  mkdir((t + "/big").c_str(), 0755);
  // Sizes run through 0 to 6 bytes, so that neighbours differ and a size given to the wrong entry
  // shows. "f 2999.bin" has 2999 % 7 = 3 bytes.
  for (int i = 0; i < 3000; ++i) {
    char name[32];
    snprintf(name, sizeof name, "/big/f %04d.bin", i);
    write(t + name, std::string(static_cast<size_t>(i % 7), 'x'));
  }
}

// One server set-up that the FtpServer tests run against.
struct server_case {
  const char *name;
  bool vsftpd;
  tls_mode tls;
};
// googletest finds this by the argument's namespace and prints the name for a failing case, where
// it would otherwise dump the struct's bytes.
void PrintTo(const server_case &c, std::ostream *os) { *os << c.name; }

// Gives each test a server of its own with a freshly written tree, and a library with just the ftp
// backend registered by the test. Opening is left to the tests, since several of them open with
// configurations that must fail.
class FtpServer : public ::testing::TestWithParam<server_case> {
 protected:
  // The server is stored in server_ before it is started, because googletest runs TearDown even
  // when an ASSERT here fails, and TearDown deletes it.
  void SetUp() override {
    const server_case &c = GetParam();
    if (c.vsftpd) {
      BK_REQUIRE(!ftp_testing::vsftpd_server::program().empty(), "no vsftpd (scripts/install-deps.sh)");
      auto *v = new ftp_testing::vsftpd_server;
      server_ = v;
      ASSERT_TRUE(v->start(c.tls)) << v->error();
    } else {
      BK_REQUIRE(!ftp_testing::pyftpd_server::python().empty(), "no python3-pyftpdlib (scripts/install-deps.sh)");
      auto *p = new ftp_testing::pyftpd_server;
      server_ = p;
      // pyftpd_server takes a plain yes or no for TLS, where yes is explicit TLS; implicit TLS is
      // tested with vsftpd alone.
      ASSERT_TRUE(p->start(c.tls != tls_mode::none, k_user, k_password)) << p->error();
    }
    // start() creates the root folder, so the tree can be written only after it. The server reads
    // the folder as requests come and needs no restart.
    write_tree(server_->root());
    tarnu_reset();
    ASSERT_EQ(tarnu_register(tarnu_backend_ftp()), 0) << tarnu_last_error();
  }
  // The library is reset while the server still runs; only then is the server deleted. A null
  // server_, left when a requirement was not met, is harmless to delete.
  void TearDown() override {
    tarnu_reset();
    delete server_;
  }

  std::string config(const std::string &extra = "") const {
    std::string c = "{\"url\":" + json_quote(server_->url()) + extra;
    if (GetParam().tls == tls_mode::explicit_tls) c += ",\"tls\":\"explicit\"";
    if (GetParam().tls != tls_mode::none) c += ",\"ca_file\":" + json_quote(server_->ca_file());
    return c + "}";
  }

  // Owned by the fixture: set in SetUp, deleted in TearDown.
  ftp_testing::server_base *server_ = nullptr;
};

// Reads the whole tree through the backend and compares it with what the local filesystem holds,
// so that expected values need not be listed by hand.
TEST_P(FtpServer, ConformanceHoldsAndListingsEqualTheServedFolder) {
  const std::string cfg = config();
  EXPECT_EQ(bk_testing::conformance_failures("ftp", cfg.c_str()), "");
  const auto model = bk_testing::local_tree_model(server_->root());
  // write_tree makes six folders, the root included: /, /nested, /nested/deeper, /nested/x y,
  // /empty and /big. The floor keeps the comparison below from passing on a model that came out
  // empty.
  ASSERT_GE(model.size(), 6u);
  ASSERT_EQ(tarnu_open("ftp", cfg.c_str()), 0) << tarnu_last_error();
  // Page size 1 has a page boundary after each entry; 256 splits the 3,000 files of /big over at
  // least 12 pages, the last one not full.
  for (int page : {1, 256}) EXPECT_EQ(bk_testing::compare_with_model(model, page), "") << "page size " << page;
  // An empty folder has to list with success and no items, which sets it apart from a missing one.
  ASSERT_EQ(tarnu_list_all("/empty"), 0) << tarnu_last_error();
  EXPECT_EQ(tarnu_count(), 0);
}

// Follows files from their shown path through stat, locator and read, then tries ranges and the
// failures of each operation.
TEST_P(FtpServer, StatLocatorsAndReadsLeadToTheFiles) {
  ASSERT_EQ(tarnu_open("ftp", config().c_str()), 0) << tarnu_last_error();
  const std::string base = server_->url("/");
  // Shown paths and URLs escape differently. "100%.txt" is shown as it is, because "%.t" is no
  // escape, but its URL has "%25". "a%41.txt" would read as "aA.txt", so its "%" is escaped in the
  // shown path too, and both forms are "a%2541.txt".
  struct {
    const char *shown;
    long long size;
    const char *url_tail;
  } const cases[] = {
      {"/a b.txt", 2, "a%20b.txt"},
      {"/100%.txt", 1, "100%25.txt"},
      {"/a%2541.txt", 2, "a%2541.txt"}, // a valid name that looks escaped
      {"/ lead space", 2, "%20lead%20space"},
      {"/semi;colon=x", 2, "semi%3Bcolon%3Dx"},
      {"/\xc3\x9c" "berraschung.md", 2, "%C3%9Cberraschung.md"},
      {"/nested/x y/z", 0, "nested/x%20y/z"},
      {"/big/f 2999.bin", 2999 % 7, "big/f%202999.bin"},
  };
  for (const auto &c : cases) {
    tarnu_item out = {};
    ASSERT_EQ(tarnu_get(c.shown, &out), 0) << c.shown << ": " << tarnu_last_error();
    EXPECT_STREQ(out.path, c.shown);
    EXPECT_EQ(out.is_folder, 0);
    EXPECT_EQ(out.size, c.size) << c.shown;
    EXPECT_TRUE(out.fields & F_MTIME) << c.shown;
    const char *loc = tarnu_locator(c.shown);
    ASSERT_NE(loc, nullptr) << c.shown << ": " << tarnu_last_error();
    EXPECT_EQ(std::string(loc), base + c.url_tail);
    // Larger than the files in the table, so each read ends at the end of the file and got must
    // equal the size.
    char buf[8] = {};
    uint64_t got = 0;
    ASSERT_EQ(tarnu_read(c.shown, 0, buf, sizeof buf, &got), 0) << c.shown << ": " << tarnu_last_error();
    EXPECT_EQ(got, static_cast<uint64_t>(c.size)) << c.shown;
  }
  tarnu_item folder = {};
  ASSERT_EQ(tarnu_get("/nested", &folder), 0) << tarnu_last_error();
  EXPECT_EQ(folder.is_folder, 1);
  // A folder is reported without a size: callers have to look at the field bits before they use
  // size.
  EXPECT_FALSE(folder.fields & F_SIZE);

  // A file read whole in calls of 64 KiB, then ranges: inside, across the
  // end, at and past the end.
  std::string back;
  static char buf[65536];
  // Each offset is where the last call ended, the pattern for which the backend keeps one RETR
  // going. A short read ends the loop: 300000 bytes are four full blocks of 65536 and one of
  // 37856. A size that was an exact multiple would take one more call, returning 0.
  for (uint64_t off = 0;;) {
    uint64_t got = 0;
    ASSERT_EQ(tarnu_read("/data.bin", off, buf, sizeof buf, &got), 0) << tarnu_last_error();
    back.append(buf, got);
    off += got;
    if (got < sizeof buf) break;
  }
  // Compared as a bool so that a failure prints a byte count and not two strings of 300000 bytes.
  EXPECT_TRUE(back == k_data) << "read " << back.size() << " bytes";
  // With 300000 bytes, the read at 299995 asks for 100 and gets 5. Reads at 300000 and 300009
  // succeed with 0 bytes: reaching the end is not an error.
  struct {
    uint64_t offset, len, want;
  } const ranges[] = {{1000, 10, 10}, {k_data.size() - 5, 100, 5}, {k_data.size(), 10, 0}, {k_data.size() + 9, 10, 0}};
  for (const auto &r : ranges) {
    // Starts at a value no range expects, so a call that leaves got untouched cannot pass for one
    // that read 0 bytes.
    uint64_t got = 99;
    ASSERT_EQ(tarnu_read("/data.bin", r.offset, buf, r.len, &got), 0) << r.offset << ": " << tarnu_last_error();
    ASSERT_EQ(got, r.want) << r.offset;
    EXPECT_EQ(memcmp(buf, k_data.data() + r.offset, got), 0) << r.offset;
  }

  // The wrong kind of item is TARNU_INVALID_ARG (a file listed, a folder read or located), while a
  // path that leads nowhere is TARNU_NOT_FOUND. That includes a path below a file, "/a b.txt/x".
  struct {
    const char *op, *path;
    int code;
  } const failures[] = {
      {"list", "/a b.txt", TARNU_INVALID_ARG}, {"list", "/missing", TARNU_NOT_FOUND},
      {"list", "/missing/deeper", TARNU_NOT_FOUND}, {"stat", "/missing", TARNU_NOT_FOUND},
      {"stat", "/a b.txt/x", TARNU_NOT_FOUND},   {"read", "/nested", TARNU_INVALID_ARG},
      {"read", "/missing", TARNU_NOT_FOUND},     {"locator", "/nested", TARNU_INVALID_ARG},
  };
  for (const auto &f : failures) {
    int rc;
    tarnu_item out = {};
    uint64_t got = 0;
    if (strcmp(f.op, "list") == 0) {
      rc = tarnu_list_all(f.path);
    } else if (strcmp(f.op, "stat") == 0) {
      rc = tarnu_get(f.path, &out);
    } else if (strcmp(f.op, "read") == 0) {
      rc = tarnu_read(f.path, 0, buf, 10, &got);
    } else {
      // tarnu_locator returns a pointer, NULL on failure, so its status has to be fetched
      // separately to compare it with the others.
      rc = tarnu_locator(f.path) ? 0 : tarnu_last_code();
    }
    EXPECT_EQ(rc, f.code) << f.op << " " << f.path << ": " << tarnu_last_error();
    EXPECT_NE(strstr(tarnu_last_error(), "ftp: "), nullptr) << tarnu_last_error();
  }
}

// Runs the command as a process of its own, which registers and opens the backend itself; nothing
// set up in the test's process reaches it.
TEST_P(FtpServer, TheCommandListsTheServer) {
  int status = -1;
  const std::string out =
      bk_testing::run_capture({TARNU_EXE, "--backend", "ftp", "--config", config(), "ls", "/nested"}, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("deeper"), std::string::npos) << out;
  EXPECT_NE(out.find("x y"), std::string::npos) << out;
  // The short form "ftp:URL" has no room for a ca_file, so it is tried without TLS only. The URL's
  // path becomes the root: with "/nested/" in the URL, "/deeper" is the folder /nested/deeper of
  // the server.
  if (GetParam().tls == tls_mode::none) {
    const std::string arg = "ftp:" + server_->url("/nested/");
    const std::string ls = bk_testing::run_capture({TARNU_EXE, "--backend", arg, "ls", "/deeper"}, &status);
    EXPECT_EQ(status, 0) << ls;
    EXPECT_NE(ls.find("leaf.txt"), std::string::npos) << ls;
  }
}

// Each configuration differs from a working one in a single point, so that the result can be put
// down to that point.
TEST_P(FtpServer, CertificatesAreVerified) {
  if (GetParam().tls == tls_mode::none) {
    // AUTH TLS asked of a server without TLS.
    const std::string cfg = "{\"url\":" + json_quote(server_->url()) + ",\"tls\":\"explicit\"}";
    EXPECT_EQ(tarnu_open("ftp", cfg.c_str()), TARNU_TRANSPORT);
    EXPECT_NE(strstr(tarnu_last_error(), "ftp: open '/'"), nullptr) << tarnu_last_error();
    return;
  }
  const std::string tls = GetParam().tls == tls_mode::explicit_tls ? ",\"tls\":\"explicit\"" : "";
  const std::string unknown = "{\"url\":" + json_quote(server_->url()) + tls + "}";
  // The server's certificate is signed by a CA made for the test, which the system does not know.
  // The message has to name ca_file, the key that would settle it.
  EXPECT_EQ(tarnu_open("ftp", unknown.c_str()), TARNU_TRANSPORT);
  EXPECT_NE(strstr(tarnu_last_error(), "ca_file"), nullptr) << tarnu_last_error();
  const std::string insecure = "{\"url\":" + json_quote(server_->url()) + tls + ",\"insecure_tls\":true}";
  EXPECT_EQ(tarnu_open("ftp", insecure.c_str()), 0) << tarnu_last_error();
  tarnu_close();
  // The certificate names 127.0.0.1, not localhost.
  std::string other = server_->url();
  other.replace(other.find("127.0.0.1"), 9, "localhost");
  const std::string wrong_host = "{\"url\":" + json_quote(other) + tls + ",\"ca_file\":" + json_quote(server_->ca_file()) + "}";
  EXPECT_EQ(tarnu_open("ftp", wrong_host.c_str()), TARNU_TRANSPORT) << tarnu_last_error();
}

// The names become part of the test names, where googletest accepts only letters, digits and
// underscores.
const server_case k_servers[] = {
    {"vsftpd", true, tls_mode::none},
    {"vsftpd_explicit_tls", true, tls_mode::explicit_tls},
    {"vsftpd_implicit_tls", true, tls_mode::implicit_tls},
    {"pyftpdlib", false, tls_mode::none},
    {"pyftpdlib_explicit_tls", false, tls_mode::explicit_tls},
};

INSTANTIATE_TEST_SUITE_P(Servers, FtpServer, ::testing::ValuesIn(k_servers),
                         [](const ::testing::TestParamInfo<server_case> &i) { return std::string(i.param.name); });

// Logins against pyftpdlib: credentials go only over TLS unless allowed in
// the clear, a wrong password is refused, the password is in no message.
TEST(FtpLogin, CredentialsOnlyOverTlsAndAWrongPasswordIsRefused) {
  BK_REQUIRE(!ftp_testing::pyftpd_server::python().empty(), "no python3-pyftpdlib (scripts/install-deps.sh)");
  // Both servers run at once, so one table can mix plain and TLS cases. Each root gets a single
  // file, which is why a successful open must list exactly one item.
  ftp_testing::pyftpd_server plain, tls;
  ASSERT_TRUE(plain.start(false, k_user, k_password)) << plain.error();
  ASSERT_TRUE(tls.start(true, k_user, k_password)) << tls.error();
  write(plain.root() + "/p.txt", "p");
  write(tls.root() + "/t.txt", "t");
  bk_testing::temp_dir pw;
  // The file ends in a newline that is not part of the password: the right one must log in all the
  // same.
  const std::string right = pw.file("right", std::string(k_password) + "\n");
  const std::string wrong = pw.file("wrong", "not-it\n");
  tarnu_reset();
  ASSERT_EQ(tarnu_register(tarnu_backend_ftp()), 0) << tarnu_last_error();
  const std::string user = ",\"user\":\"alice\",\"password_file\":";
  const std::string tls_keys = ",\"tls\":\"explicit\",\"ca_file\":" + json_quote(tls.ca_file());
  // The first two cases differ only in allow_plain_auth: without it, a password for a plain server
  // is a configuration error, not a failed login. The last four name port 1, where the test starts
  // nothing, so their code has to come from checking the configuration.
  struct {
    std::string config;
    int code;
  } const cases[] = {
      {"{\"url\":" + json_quote(plain.url()) + user + json_quote(right) + "}", TARNU_BAD_CONFIG},
      {"{\"url\":" + json_quote(plain.url()) + user + json_quote(right) + ",\"allow_plain_auth\":true}", 0},
      {"{\"url\":" + json_quote(plain.url()) + user + json_quote(wrong) + ",\"allow_plain_auth\":true}", TARNU_ACCESS},
      {"{\"url\":" + json_quote(tls.url()) + user + json_quote(right) + tls_keys + "}", 0},
      {"{\"url\":" + json_quote(tls.url()) + user + json_quote(wrong) + tls_keys + "}", TARNU_ACCESS},
      {"{\"url\":\"ftp://alice:pw@127.0.0.1:1/\"}", TARNU_BAD_CONFIG},
      {"{\"url\":\"http://127.0.0.1:1/\"}", TARNU_BAD_CONFIG},
      {"{\"url\":\"ftps://127.0.0.1:1/\",\"tls\":\"explicit\"}", TARNU_BAD_CONFIG},
      {"{\"url\":\"ftp://127.0.0.1:1/\",\"tls\":\"sometimes\"}", TARNU_BAD_CONFIG},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(tarnu_open("ftp", c.config.c_str()), c.code) << c.config << ": " << tarnu_last_error();
    // Checked for successful cases as well as for failures.
    EXPECT_EQ(strstr(tarnu_last_error(), k_password), nullptr) << tarnu_last_error();
    if (c.code == 0) {
      EXPECT_EQ(tarnu_list_all("/"), 0) << tarnu_last_error();
      EXPECT_EQ(tarnu_count(), 1);
      const char *loc = tarnu_locator(tarnu_item_path(tarnu_item_at(0)));
      ASSERT_NE(loc, nullptr) << tarnu_last_error();
      // Locators may be shown or passed on, so the login must not be in them.
      EXPECT_EQ(strstr(loc, "alice"), nullptr) << loc;
    }
    tarnu_close();
  }
  tarnu_reset();
}

// The folder limits on MLSD (pyftpdlib; LIST: test_ftp_hostile.cpp), in
// entries and in bytes of names: at the limit the folder lists whole, one
// past it the listing fails naming the key, whether the entry past it is
// the first the server sends or a later one, and the session goes on.
TEST(FtpLimits, MlsdListsAFolderAtItsLimitsAndFailsOnePast) {
  BK_REQUIRE(!ftp_testing::pyftpd_server::python().empty(), "no python3-pyftpdlib (scripts/install-deps.sh)");
  ftp_testing::pyftpd_server server;
  ASSERT_TRUE(server.start(false, k_user, k_password)) << server.error();
  // Three entries, 14 bytes of names, none shorter than 3.
  write(server.root() + "/one.x", "1");
  write(server.root() + "/two.yy", "22");
  mkdir((server.root() + "/sub").c_str(), 0755);
  tarnu_reset();
  ASSERT_EQ(tarnu_register(tarnu_backend_ftp()), 0) << tarnu_last_error();
  // The names have 5, 6 and 3 bytes. With 13 allowed, two of them fit in whichever order they come
  // (at most 5 + 6 = 11) and the third brings the sum to 14. With 2 allowed, even the shortest
  // name is too long, so the first entry fails.
  struct {
    const char *key;
    int limit;
    const char *error; // nullptr: lists whole
  } const cases[] = {
      {"max_folder_entries", 3, nullptr},
      {"max_folder_entries", 2, "ftp: list '/': the folder holds more than 2 entries (max_folder_entries)"},
      {"max_folder_bytes", 14, nullptr},
      {"max_folder_bytes", 13, "ftp: list '/': the folder holds more than 13 bytes of names (max_folder_bytes)"},
      {"max_folder_bytes", 2, "ftp: list '/': the folder holds more than 2 bytes of names (max_folder_bytes)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + std::to_string(c.limit));
    const std::string cfg =
        "{\"url\":" + json_quote(server.url()) + ",\"" + c.key + "\":" + std::to_string(c.limit) + "}";
    ASSERT_EQ(tarnu_open("ftp", cfg.c_str()), 0) << tarnu_last_error();
    if (c.error) {
      EXPECT_EQ(tarnu_list_all("/"), TARNU_TRANSPORT) << tarnu_last_error();
      EXPECT_STREQ(tarnu_last_error(), c.error);
      // A listing that fails leaves no items behind, not even those that came before the limit was
      // passed.
      EXPECT_EQ(tarnu_count(), 0);
    } else {
      ASSERT_EQ(tarnu_list_all("/"), 0) << tarnu_last_error();
      EXPECT_EQ(tarnu_count(), 3);
    }
    // Asked on the same session right after the listing: the connection must still work when that
    // listing was broken off.
    tarnu_item item = {};
    ASSERT_EQ(tarnu_get("/two.yy", &item), 0) << tarnu_last_error();
    EXPECT_EQ(item.size, 2);
    // Shows that the limits were met while reading MLSD and not LIST, which has its own test.
    EXPECT_NE(server.commands().find("MLSD"), std::string::npos) << server.commands();
    tarnu_close();
  }
  tarnu_reset();
}

// Logins against vsftpd with a local user of its own: a wrong password is
// refused; the right one lists and reads, plain (allowed) and over TLS.
TEST(FtpLogin, VsftpdChecksALocalUsersPassword) {
  BK_REQUIRE(!ftp_testing::vsftpd_server::program().empty(), "no vsftpd (scripts/install-deps.sh)");
  BK_REQUIRE(ftp_testing::vsftpd_server::can_add_user(), "a local user of vsftpd's own needs root and unshare");
  bk_testing::temp_dir pw;
  const std::string right = pw.file("right", std::string(k_password) + "\n");
  const std::string wrong = pw.file("wrong", "not-it\n");
  for (const tls_mode tls : {tls_mode::none, tls_mode::explicit_tls}) {
    SCOPED_TRACE(tls == tls_mode::none ? "plain" : "explicit TLS");
    // Made anew in each round, because the TLS mode is written into the server's configuration
    // when it starts.
    ftp_testing::vsftpd_server server;
    ASSERT_TRUE(server.start_with_user(tls, k_user, k_password)) << server.error() << server.log();
    write(server.root() + "/u.txt", "user's");
    tarnu_reset();
    ASSERT_EQ(tarnu_register(tarnu_backend_ftp()), 0) << tarnu_last_error();
    const std::string keys = tls == tls_mode::none
                                 ? std::string(",\"allow_plain_auth\":true")
                                 : ",\"tls\":\"explicit\",\"ca_file\":" + json_quote(server.ca_file());
    // Left open after the last key; each open below adds a password file and the closing brace.
    const std::string base = "{\"url\":" + json_quote(server.url()) + ",\"user\":\"alice\"" + keys + ",\"password_file\":";
    if (tls == tls_mode::none) {
      // Once: PAM holds each refusal back for two seconds.
      EXPECT_EQ(tarnu_open("ftp", (base + json_quote(wrong) + "}").c_str()), TARNU_ACCESS) << tarnu_last_error();
      EXPECT_EQ(strstr(tarnu_last_error(), k_password), nullptr) << tarnu_last_error();
    }
    ASSERT_EQ(tarnu_open("ftp", (base + json_quote(right) + "}").c_str()), 0) << tarnu_last_error();
    ASSERT_EQ(tarnu_list_all("/"), 0) << tarnu_last_error();
    ASSERT_EQ(tarnu_count(), 1);
    EXPECT_STREQ(tarnu_item_name(tarnu_item_at(0)), "u.txt");
    char buf[16];
    uint64_t got = 0;
    ASSERT_EQ(tarnu_read("/u.txt", 0, buf, sizeof buf, &got), 0) << tarnu_last_error();
    // The buffer is not terminated, so the string is built from the count. The file's 6 bytes are
    // fewer than the 16 asked for.
    EXPECT_EQ(std::string(buf, got), "user's");
    tarnu_reset();
  }
}

// Whether commands (one per line) holds command, alone or with arguments.
bool sent(const std::string &commands, const std::string &command) {
  const std::string lines = "\n" + commands;
  return lines.find("\n" + command + "\n") != std::string::npos || lines.find("\n" + command + " ") != std::string::npos;
}

// Each server is asked in the form its FEAT answer offers, as its own log
// of the commands it received shows: pyftpdlib (MLST offered) has a folder
// read with MLSD and an item asked with MLST, whose times are to the
// second; vsftpd (no MLST) has both read from LIST, whose times are to the
// minute for a recent file and to the day for an older one. Both offer
// UTF8 and are asked to switch to it before anything is listed.
TEST(FtpProtocol, EachServerIsAskedInTheFormItOffersAndTheTimesAreKept) {
  struct {
    const char *name;
    bool vsftpd;
    const char *list_verb, *stat_verb;
    std::vector<const char *> never;
  } const cases[] = {
      {"pyftpdlib", false, "MLSD", "MLST", {"LIST", "NLST"}},
      {"vsftpd", true, "LIST", "LIST", {"MLSD", "MLST"}},
  };
  const time_t now = time(nullptr);
  const time_t old_file = 1614834367;  // 2021-03-04 05:06:07 UTC
  const time_t old_folder = 1668258855; // 2022-11-12 13:14:15 UTC
  // Ten days ago, cut to the minute, plus 37 seconds. It is recent enough for LIST to give hour
  // and minute, and the 37 seconds tell the two forms apart: MLST must keep them, LIST must lose
  // them.
  const time_t recent = (now - 10 * 86400) / 60 * 60 + 37;
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ftp_testing::server_base> server;
    if (c.vsftpd) {
      BK_REQUIRE(!ftp_testing::vsftpd_server::program().empty(), "no vsftpd (scripts/install-deps.sh)");
      auto *v = new ftp_testing::vsftpd_server;
      server.reset(v);
      ASSERT_TRUE(v->start(tls_mode::none)) << v->error();
    } else {
      BK_REQUIRE(!ftp_testing::pyftpd_server::python().empty(), "no python3-pyftpdlib (scripts/install-deps.sh)");
      auto *p = new ftp_testing::pyftpd_server;
      server.reset(p);
      ASSERT_TRUE(p->start(false, k_user, k_password)) << p->error();
    }
    const std::string root = server->root();
    write(root + "/old.txt", "old");
    write(root + "/recent.txt", "recent");
    write(root + "/sub/inside.txt", "in");
    // Kept in order of name, because the listing below is compared with this table index by index.
    struct {
      const char *path;
      time_t mtime;
      time_t list_unit; // what LIST keeps of the time, in seconds
    } const items[] = {{"/old.txt", old_file, 86400}, {"/recent.txt", recent, 60}, {"/sub", old_folder, 86400}};
    // Times are set after all files are written: creating sub/inside.txt changes the time of /sub
    // itself.
    for (const auto &it : items) {
      const timespec times[2] = {{it.mtime, 0}, {it.mtime, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, (root + it.path).c_str(), times, 0), 0) << it.path;
    }
    // Cuts the time down to what the server's form can carry. For /old.txt, 1614834367 / 86400 *
    // 86400 = 1614816000, midnight of that day, so LIST gives 1614816000000 ms and MLST
    // 1614834367000.
    auto want_ms = [&](time_t mtime, time_t list_unit) {
      return static_cast<int64_t>(c.vsftpd ? mtime / list_unit * list_unit : mtime) * 1000;
    };
    tarnu_reset();
    ASSERT_EQ(tarnu_register(tarnu_backend_ftp()), 0) << tarnu_last_error();
    ASSERT_EQ(tarnu_open("ftp", ("{\"url\":" + json_quote(server->url()) + "}").c_str()), 0) << tarnu_last_error();

    // The log only grows, so its length at this moment divides the commands of the open from those
    // of the stats that follow.
    size_t seen = server->commands().size();
    for (const auto &it : items) {
      tarnu_item out = {};
      ASSERT_EQ(tarnu_get(it.path, &out), 0) << it.path << ": " << tarnu_last_error();
      EXPECT_TRUE(out.fields & F_MTIME) << it.path;
      EXPECT_EQ(out.mtime_ms, want_ms(it.mtime, it.list_unit)) << it.path;
    }
    const std::string opened = server->commands().substr(0, seen);
    const std::string stats = server->commands().substr(seen);
    if (!c.vsftpd) {
      EXPECT_TRUE(sent(stats, "MLST /old.txt")) << stats;
      EXPECT_TRUE(sent(stats, "MLST /sub")) << stats;
    }
    EXPECT_TRUE(sent(stats, c.stat_verb)) << stats;

    seen = server->commands().size();
    ASSERT_EQ(tarnu_list_all("/"), 0) << tarnu_last_error();
    ASSERT_EQ(tarnu_count(), 3);
    for (int i = 0; i < tarnu_count(); ++i) {
      const tarnu_item *got = tarnu_item_at(i);
      const auto &it = items[i];
      EXPECT_EQ(std::string("/") + tarnu_item_name(got), it.path);
      EXPECT_EQ(tarnu_item_mtime_ms(got), want_ms(it.mtime, it.list_unit)) << it.path;
    }
    const std::string listing = server->commands().substr(seen);
    EXPECT_TRUE(sent(listing, c.list_verb)) << listing;

    // Looks at the whole session: the form a server does not offer must not be tried even once,
    // not at open either.
    const std::string all = server->commands();
    for (const char *verb : c.never) EXPECT_FALSE(sent(all, verb)) << all;
    // UTF8 is asked for once FEAT offered it, before the first request.
    EXPECT_TRUE(sent(opened, "FEAT")) << opened;
    const size_t utf8 = ("\n" + all).find("\nOPTS UTF8 ON\n");
    ASSERT_NE(utf8, std::string::npos) << all;
    // Both positions are taken in the log with a newline in front, so they compare directly. That
    // the verb occurs at all was checked above.
    EXPECT_LT(utf8, ("\n" + all).find("\n" + std::string(c.stat_verb))) << all;
    tarnu_reset();
  }
}

// Servers of one connection per client (vsftpd's max_per_ip=1, pyftpdlib's
// max_cons_per_ip=1): a transfer stopped early (a read elsewhere, a
// listing) costs curl its control connection, and the next one may be
// turned away with 421 while the server still counts the old one; every
// read goes on byte for byte.
TEST(FtpOnePerClient, StoppedTransfersLeaveTheServerUsable) {
  BK_REQUIRE(!ftp_testing::vsftpd_server::program().empty(), "no vsftpd (scripts/install-deps.sh)");
  BK_REQUIRE(!ftp_testing::pyftpd_server::python().empty(), "no python3-pyftpdlib (scripts/install-deps.sh)");
  std::string big(300000, '\0');
  // The term i / 251 shifts the pattern as it goes on; without it the bytes would repeat every
  // 256, and a read displaced by 256 would look right. Byte 0 is 0, byte 256 is (1792 + 1) % 256 =
  // 1.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7 + i / 251) % 256);
  ftp_testing::vsftpd_server v;
  ftp_testing::pyftpd_server p;
  v.max_per_ip = 1;
  p.one_per_ip = true;
  ASSERT_TRUE(v.start(tls_mode::none)) << v.error();
  ASSERT_TRUE(p.start(false, k_user, k_password)) << p.error();
  // The casts give the list one element type, which the two server classes do not share by
  // themselves.
  for (ftp_testing::server_base *s : {static_cast<ftp_testing::server_base *>(&v), static_cast<ftp_testing::server_base *>(&p)}) {
    SCOPED_TRACE(s->url());
    write(s->root() + "/big.bin", big);
    tarnu_reset();
    ASSERT_EQ(tarnu_register(tarnu_backend_ftp()), 0) << tarnu_last_error();
    // The time limit also bounds the waiting after a 421, so it has to leave room for several
    // tries.
    ASSERT_EQ(tarnu_open("ftp", ("{\"url\":" + json_quote(s->url()) + ",\"timeout_ms\":20000}").c_str()), 0)
        << tarnu_last_error();
    // Far smaller than the file: a read fills it and leaves the transfer unfinished, which is what
    // makes the next jump or listing stop one early.
    static char buf[5000];
    // A failed ASSERT leaves only this lambda, so the remaining reads and listings still run.
    auto read_at = [&](uint64_t at) {
      uint64_t got = 0;
      ASSERT_EQ(tarnu_read("/big.bin", at, buf, sizeof buf, &got), 0) << at << ": " << tarnu_last_error();
      ASSERT_EQ(got, sizeof buf) << at;
      ASSERT_EQ(memcmp(buf, big.data() + at, got), 0) << at;
    };
    for (int round = 0; round < 3; ++round) {
      // No offset continues the read before it (that would be 5000, then 205000), so each one
      // needs a new transfer, forwards and then backwards.
      for (const uint64_t at : {uint64_t{0}, uint64_t{200000}, uint64_t{7}}) read_at(at);
      ASSERT_EQ(tarnu_list_all("/"), 0) << tarnu_last_error();
      EXPECT_EQ(tarnu_count(), 1);
    }
    // One more read after the last listing, which must have left the session usable. It ends at
    // 295000, inside the file, so a full buffer is still expected.
    read_at(290000);
    tarnu_reset();
  }
}

} // namespace
