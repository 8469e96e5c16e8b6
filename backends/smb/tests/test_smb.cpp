// SPDX-License-Identifier: MIT
// The smb backend against a real Samba server the suite starts: every
// conformance assertion held, every listing equal to the tree read from the
// server's own folder, the share list, the refusals with their codes, the
// configuration's checks, and the client kept quiet and off the user's own
// configuration.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "backend_testing.h"
#include "samba_server.h"
#include "tarnu.h"
#include "tarnu_backend_smb.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

using bk_testing::json_quote;

namespace {

// Allocations made while it lives are not checked for leaks (sanitized
// builds only).
struct lsan_disabled {
#if defined(__SANITIZE_ADDRESS__)
  lsan_disabled() { __lsan_disable(); }
  ~lsan_disabled() { __lsan_enable(); }
#endif
};

const char *const k_password = "s3cret-Pässword";

// Reads everything at path in calls of step bytes; "<code>" on failure.
std::string read_whole(const char *path, uint64_t step) {
  std::string out, buf(step, '\0');
  for (int calls = 0; calls < 100000; ++calls) {
    uint64_t got = 0;
    const int rc = tarnu_read(path, out.size(), &buf[0], step, &got);
    if (rc) return "<" + std::to_string(rc) + ">";
    out.append(buf, 0, got);
    if (got < step) break;
  }
  return out;
}

class SmbBackend : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new smb_testing::samba_server();
    // The user's share: what a user's folder holds, an empty folder, names
    // with spaces and non-ASCII letters, a hidden file, and 5,000 files in
    // one folder.
    const bk_testing::temp_dir &t = server->tmp();
    t.file("files/a/b/c.txt", "hello");
    t.file("files/a/one two.txt", "12");
    t.folder("files/empty");
    t.file("files/\xc3\x9c" "berraschung.md", "\xc3\xbc");
    t.file("files/\xe6\x97\xa5\xe6\x9c\xac/\xd0\xba\xd0\xbd\xd0\xb8\xd0\xb3\xd0\xb0.txt", "book");
    t.file("files/.hidden", "h");
    t.file("files/100%.txt", "p");
    t.file("files/a%41.txt", "q");
    t.file("files/top.bin", std::string(70000, 'x'));
    for (int i = 0; i < 5000; ++i) t.file("files/many/f" + std::to_string(i) + ".txt", std::to_string(i));
    // For reading: 3 MiB + 7 bytes of noise, and an empty file.
    std::string noise(3 * 1024 * 1024 + 7, '\0');
    uint32_t x = 12345;
    for (char &c : noise) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    t.file("files/data/noise.bin", noise);
    t.file("files/data/empty", "");
    t.file("public/readme.txt", "welcome");
    // A share of the user's that takes encrypted sessions only (a guest
    // has no session key to encrypt with).
    server->add_share("sealed", "  guest ok = no\n  guest only = no\n  smb encrypt = required\n");
    t.file("sealed/s.txt", "s");
    t.folder("public/music");
    password_file = t.file("password", std::string(k_password) + "\n");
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
  void TearDown() override { tarnu_reset(); }

  static std::string user_config(const std::string &rest = "/files", const std::string &extra = "") {
    return "{\"url\":" + json_quote(server->url(rest)) + ",\"user\":" + json_quote(server->user()) +
           ",\"password_file\":" + json_quote(password_file) + extra + "}";
  }
  static std::string guest_config(const std::string &rest = "/public", const std::string &extra = "") {
    return "{\"url\":" + json_quote(server->url(rest)) + ",\"guest\":true" + extra + "}";
  }

  static smb_testing::samba_server *server;
  static std::string start_error;
  static std::string password_file;
};

smb_testing::samba_server *SmbBackend::server = nullptr;
std::string SmbBackend::start_error;
std::string SmbBackend::password_file;

TEST_F(SmbBackend, ConformanceHoldsAndListingsEqualTheModel) {
  EXPECT_EQ(bk_testing::conformance_failures("smb", user_config().c_str()), "");
  const auto model = bk_testing::local_tree_model(server->files_root());
  ASSERT_FALSE(model.empty());
  ASSERT_EQ(tarnu_open("smb", user_config().c_str()), 0) << tarnu_last_error();
  for (int page : {1, 3, 256}) EXPECT_EQ(bk_testing::compare_with_model(model, page), "") << "page size " << page;

  // The guest share, as a guest.
  EXPECT_EQ(bk_testing::conformance_failures("smb", guest_config().c_str()), "");
  const auto pub = bk_testing::local_tree_model(server->public_root());
  ASSERT_EQ(tarnu_open("smb", guest_config().c_str()), 0) << tarnu_last_error();
  EXPECT_EQ(bk_testing::compare_with_model(pub, 256), "");
}

