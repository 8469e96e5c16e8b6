// SPDX-License-Identifier: MIT
// The dir backend over real trees the tests build: every conformance
// assertion held, every listing equal to an independent model of the tree,
// and the rules for what is shown and what is not found.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "backend_testing.h"
#include "read_testing.h"
#include "tarnu.h"
#include "tarnu_backend_dir.h"

using bk_testing::temp_dir;

namespace {

std::string config_for(const std::string &root, const char *links = nullptr) {
  const std::string key = links ? std::string(",\"links\":\"") + links + "\"" : "";
  return "{\"root\":" + bk_testing::json_quote(root) + key + "}";
}

class DirBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    tarnu_reset();
    ASSERT_EQ(tarnu_register(tarnu_backend_dir()), 0) << tarnu_last_error();
  }
  void TearDown() override { tarnu_reset(); }

  // A tree with what a user's folder holds: nested folders, an empty one,
  // names with spaces, non-ASCII letters, "%" and escapes, and names that
  // are not valid UTF-8.
  void build_tree() {
    tmp.file("a/b/c.txt", "hello");
    tmp.file("a/one two.txt", "12");
    tmp.folder("empty");
    tmp.file("Überraschung.md", "ü");
    tmp.file("100%.txt", "p");
    tmp.file("a%41.txt", "q");
    tmp.file(std::string("bad\xff") + "name", "xx");
    tmp.file(std::string("bad%FFname"), "yyy");
    tmp.file(std::string("\xc0\xaf"), "overlong");
  }

  std::string config(const char *links = nullptr) const { return config_for(tmp.path(), links); }

  temp_dir tmp;
};

TEST_F(DirBackend, ConformanceHoldsAndListingsEqualTheModel) {
  build_tree();
  // Things that are never shown.
  ASSERT_EQ(mkfifo((tmp.path() + "/fifo").c_str(), 0644), 0);
  ASSERT_EQ(symlink("a", (tmp.path() + "/link-to-a").c_str()), 0);
  ASSERT_EQ(symlink("/etc/passwd", (tmp.path() + "/a/outside").c_str()), 0);
  const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = tmp.path() + "/sock";
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);

  EXPECT_EQ(bk_testing::conformance_failures("dir", config().c_str()), "");
  EXPECT_EQ(bk_testing::conformance_failures("dir", config("none").c_str()), "");

  // With "links": "none" no link is shown (links are checked on their own below).
  const auto model = bk_testing::local_tree_model(tmp.path());
  ASSERT_FALSE(model.empty());
  ASSERT_EQ(tarnu_open("dir", config("none").c_str()), 0) << tarnu_last_error();
  for (int page : {1, 3, 256}) EXPECT_EQ(bk_testing::compare_with_model(model, page), "") << "page size " << page;
  close(sock);
}

TEST_F(DirBackend, EscapedNamesLeadBackToTheirFiles) {
  build_tree();
  ASSERT_EQ(tarnu_open("dir", config().c_str()), 0) << tarnu_last_error();
  struct {
    const char *shown;
    long long size;
  } const cases[] = {
      {"/bad%FFname", 2},      // invalid byte escaped
      {"/bad%25FFname", 3},    // a valid name that looks escaped is escaped too
      {"/100%.txt", 1},        // a lone "%" stays
      {"/a%2541.txt", 1},      // "%41" in a valid name
      {"/%C0%AF", 8},          // an overlong form is no character
      {"/\xc3\x9c" "berraschung.md", 2},
  };
  for (const auto &c : cases) {
    tarnu_item out = {};
    ASSERT_EQ(tarnu_get(c.shown, &out), 0) << c.shown << ": " << tarnu_last_error();
    EXPECT_STREQ(out.path, c.shown);
    EXPECT_EQ(out.size, c.size) << c.shown;
    const char *loc = tarnu_locator(c.shown);
    ASSERT_NE(loc, nullptr) << c.shown << ": " << tarnu_last_error();
    EXPECT_EQ(std::string(loc).rfind("file://", 0), 0u) << loc;
  }
  EXPECT_STREQ(tarnu_locator("/bad%FFname") + strlen("file://") + tmp.path().size(), "/bad%FFname");
  EXPECT_STREQ(tarnu_locator("/bad%25FFname") + strlen("file://") + tmp.path().size(), "/bad%25FFname");
  // A root of "/" adds no slash of its own before the path.
  struct stat st;
  if (stat("/etc/passwd", &st) == 0 && S_ISREG(st.st_mode)) {
    ASSERT_EQ(tarnu_open("dir", "{\"root\":\"/\"}"), 0) << tarnu_last_error();
    EXPECT_STREQ(tarnu_locator("/etc/passwd"), "file:///etc/passwd");
  }
}