TEST_F(SmbBackend, ItemsLocatorsAndStat) {
  ASSERT_EQ(tarnu_open("smb", user_config().c_str()), 0) << tarnu_last_error();
  ASSERT_EQ(tarnu_list_all("/"), 0) << tarnu_last_error();
  bool hidden = false;
  for (int i = 0; i < tarnu_count(); ++i) {
    const tarnu_item *it = tarnu_item_at(i);
    if (strcmp(tarnu_item_name(it), ".hidden") == 0) hidden = true;
    EXPECT_TRUE(tarnu_item_has(it, F_MTIME)) << tarnu_item_name(it);
    EXPECT_GT(tarnu_item_mtime_ms(it), 1500000000000LL) << tarnu_item_name(it);
  }
  EXPECT_TRUE(hidden) << "hidden files are shown";

  struct stat st;
  ASSERT_EQ(stat((server->files_root() + "/top.bin").c_str(), &st), 0);
  tarnu_item out = {};
  ASSERT_EQ(tarnu_get("/top.bin", &out), 0) << tarnu_last_error();
  EXPECT_STREQ(out.path, "/top.bin");
  EXPECT_STREQ(out.name, "top.bin");
  EXPECT_EQ(out.is_folder, 0);
  EXPECT_EQ(out.size, 70000);
  EXPECT_EQ(out.mtime_ms / 1000, static_cast<int64_t>(st.st_mtim.tv_sec));
  ASSERT_EQ(tarnu_get("/a/", &out), 0) << tarnu_last_error();
  EXPECT_EQ(out.is_folder, 1);
  EXPECT_FALSE(out.fields & F_SIZE);
  // A request path that reads back to another shown name is shown as such.
  ASSERT_EQ(tarnu_get("/a%2541.txt", &out), 0) << tarnu_last_error();
  EXPECT_STREQ(out.path, "/a%2541.txt");
  EXPECT_EQ(out.size, 1);

  const std::string base = "smb://127.0.0.1:" + std::to_string(server->port()) + "/files";
  struct {
    const char *path;
    std::string locator;
  } const files[] = {
      {"/a/one two.txt", base + "/a/one%20two.txt"},
      {"/\xc3\x9c" "berraschung.md", base + "/%C3%9Cberraschung.md"},
      {"/100%.txt", base + "/100%25.txt"},
      {"/many/f42.txt", base + "/many/f42.txt"},
  };
  for (const auto &f : files) {
    const char *loc = tarnu_locator(f.path);
    ASSERT_NE(loc, nullptr) << f.path << ": " << tarnu_last_error();
    EXPECT_EQ(loc, f.locator);
  }
  for (const char *folder : {"/", "/a", "/empty"}) {
    EXPECT_EQ(tarnu_locator(folder), nullptr) << folder;
    EXPECT_EQ(tarnu_last_code(), TARNU_INVALID_ARG) << folder;
  }
  // A URL with a path below the share is the root.
  ASSERT_EQ(tarnu_open("smb", user_config("/files/a%2Fb/../", "").c_str()), TARNU_BAD_CONFIG);
  ASSERT_EQ(tarnu_open("smb", user_config("/files//a/", "").c_str()), 0) << tarnu_last_error();
  ASSERT_EQ(tarnu_list_all("/"), 0) << tarnu_last_error();
  EXPECT_EQ(tarnu_count(), 2); // b, one two.txt
  EXPECT_STREQ(tarnu_locator("/b/c.txt"), (base + "/a/b/c.txt").c_str());
}

TEST_F(SmbBackend, TheShareListShowsDiskSharesOnly) {
  for (const std::string &config : {user_config("/"), guest_config("")}) {
    ASSERT_EQ(tarnu_open("smb", config.c_str()), 0) << config << ": " << tarnu_last_error();
    ASSERT_EQ(tarnu_list_all("/"), 0) << tarnu_last_error();
    std::string names;
    for (int i = 0; i < tarnu_count(); ++i) {
      const tarnu_item *it = tarnu_item_at(i);
      names += std::string(tarnu_item_name(it)) + (tarnu_item_is_folder(it) ? "/ " : " ");
    }
    EXPECT_EQ(names, "files/ public/ sealed/ ") << config; // no IPC$, no printer
    // A share's stat tells what its entry in the list tells.
    const uint32_t listed = tarnu_item_at(1)->fields;
    tarnu_item share = {};
    ASSERT_EQ(tarnu_get("/public", &share), 0) << tarnu_last_error();
    EXPECT_EQ(share.fields, listed);
    tarnu_item out = {};
    ASSERT_EQ(tarnu_get("/", &out), 0) << tarnu_last_error();
    EXPECT_EQ(out.is_folder, 1);
    EXPECT_EQ(tarnu_locator("/public"), nullptr);
    EXPECT_EQ(tarnu_last_code(), TARNU_INVALID_ARG);
    ASSERT_EQ(tarnu_list_all("/public"), 0) << tarnu_last_error();
    EXPECT_EQ(tarnu_count(), 2);
    EXPECT_EQ(read_whole("/public/readme.txt", 100), "welcome");
    for (const char *folder : {"/", "/public", "/public/music"}) {
      char c;
      uint64_t got = 0;
      EXPECT_EQ(tarnu_read(folder, 0, &c, 1, &got), TARNU_INVALID_ARG) << folder;
    }
    EXPECT_STREQ(tarnu_locator("/public/readme.txt"),
                 ("smb://127.0.0.1:" + std::to_string(server->port()) + "/public/readme.txt").c_str());
  }
  // The whole server conforms too.
  EXPECT_EQ(bk_testing::conformance_failures("smb", user_config("/").c_str()), "");
}

TEST_F(SmbBackend, RefusalsCarryTheirCodes) {
  const std::string wrong = server->tmp().file("wrong", "not-the-password\n");
  const std::string wrong_config = "{\"url\":" + json_quote(server->url("/files")) + ",\"user\":" +
                                   json_quote(server->user()) + ",\"password_file\":" + json_quote(wrong) + "}";
  struct {
    std::string config;
    int code;
  } const opens[] = {
      {wrong_config, TARNU_ACCESS},                      // logon failure
      // A failed logon never goes on as a guest, not even at a share that
      // takes guests, nor as an anonymous user at the server's list.
      {"{\"url\":" + json_quote(server->url("/public")) + ",\"user\":" + json_quote(server->user()) +
           ",\"password_file\":" + json_quote(wrong) + "}",
       TARNU_ACCESS},
      {"{\"url\":" + json_quote(server->url("/")) + ",\"user\":" + json_quote(server->user()) +
           ",\"password_file\":" + json_quote(wrong) + "}",
       TARNU_ACCESS},
      {user_config("/nosuchshare"), TARNU_NOT_FOUND},    // no such share
      {user_config("/files/nothing"), TARNU_NOT_FOUND},  // no such folder
      {user_config("/files/top.bin"), TARNU_INVALID_ARG}, // a file
      {guest_config("/files"), TARNU_ACCESS},            // not for guests
      {"{\"url\":\"smb://127.0.0.1:" + std::to_string(bk_testing::free_port()) + "/files\",\"guest\":true}",
       TARNU_TRANSPORT},                                 // nobody listens
  };
  for (const auto &o : opens) {
    EXPECT_EQ(tarnu_open("smb", o.config.c_str()), o.code) << o.config << ": " << tarnu_last_error();
    EXPECT_EQ(std::string(tarnu_last_error()).find("s3cret"), std::string::npos) << tarnu_last_error();
    EXPECT_EQ(std::string(tarnu_last_error()).find("not-the-password"), std::string::npos);
  }

  ASSERT_EQ(tarnu_open("smb", user_config().c_str()), 0) << tarnu_last_error();
  EXPECT_EQ(tarnu_list("/top.bin"), TARNU_INVALID_ARG) << tarnu_last_error();
  EXPECT_EQ(tarnu_list("/a/b/c.txt"), TARNU_INVALID_ARG) << tarnu_last_error();
  for (const char *path : {"/missing", "/a/missing", "/top.bin/x", "/%2E%2E"}) {
    EXPECT_EQ(tarnu_list(path), TARNU_NOT_FOUND) << path << ": " << tarnu_last_error();
    EXPECT_EQ(tarnu_get(path, nullptr), TARNU_NOT_FOUND) << path << ": " << tarnu_last_error();
    EXPECT_EQ(tarnu_locator(path), nullptr);
    EXPECT_EQ(tarnu_last_code(), TARNU_NOT_FOUND) << path;
  }
  EXPECT_EQ(tarnu_get("/top.bin/", nullptr), TARNU_NOT_FOUND);
  EXPECT_EQ(tarnu_list("/a/.."), TARNU_INVALID_ARG);
  EXPECT_EQ(tarnu_get("/missing", nullptr), TARNU_NOT_FOUND);
  EXPECT_STREQ(tarnu_last_error(), "smb: stat '/missing': no such file, folder or share");

  // A folder past the configured limit.
  ASSERT_EQ(tarnu_open("smb", user_config("/files", ",\"max_folder_entries\":100").c_str()), 0) << tarnu_last_error();
  EXPECT_EQ(tarnu_list("/many"), TARNU_TRANSPORT);
  EXPECT_STREQ(tarnu_last_error(), "smb: list '/many': the folder holds more than 100 entries (max_folder_entries)");
  EXPECT_EQ(tarnu_list_all("/a"), 0) << tarnu_last_error();

  // The server's list: a share the user may not enter.
  ASSERT_EQ(tarnu_open("smb", guest_config("/").c_str()), 0) << tarnu_last_error();
  EXPECT_EQ(tarnu_list("/files"), TARNU_ACCESS) << tarnu_last_error();
  EXPECT_EQ(tarnu_list("/nosuchshare"), TARNU_NOT_FOUND) << tarnu_last_error();
}