TEST_F(DirBackend, WhatIsNeverShownIsNotFound) {
  build_tree();
  ASSERT_EQ(mkfifo((tmp.path() + "/fifo").c_str(), 0644), 0);
  ASSERT_EQ(symlink("a", (tmp.path() + "/link").c_str()), 0);     // inside the root
  ASSERT_EQ(symlink("/etc", (tmp.path() + "/out").c_str()), 0);   // out of it
  ASSERT_EQ(symlink("/etc/passwd", (tmp.path() + "/a/out-file").c_str()), 0);
  // Escapes that read back as "..", ".", a "/" or a NUL name nothing: a NUL
  // would cut the name short at the system (c.txt%00x is no c.txt). Links
  // out of the root are never followed by default; with "none" the link
  // inside it is not either.
  for (const char *links : {"inside", "none"}) {
    ASSERT_EQ(tarnu_open("dir", config(links).c_str()), 0);
    for (const char *path : {"/fifo", "/link", "/link/b", "/out", "/out/passwd", "/a/out-file", "/missing",
                             "/a/one two.txt/x", "/%2E%2E", "/a%2Fb", "/%2E", "/a/%2E%2E/a", "/a%2F..%2F..",
                             "/a/b/c.txt%00x", "/a%00/b"}) {
      if (strcmp(links, "inside") == 0 && strncmp(path, "/link", 5) == 0) continue;
      EXPECT_EQ(tarnu_get(path, nullptr), TARNU_NOT_FOUND) << links << " stat " << path << ": " << tarnu_last_error();
      EXPECT_EQ(tarnu_locator(path), nullptr);
      EXPECT_EQ(tarnu_last_code(), TARNU_NOT_FOUND) << links << " locator " << path << ": " << tarnu_last_error();
      EXPECT_EQ(tarnu_list(path), TARNU_NOT_FOUND) << links << " list " << path << ": " << tarnu_last_error();
    }
  }
  ASSERT_EQ(tarnu_open("dir", config().c_str()), 0);
  // A trailing slash after a file names nothing, as the system says.
  EXPECT_EQ(tarnu_get("/a/b/c.txt/", nullptr), TARNU_NOT_FOUND);
  EXPECT_EQ(tarnu_locator("/a/b/c.txt/"), nullptr);
  EXPECT_EQ(tarnu_last_code(), TARNU_NOT_FOUND);
  EXPECT_EQ(tarnu_get("/a/b/", nullptr), TARNU_OK);
  EXPECT_EQ(tarnu_list("/a/b/c.txt"), TARNU_INVALID_ARG);
  EXPECT_EQ(tarnu_list("/a/../.."), TARNU_INVALID_ARG);
  EXPECT_EQ(tarnu_list("a"), TARNU_INVALID_ARG);
  EXPECT_EQ(tarnu_locator("/a"), nullptr);
  EXPECT_EQ(tarnu_last_code(), TARNU_INVALID_ARG);
  // The backend's own message reaches the host.
  EXPECT_EQ(tarnu_get("/missing", nullptr), TARNU_NOT_FOUND);
  EXPECT_STREQ(tarnu_last_error(), "dir: stat '/missing': no such file or folder");
}

TEST_F(DirBackend, ConfigurationIsChecked) {
  struct {
    std::string config;
    int code;
    const char *message;
  } const cases[] = {
      {"{}", TARNU_BAD_CONFIG, "dir: open: configuration key 'root' is required"},
      {"{\"root\":1}", TARNU_BAD_CONFIG, "dir: open: configuration key 'root' must be a string"},
      {"{\"root\":\"/\",\"rot\":1}", TARNU_BAD_CONFIG, "dir: open: unknown configuration key 'rot'"},
      {config_for(tmp.path() + "/nothing"), TARNU_NOT_FOUND, nullptr},
      {config_for(tmp.file("plain")), TARNU_INVALID_ARG, nullptr},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(tarnu_open("dir", c.config.c_str()), c.code) << c.config << ": " << tarnu_last_error();
    if (c.message) {
      EXPECT_STREQ(tarnu_last_error(), c.message);
    }
  }
}