// The folder limit at the limit and one past it, reached in the first
// entry and in a later one, over a share's folder (each entry with its
// attributes) and over the server's list of shares (where the IPC and
// printer shares left out count for nothing).
TEST_F(SmbBackend, FolderLimitsHoldAtTheLimitAndFailOnePast) {
  struct {
    std::string url;
    const char *path, *key;
    int limit;
    const char *fails; // the message, or nullptr when it lists
  } const cases[] = {
      // "/a" holds b and "one two.txt": 2 entries, 12 bytes of names.
      {"/files", "/a", "max_folder_entries", 2, nullptr},
      {"/files", "/a", "max_folder_entries", 1, "the folder holds more than 1 entries (max_folder_entries)"},
      {"/files", "/a", "max_folder_bytes", 12, nullptr},
      {"/files", "/a", "max_folder_bytes", 11, "the folder holds more than 11 bytes of names (max_folder_bytes)"},
      // "/a/b" holds c.txt: past the limit in its first entry.
      {"/files", "/a/b", "max_folder_entries", 1, nullptr},
      {"/files", "/a/b", "max_folder_bytes", 5, nullptr},
      {"/files", "/a/b", "max_folder_bytes", 4, "the folder holds more than 4 bytes of names (max_folder_bytes)"},
      // The server: files, public and sealed, 3 entries, 17 bytes.
      {"/", "/", "max_folder_entries", 3, nullptr},
      {"/", "/", "max_folder_entries", 2, "the folder holds more than 2 entries (max_folder_entries)"},
      {"/", "/", "max_folder_bytes", 17, nullptr},
      {"/", "/", "max_folder_bytes", 16, "the folder holds more than 16 bytes of names (max_folder_bytes)"},
      {"/", "/", "max_folder_bytes", 4, "the folder holds more than 4 bytes of names (max_folder_bytes)"},
  };
  for (const auto &c : cases) {
    const std::string what = c.url + " " + c.path + " " + c.key + " " + std::to_string(c.limit);
    const std::string extra = ",\"" + std::string(c.key) + "\":" + std::to_string(c.limit);
    ASSERT_EQ(tarnu_open("smb", user_config(c.url, extra).c_str()), 0) << what << ": " << tarnu_last_error();
    const int rc = tarnu_list_all(c.path);
    if (!c.fails) {
      EXPECT_EQ(rc, 0) << what << ": " << tarnu_last_error();
      continue;
    }
    EXPECT_EQ(rc, TARNU_TRANSPORT) << what;
    EXPECT_EQ(tarnu_last_error(), "smb: list '" + std::string(c.path) + "': " + c.fails) << what;
  }
}

TEST_F(SmbBackend, ConfigurationIsChecked) {
  const std::string url = json_quote(server->url("/public"));
  struct {
    std::string config;
    const char *message;
  } const cases[] = {
      {"{}", "smb: open: configuration key 'url' is required"},
      {"{\"url\":" + url + ",\"guest\":true,\"pasword_file\":\"x\"}", "smb: open: unknown configuration key 'pasword_file'"},
      {"{\"url\":\"http://h/s\",\"guest\":true}", "smb: open: url must start with smb://"},
      {"{\"url\":\"smb://me:pw@h/s\",\"guest\":true}",
       "smb: open: url must not hold a user, password or domain (use user, password_file, workgroup)"},
      {"{\"url\":\"smb://h:0/s\",\"guest\":true}", "smb: open: url has a bad port"},
      {"{\"url\":\"smb://h:99999/s\",\"guest\":true}", "smb: open: url has a bad port"},
      {"{\"url\":\"smb:///s\",\"guest\":true}", "smb: open: url names no host"},
      {"{\"url\":\"smb://[::1/s\",\"guest\":true}", "smb: open: url has an unclosed '[' in its host"},
      {"{\"url\":\"smb://[::1]x/s\",\"guest\":true}", "smb: open: url has a bad port"},
      {"{\"url\":\"smb://[]/s\",\"guest\":true}", "smb: open: url names no host"},
      {"{\"url\":\"smb://h/s?x=1\",\"guest\":true}", "smb: open: url must not hold a query or fragment"},
      {"{\"url\":\"smb://h/s/../t\",\"guest\":true}", "smb: open: url has a path segment that names no folder"},
      {"{\"url\":" + url + "}", "smb: open: configuration key 'user' is required unless 'guest' is true"},
      {"{\"url\":" + url + ",\"guest\":true,\"user\":\"u\"}", "smb: open: a guest takes no user and no password_file"},
      {"{\"url\":" + url + ",\"guest\":true,\"timeout_ms\":10}", nullptr},
      {"{\"url\":" + url + ",\"guest\":\"yes\"}", nullptr},
      {"{\"url\":" + url + ",\"guest\":true,\"allow_smb1\":1}", nullptr},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(tarnu_open("smb", c.config.c_str()), TARNU_BAD_CONFIG) << c.config << ": " << tarnu_last_error();
    if (c.message) {
      EXPECT_STREQ(tarnu_last_error(), c.message) << c.config;
    }
    EXPECT_EQ(std::string(tarnu_last_error()).find("pw@"), std::string::npos);
  }
  // A missing password file is named, never read out.
  const std::string missing = "{\"url\":" + url + ",\"user\":\"u\",\"password_file\":\"/nonexistent/pw\"}";
  EXPECT_NE(tarnu_open("smb", missing.c_str()), 0);
  EXPECT_NE(std::string(tarnu_last_error()).find("/nonexistent/pw"), std::string::npos) << tarnu_last_error();
}

TEST_F(SmbBackend, ReadsEqualTheFilesOnDisk) {
  ASSERT_EQ(tarnu_open("smb", user_config().c_str()), 0) << tarnu_last_error();
  struct {
    const char *path, *disk;
  } const files[] = {
      {"/data/noise.bin", "data/noise.bin"}, {"/data/empty", "data/empty"},
      {"/100%.txt", "100%.txt"},             {"/a%2541.txt", "a%41.txt"},
      {"/a/one two.txt", "a/one two.txt"},   {"/\xc3\x9c" "berraschung.md", "\xc3\x9c" "berraschung.md"},
  };
  for (const auto &f : files) {
    const std::string disk = bk_testing::read_text(server->files_root() + "/" + f.disk);
    // In calls that divide no size, and in one call larger than the file.
    for (uint64_t step : {65539ull, 4ull << 20}) EXPECT_TRUE(read_whole(f.path, step) == disk) << f.path << " " << step;
  }

  // Ranges anywhere in the file, across its end and past it, with the
  // handle moving back and forth and between two files; nothing is written
  // past the count asked for.
  const std::string noise = bk_testing::read_text(server->files_root() + "/data/noise.bin");
  uint32_t x = 99;
  std::string buf;
  for (int i = 0; i < 60; ++i) {
    x = x * 1103515245u + 12345u;
    const uint64_t offset = i % 10 == 9 ? noise.size() + i : (x >> 8) % noise.size();
    const uint64_t len = i % 3 == 0 ? 1 : (x >> 4) % 300000;
    buf.assign(len + 16, '#');
    uint64_t got = 99;
    ASSERT_EQ(tarnu_read("/data/noise.bin", offset, &buf[0], len, &got), 0) << tarnu_last_error();
    const uint64_t want = offset >= noise.size() ? 0 : std::min<uint64_t>(len, noise.size() - offset);
    ASSERT_EQ(got, want) << "offset " << offset << " len " << len;
    EXPECT_TRUE(buf.compare(0, got, noise, offset < noise.size() ? offset : 0, got) == 0) << "offset " << offset;
    EXPECT_EQ(buf.substr(len), std::string(16, '#')) << "written past len at offset " << offset;
    if (i % 7 == 0) {
      char c = 0;
      ASSERT_EQ(tarnu_read("/a/b/c.txt", 1, &c, 1, &got), 0) << tarnu_last_error();
      EXPECT_EQ(c, 'e');
    }
  }

  struct {
    const char *path;
    int code;
  } const refusals[] = {
      {"/", TARNU_INVALID_ARG},      {"/a", TARNU_INVALID_ARG},     {"/a/", TARNU_INVALID_ARG},
      {"/missing", TARNU_NOT_FOUND}, {"/top.bin/", TARNU_NOT_FOUND}, {"/x:y", TARNU_NOT_FOUND},
      {"/a/..", TARNU_INVALID_ARG},
  };
  for (const auto &r : refusals) {
    char c;
    uint64_t got = 0;
    EXPECT_EQ(tarnu_read(r.path, 0, &c, 1, &got), r.code) << r.path << ": " << tarnu_last_error();
  }
  // The kept handle does not outlive a refusal of its own path.
  EXPECT_EQ(read_whole("/top.bin", 70000), std::string(70000, 'x'));
  char c;
  uint64_t got = 0;
  EXPECT_EQ(tarnu_read("/top.bin/", 0, &c, 1, &got), TARNU_NOT_FOUND);
}