// A folder past the configured limit fails as the network backends' do,
// naming the key that raises it; one at the limit lists in full. Only what
// is shown counts: the dangling link and the FIFO beside the four files do
// not.
TEST_F(DirBackend, TheFolderLimitHolds) {
  for (int i = 0; i < 5; ++i) tmp.file("many/f" + std::to_string(i), "x");
  for (int i = 0; i < 4; ++i) tmp.file("four/f" + std::to_string(i), "x"); // 8 bytes of names
  ASSERT_EQ(symlink("nothing", (tmp.path() + "/four/link").c_str()), 0);
  ASSERT_EQ(mkfifo((tmp.path() + "/four/fifo").c_str(), 0644), 0);
  tmp.file("few/a", "x");
  const std::string root = bk_testing::json_quote(tmp.path());
  const struct {
    const char *limit, *folder;
    int count; // -1: past the limit
    const char *message;
  } cases[] = {
      {"\"max_folder_entries\":4", "/many", -1,
       "dir: list '/many': the folder holds more than 4 entries (max_folder_entries)"},
      {"\"max_folder_entries\":4", "/four", 4, nullptr},
      {"\"max_folder_entries\":4", "/few", 1, nullptr},
      {"\"max_folder_entries\":3", "/four", -1,
       "dir: list '/four': the folder holds more than 3 entries (max_folder_entries)"},
      {"\"max_folder_bytes\":8", "/four", 4, nullptr},
      {"\"max_folder_bytes\":7", "/four", -1,
       "dir: list '/four': the folder holds more than 7 bytes of names (max_folder_bytes)"},
  };
  for (const auto &c : cases) {
    ASSERT_EQ(tarnu_open("dir", ("{\"root\":" + root + "," + c.limit + "}").c_str()), 0) << tarnu_last_error();
    if (c.count < 0) {
      EXPECT_EQ(tarnu_list_all(c.folder), TARNU_TRANSPORT) << c.limit << " " << c.folder;
      EXPECT_STREQ(tarnu_last_error(), c.message);
    } else {
      ASSERT_EQ(tarnu_list_all(c.folder), 0) << c.limit << " " << c.folder << ": " << tarnu_last_error();
      EXPECT_EQ(tarnu_count(), c.count) << c.limit << " " << c.folder;
    }
  }
  EXPECT_EQ(tarnu_open("dir", ("{\"root\":" + root + ",\"max_folder_entries\":0}").c_str()), TARNU_BAD_CONFIG);
}

// Request paths are at most 4096 bytes and a name at most what the system
// holds (255 bytes): a file at a path of exactly 4096 bytes, under fifteen
// folders with names of 255 bytes, is found, listed, read and located like
// any other; a name of 256 bytes names nothing, and a path of 4097 bytes is
// refused. The tree's absolute path is longer than the system takes in one
// call, so it is made and removed one folder at a time.
struct deep_tree {
  std::vector<int> fds; // fds[0] the top; fds[i + 1] the folder names[i]
  std::vector<std::string> names;
  std::string file;     // the file's name in the last folder, once made
  ~deep_tree() {
    if (!file.empty()) unlinkat(fds.back(), file.c_str(), 0);
    for (size_t i = names.size(); i-- > 0;) {
      close(fds[i + 1]);
      unlinkat(fds[i], names[i].c_str(), AT_REMOVEDIR);
    }
    if (!fds.empty()) close(fds[0]);
  }
};