// One call that asks for more than the most one call of the client takes
// (16 MiB) is read in pieces, each into its own place: at that size, one
// byte past it and across the end of the file, byte for byte, with nothing
// written past the count asked for.
TEST_F(SmbBackend, ReadsLargerThanOnePieceAreByteExact) {
  constexpr uint64_t k_piece = 16u << 20;
  std::string big(k_piece + 3, '\0');
  uint32_t x = 777;
  for (char &c : big) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  server->tmp().file("files/data/big.bin", big);
  ASSERT_EQ(tarnu_open("smb", user_config().c_str()), 0) << tarnu_last_error();
  struct {
    uint64_t offset, len, want;
  } const cases[] = {
      {0, k_piece + 3, k_piece + 3}, // two pieces, the second 3 bytes
      {3, k_piece, k_piece},         // one piece, exactly
      {1, k_piece + 1, k_piece + 1}, // one byte past a piece
      {2, k_piece + 9, k_piece + 1}, // across the end
      {0, 2 * k_piece, k_piece + 3},
  };
  std::string buf;
  for (const auto &c : cases) {
    buf.assign(c.len + 16, '#');
    uint64_t got = 0;
    ASSERT_EQ(tarnu_read("/data/big.bin", c.offset, &buf[0], c.len, &got), 0) << tarnu_last_error();
    ASSERT_EQ(got, c.want) << "offset " << c.offset << " len " << c.len;
    EXPECT_TRUE(buf.compare(0, got, big, c.offset, got) == 0) << "offset " << c.offset << " len " << c.len;
    EXPECT_EQ(buf.substr(c.len), std::string(16, '#')) << "written past len at offset " << c.offset;
    EXPECT_EQ(buf.substr(got, 16), std::string(16, '#')) << "written past the end of the file at " << c.offset;
  }
}

// What the user's own client configuration says does not apply (a name
// resolution by broadcast only would not find "localhost"), and the
// client writes nothing to the host's stdout or stderr, not even while it
// fails a logon at its most talkative log level.
TEST_F(SmbBackend, TheClientIgnoresTheUsersFilesAndStaysQuiet) {
  bk_testing::temp_dir home;
  // Also a weaker answer to the logon (NTLM without v2, which the server
  // refuses) and no encryption (the share "sealed" requires it; the client
  // 4.17 encrypts for such a share whatever this says, so that case shows
  // the share reachable rather than the line overridden).
  home.file(".smb/smb.conf",
            "[global]\n  name resolve order = bcast\n  log level = 10\n  unix charset = ISO-8859-1\n"
            "  client ntlmv2 auth = no\n  client smb encrypt = off\n");
  const char *old_home = getenv("HOME");
  const std::string saved = old_home ? old_home : "";
  setenv("HOME", home.path().c_str(), 1);
  const std::string captured = home.path() + "/captured";
  fflush(stdout);
  fflush(stderr);
  const int out = dup(1), err = dup(2);
  const int fd = open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(fd, 1);
  dup2(fd, 2);
  const std::string local = "{\"url\":\"smb://localhost:" + std::to_string(server->port()) +
                            "/files\",\"user\":" + json_quote(server->user()) +
                            ",\"password_file\":" + json_quote(password_file) + "}";
  const int rc_local = tarnu_open("smb", local.c_str());
  const int rc_list = rc_local == 0 ? tarnu_list_all("/") : -1;
  const int count = tarnu_count();
  bool utf8_name = false;
  for (int i = 0; i < count; ++i)
    if (strcmp(tarnu_item_name(tarnu_item_at(i)), "\xc3\x9c" "berraschung.md") == 0) utf8_name = true;
  const std::string wrong = home.file("wrong", "nope\n");
  const std::string bad = "{\"url\":" + json_quote(server->url("/files")) + ",\"user\":" +
                          json_quote(server->user()) + ",\"password_file\":" + json_quote(wrong) + "}";
  const int rc_bad = tarnu_open("smb", bad.c_str());
  const int rc_missing = tarnu_open("smb", user_config("/nosuchshare").c_str());
  const int rc_sealed = tarnu_open("smb", user_config("/sealed").c_str());
  const int rc_sealed_list = rc_sealed == 0 ? tarnu_list_all("/") : -1;
  const int sealed_count = tarnu_count();
  tarnu_close();
  fflush(stdout);
  fflush(stderr);
  dup2(out, 1);
  dup2(err, 2);
  close(out);
  close(err);
  close(fd);
  if (old_home) setenv("HOME", saved.c_str(), 1);
  else unsetenv("HOME");
  EXPECT_EQ(rc_local, 0);
  EXPECT_EQ(rc_list, 0);
  EXPECT_TRUE(utf8_name) << "names arrive as UTF-8";
  EXPECT_EQ(rc_bad, TARNU_ACCESS);
  EXPECT_EQ(rc_missing, TARNU_NOT_FOUND);
  EXPECT_EQ(rc_sealed, 0) << "a share that requires encryption";
  EXPECT_EQ(rc_sealed_list, 0);
  EXPECT_EQ(sealed_count, 1);
  EXPECT_EQ(bk_testing::read_text(captured), "");
}

// The command, as a user runs it: --backend smb://HOST:PORT/SHARE names
// the backend and its url, the rest comes from a configuration file.
TEST_F(SmbBackend, TheCommandConformsAndLists) {
  const std::string cfg = server->tmp().file(
      "cmd.json", "{\"user\":" + json_quote(server->user()) + ",\"password_file\":" + json_quote(password_file) + "}");
  int status = -1;
  const std::string out = bk_testing::run_capture(
      {TARNU_EXE, "--backend", server->url("/files"), "--config-file", cfg, "conform"}, &status);
  EXPECT_EQ(status, 0) << out;
  const std::string ls =
      bk_testing::run_capture({TARNU_EXE, "--backend", server->url("/files"), "--config-file", cfg, "ls", "/a"}, &status);
  EXPECT_EQ(status, 0) << ls;
  EXPECT_NE(ls.find("one two.txt"), std::string::npos) << ls;
  EXPECT_EQ(ls.find(k_password), std::string::npos);
  // cat writes the file's bytes.
  const std::string noise = bk_testing::read_text(server->files_root() + "/data/noise.bin");
  const std::string cat = bk_testing::run_capture(
      {TARNU_EXE, "--backend", server->url("/files"), "--config-file", cfg, "cat", "/data/noise.bin"}, &status);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(cat == noise) << cat.size() << " bytes, not " << noise.size();
}

// The command with the password file named in its configuration: no
// password in anything it writes, with the right one or a wrong one.
TEST_F(SmbBackend, TheCommandWritesNoPasswordAnywhere) {
  const std::string wrong = server->tmp().file("wrong", "not-the-password\n");
  for (const std::string &file : {password_file, wrong}) {
    const std::string cfg = server->tmp().file(
        "cmd.json", "{\"user\":" + json_quote(server->user()) + ",\"password_file\":" + json_quote(file) + "}");
    const int ok = file == password_file ? 0 : 1;
    auto run = [&](std::vector<std::string> args) {
      args.insert(args.begin(), {"--backend", server->url("/files"), "--config-file", cfg});
      return bk_testing::command_run{args, ok};
    };
    EXPECT_EQ(bk_testing::command_keeps_secrets(
                  TARNU_EXE, {run({"ls", "/a"}), run({"ls", "--json", "/a"}), run({"stat", "/a"}), run({"conform"})},
                  {k_password, "not-the-password"}),
              "");
  }
}