TEST_F(DirBackend, PathsAndNamesAtTheirLimits) {
  deep_tree tree;
  tree.fds.push_back(open(tmp.path().c_str(), O_PATH | O_DIRECTORY));
  ASSERT_GE(tree.fds[0], 0);
  std::string path;
  for (int i = 0; i < 15; ++i) {
    const std::string name = std::to_string(10 + i) + std::string(253, 'd');
    ASSERT_EQ(mkdirat(tree.fds.back(), name.c_str(), 0755), 0);
    const int next = openat(tree.fds.back(), name.c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(next, 0);
    tree.fds.push_back(next);
    tree.names.push_back(name);
    path += "/" + name;
  }
  const std::string name(255, 'f');
  const int f = openat(tree.fds.back(), name.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(f, 0);
  tree.file = name;
  ASSERT_EQ(write(f, "deep", 4), 4);
  close(f);
  const std::string file = path + "/" + name;
  ASSERT_EQ(file.size(), 4096u);
  ASSERT_EQ(tarnu_open("dir", config().c_str()), 0) << tarnu_last_error();
  tarnu_item out = {};
  ASSERT_EQ(tarnu_get(file.c_str(), &out), 0) << tarnu_last_error();
  EXPECT_EQ(out.path, file);
  EXPECT_EQ(out.size, 4);
  EXPECT_EQ(bk_testing::read_whole(file, 64), "deep");
  const char *loc = tarnu_locator(file.c_str());
  ASSERT_NE(loc, nullptr) << tarnu_last_error();
  EXPECT_EQ(std::string(loc).substr(std::string(loc).size() - file.size()), file);
  ASSERT_EQ(tarnu_list_all(path.c_str()), 0) << tarnu_last_error();
  ASSERT_EQ(tarnu_count(), 1);
  EXPECT_EQ(tarnu_item_path(tarnu_item_at(0)), file);
  const std::string long_name = "/" + std::string(256, 'f');
  uint64_t got = 0;
  char buf[8];
  EXPECT_EQ(tarnu_get(long_name.c_str(), nullptr), TARNU_NOT_FOUND) << tarnu_last_error();
  EXPECT_EQ(tarnu_list(long_name.c_str()), TARNU_NOT_FOUND) << tarnu_last_error();
  EXPECT_EQ(tarnu_read(long_name.c_str(), 0, buf, sizeof buf, &got), TARNU_NOT_FOUND) << tarnu_last_error();
  const std::string over = path + "/" + name + "f";
  EXPECT_EQ(tarnu_get(over.c_str(), nullptr), TARNU_INVALID_ARG);
  EXPECT_EQ(tarnu_read(over.c_str(), 0, buf, sizeof buf, &got), TARNU_INVALID_ARG);
}

TEST_F(DirBackend, TimesBefore1970AreLeftOut) {
  const std::string f = tmp.file("old.txt", "x");
  const timespec times[2] = {{-86400, 0}, {-86400, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
  ASSERT_EQ(tarnu_open("dir", config().c_str()), 0);
  ASSERT_EQ(tarnu_list_all("/"), 0);
  ASSERT_EQ(tarnu_count(), 1);
  EXPECT_FALSE(tarnu_item_has(tarnu_item_at(0), F_MTIME));
  EXPECT_TRUE(tarnu_item_has(tarnu_item_at(0), F_SIZE));
}

// A file in a folder with search but no read permission can be looked up
// and read, as the system's stat and open can; the folder itself cannot be
// listed, and a file without read permission cannot be read. A folder
// with read but no search permission is refused too: its names can be
// read but none of its entries described, and it is no empty folder.
// Needs a user without root's override: run as nobody in a child when
// root.
TEST_F(DirBackend, FoldersWithoutReadOrSearchPermissionAreWhatTheSystemAllows) {
  build_tree();
  tmp.file("locked/inner.txt", "abc");
  ASSERT_EQ(chmod(tmp.file("refused.txt", "no").c_str(), 0), 0);
  tmp.file("names-only/a.txt", "a");
  tmp.folder("names-only/sub");
  ASSERT_EQ(chmod((tmp.path() + "/names-only").c_str(), 0444), 0);
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod((tmp.path() + "/locked").c_str(), 0311), 0);
  const passwd *nobody = geteuid() == 0 ? getpwnam("nobody") : nullptr;
  BK_REQUIRE(geteuid() != 0 || nobody, "no unprivileged user 'nobody' to run as");
  const pid_t pid = fork();
  if (pid == 0) {
    if (nobody && (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0)) _exit(10);
    tarnu_item out = {};
    if (tarnu_open("dir", config().c_str()) != 0) _exit(11);
    if (tarnu_get("/locked/inner.txt", &out) != 0 || out.size != 3) _exit(12);
    if (tarnu_locator("/locked/inner.txt") == nullptr) _exit(13);
    if (tarnu_list("/locked") != TARNU_ACCESS) _exit(14);
    if (tarnu_get("/locked/none", nullptr) != TARNU_NOT_FOUND) _exit(15);
    if (bk_testing::read_whole("/locked/inner.txt", 16) != "abc") _exit(16);
    char buf[8];
    uint64_t got = 0;
    if (tarnu_read("/refused.txt", 0, buf, sizeof buf, &got) != TARNU_ACCESS) _exit(17);
    if (tarnu_get("/refused.txt", nullptr) != 0) _exit(18); // its folder says what it is
    if (tarnu_list_all("/names-only") != TARNU_ACCESS || tarnu_count() != 0) _exit(19);
    if (tarnu_get("/names-only", nullptr) != 0) _exit(20);
    if (tarnu_get("/names-only/a.txt", nullptr) != TARNU_ACCESS) _exit(21);
    _exit(0);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "child step " << WEXITSTATUS(st);
}

TEST_F(DirBackend, ReadsEqualTheFilesOnDisk) {
  using bk_testing::random_bytes;
  const struct {
    std::string name, shown, data;
  } files[] = {
      {"empty.bin", "/empty.bin", ""},
      {"odd size.bin", "/odd size.bin", random_bytes((1u << 20) + 17, 1)}, // not a multiple of any read size
      {"sub/deep/x.bin", "/sub/deep/x.bin", random_bytes(70000, 2)},
      {std::string("bad\xff") + "name", "/bad%FFname", random_bytes(5000, 3)},
      {"100%.txt", "/100%.txt", "percent"},
  };
  for (const auto &f : files) tmp.file(f.name, f.data);
  ASSERT_EQ(tarnu_open("dir", config().c_str()), 0) << tarnu_last_error();
  for (const auto &f : files) {
    for (size_t chunk : {size_t(4096), size_t(1) << 20, size_t(3) << 20})
      EXPECT_TRUE(bk_testing::read_whole(f.shown, chunk) == f.data) << f.shown << " in calls of " << chunk;
    EXPECT_EQ(bk_testing::check_random_ranges(f.shown, f.data, 7, 100), "");
  }
  // A file that changes between calls is read as it is now.
  tmp.file("empty.bin", "now");
  EXPECT_EQ(bk_testing::read_whole("/empty.bin", 64), "now");
}

// Reads through links out of the root (never followed by default) and, with
// "links": "none", through links inside it.
TEST_F(DirBackend, ReadsStayInsideTheRoot) {
  build_tree();
  temp_dir outside;
  outside.file("secret.txt", "secret");
  ASSERT_EQ(symlink((outside.path() + "/secret.txt").c_str(), (tmp.path() + "/a/to-secret").c_str()), 0);
  ASSERT_EQ(symlink(outside.path().c_str(), (tmp.path() + "/out").c_str()), 0);
  ASSERT_EQ(symlink("b/c.txt", (tmp.path() + "/a/inside-link").c_str()), 0);
  ASSERT_EQ(symlink("a", (tmp.path() + "/link-to-a").c_str()), 0);
  ASSERT_EQ(mkfifo((tmp.path() + "/fifo").c_str(), 0644), 0);
  ASSERT_EQ(tarnu_open("dir", config("none").c_str()), 0) << tarnu_last_error();
  const struct {
    const char *path;
    int code;
  } cases[] = {
      {"/a/to-secret", TARNU_NOT_FOUND},       // a link to a file out of the root
      {"/out/secret.txt", TARNU_NOT_FOUND},    // through a link to a folder out of it
      {"/a/inside-link", TARNU_NOT_FOUND},     // a link that stays inside, with "none"
      {"/link-to-a/b/c.txt", TARNU_NOT_FOUND},
      {"/fifo", TARNU_NOT_FOUND},              // and it does not wait for a writer
      {"/nothing", TARNU_NOT_FOUND},
      {"/a/b/c.txt/", TARNU_NOT_FOUND},        // a trailing slash after a file
      {"/a/b/c.txt/x", TARNU_NOT_FOUND},
      {"/a", TARNU_INVALID_ARG},               // folders
      {"/", TARNU_INVALID_ARG},
      {"/a/../a/b/c.txt", TARNU_INVALID_ARG},  // not canonical
      {"a/b/c.txt", TARNU_INVALID_ARG},
  };
  char buf[64];
  for (const auto &c : cases) {
    uint64_t got = 0;
    memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(tarnu_read(c.path, 0, buf, sizeof buf, &got), c.code) << c.path << ": " << tarnu_last_error();
    EXPECT_EQ(got, 0u) << c.path;
    EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, 'Z')) << c.path << ": bytes were written";
  }
  // By default the links out of the root are refused the same way.
  ASSERT_EQ(tarnu_open("dir", config().c_str()), 0) << tarnu_last_error();
  for (const char *path : {"/a/to-secret", "/out/secret.txt", "/out"}) {
    uint64_t got = 0;
    memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(tarnu_read(path, 0, buf, sizeof buf, &got), TARNU_NOT_FOUND) << path << ": " << tarnu_last_error();
    EXPECT_EQ(got, 0u) << path;
    EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, 'Z')) << path << ": bytes were written";
  }
  EXPECT_EQ(bk_testing::read_whole("/a/b/c.txt", 3), "hello");
  if (geteuid() != 0) {
    chmod((tmp.path() + "/a/b/c.txt").c_str(), 0);
    uint64_t got = 0;
    EXPECT_EQ(tarnu_read("/a/b/c.txt", 0, buf, sizeof buf, &got), TARNU_ACCESS);
  }
}

} // namespace