// A server that speaks only SMB1: refused unless allow_smb1 is true.
TEST(SmbOne, RefusedUnlessAllowed) {
  smb_testing::samba_server old("NT1");
  const std::string err = old.start(k_password);
  BK_REQUIRE(err.empty(), err);
  old.tmp().file("public/old.txt", "1");
  tarnu_reset();
  ASSERT_EQ(tarnu_register(tarnu_backend_smb()), 0);
  const std::string config = "{\"url\":" + json_quote(old.url("/public")) + ",\"guest\":true";
  EXPECT_EQ(tarnu_open("smb", (config + "}").c_str()), TARNU_TRANSPORT) << tarnu_last_error();
  EXPECT_EQ(tarnu_open("smb", (config + ",\"allow_smb1\":false}").c_str()), TARNU_TRANSPORT);
  ASSERT_EQ(tarnu_open("smb", (config + ",\"allow_smb1\":true}").c_str()), 0) << tarnu_last_error() << old.log();
  ASSERT_EQ(tarnu_list_all("/"), 0) << tarnu_last_error();
  EXPECT_EQ(tarnu_count(), 1);
  tarnu_reset();
}

// Names a share sends that the client or SMB cannot carry. Over a share
// with "mangled names = no" the server sends Unix names as they are; the
// client drops a whole listing that holds a name with a backslash, so the
// folder fails with a message saying why, and the next call connects again.
// A request path with a name SMB cannot hold names nothing: never a
// transport failure, and never another entry (a backslash is no separator).
TEST(SmbNames, NamesTheClientCannotCarry) {
  smb_testing::samba_server srv;
  srv.add_share("plain", "  mangled names = no\n");
  srv.tmp().file("plain/bad/ok.txt", "1");
  srv.tmp().file("plain/bad/a\\b", "2");
  srv.tmp().file("plain/good/c:d", "3");
  srv.tmp().file("plain/good/a/b", "4");
  const std::string err = srv.start(k_password);
  BK_REQUIRE(err.empty(), err);
  tarnu_reset();
  ASSERT_EQ(tarnu_register(tarnu_backend_smb()), 0);
  ASSERT_EQ(tarnu_open("smb", ("{\"url\":" + json_quote(srv.url("/plain")) + ",\"guest\":true}").c_str()), 0)
      << tarnu_last_error();
  {
    // libsmbclient keeps the entries it had read when it drops such a
    // listing, and never frees them; the leak checker of the sanitized
    // build leaves out what this one call allocates.
    [[maybe_unused]] lsan_disabled scope;
    EXPECT_EQ(tarnu_list_all("/bad"), TARNU_TRANSPORT);
  }
  EXPECT_NE(std::string(tarnu_last_error()).find("'/bad': the client refused the server's listing"), std::string::npos)
      << tarnu_last_error();
  // Its other entries are still there by name, and the session goes on.
  EXPECT_EQ(tarnu_get("/bad/ok.txt", nullptr), 0) << tarnu_last_error();
  ASSERT_EQ(tarnu_list_all("/good"), 0) << tarnu_last_error();
  EXPECT_EQ(tarnu_count(), 2);
  for (const char *path : {"/good/a\\b", "/good/c:d", "/good/x?y", "/good/x*", "/good/x|y", "/good/x\"y", "/good/x<y",
                           "/good/x>y", "/good/c:d/e"}) {
    for (int op = 0; op < 3; ++op) {
      const int rc = op == 0 ? tarnu_get(path, nullptr) : op == 1 ? tarnu_list(path) : (tarnu_locator(path), tarnu_last_code());
      EXPECT_EQ(rc, TARNU_NOT_FOUND) << path << " op " << op << ": " << tarnu_last_error();
      EXPECT_NE(std::string(tarnu_last_error()).find("an SMB name cannot hold"), std::string::npos) << tarnu_last_error();
    }
  }
  tarnu_item out = {};
  ASSERT_EQ(tarnu_get("/good/a/b", &out), 0) << tarnu_last_error();
  tarnu_reset();
}

} // namespace
