// SPDX-License-Identifier: MIT
// Symbolic links in the dir backend: followed when their target stays under
// the root (the default), shown as what they lead to under their own path;
// links out of the root, dangling links and loops left out with a notice;
// and each value of the "links" key.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "backend_testing.h"
#include "read_testing.h"
#include "tarnu.h"
#include "tarnu_backend_dir.h"

using bk_testing::temp_dir;

namespace {

// A listing of path: shown name -> "F<size>" for a file, "D" for a folder,
// each checked to carry its path under the listed one.
std::map<std::string, std::string> listing(const std::string &path) {
  std::map<std::string, std::string> out;
  if (tarnu_list_all(path.c_str()) != 0) {
    out["<failed>"] = tarnu_last_error();
    return out;
  }
  for (int i = 0; i < tarnu_count(); ++i) {
    const tarnu_item *it = tarnu_item_at(i);
    const std::string name = tarnu_item_name(it);
    EXPECT_EQ(tarnu_item_path(it), (path == "/" ? "" : path) + "/" + name);
    out[name] = tarnu_item_is_folder(it) ? "D" : "F" + std::to_string(tarnu_item_size(it));
  }
  return out;
}

class DirLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    tarnu_reset();
    ASSERT_EQ(tarnu_register(tarnu_backend_dir()), 0) << tarnu_last_error();
    char *real = realpath(top.path().c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    top_real = real;
    free(real);
    top.file("root/a/b/c.txt", "hello");
    top.file("root/a/d.txt", "dee");
    top.file("outside/secret.txt", "secret");
    top.file("outside/more/x.txt", "x");
    root = top.path() + "/root";
    root_real = top_real + "/root";
    // c.txt's time, which a link to it shows.
    const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (root + "/a/b/c.txt").c_str(), times, 0), 0);
  }
  void TearDown() override { tarnu_reset(); }

  void link(const std::string &target, const std::string &at) {
    const std::string full = root + "/" + at;
    const size_t slash = at.rfind('/');
    top.folder(slash == std::string::npos ? "root" : "root/" + at.substr(0, slash));
    ASSERT_EQ(symlink(target.c_str(), full.c_str()), 0) << at;
  }

  std::string config(const char *links) const {
    const std::string key = links ? std::string(",\"links\":\"") + links + "\"" : "";
    return "{\"root\":" + bk_testing::json_quote(root) + key + "}";
  }

  // Links that stay under the root: to a file, to a folder, absolute, a
  // chain, and a link to a folder that holds links.
  void build_inside() {
    link("../a/b/c.txt", "lib/file-link");
    link("../a", "lib/folder-link");
    link(root_real + "/a/d.txt", "lib/abs-link");
    link("chain2", "lib/chain1");
    link("chain3", "lib/chain2");
    link("folder-link/d.txt", "lib/chain3");
    link("lib", "top-link");
  }

  temp_dir top;
  std::string top_real, root, root_real;
};

TEST_F(DirLinks, LinksInsideTheRootAreShownAsWhatTheyLeadTo) {
  build_inside();
  for (const char *links : {static_cast<const char *>(nullptr), "inside", "all"}) {
    SCOPED_TRACE(links ? links : "(default)");
    ASSERT_EQ(tarnu_open("dir", config(links).c_str()), 0) << tarnu_last_error();
    const std::map<std::string, std::string> lib = {{"abs-link", "F3"},    {"chain1", "F3"}, {"chain2", "F3"},
                                                    {"chain3", "F3"},      {"file-link", "F5"},
                                                    {"folder-link", "D"}};
    EXPECT_EQ(listing("/lib"), lib);
    EXPECT_EQ(tarnu_last_code(), 0);
    EXPECT_STREQ(tarnu_last_error(), "") << "no link was left out";
    EXPECT_EQ(listing("/top-link"), lib);
    // A folder reached through links lists the target's entries under the
    // link's own path.
    const std::map<std::string, std::string> a = {{"b", "D"}, {"d.txt", "F3"}};
    EXPECT_EQ(listing("/lib/folder-link"), a);
    EXPECT_EQ(listing("/top-link/folder-link"), a);
    EXPECT_EQ(listing("/top-link/folder-link/b"), (std::map<std::string, std::string>{{"c.txt", "F5"}}));
    // stat: the target's kind, size and time, the link's path.
    tarnu_item out = {};
    ASSERT_EQ(tarnu_get("/lib/file-link", &out), 0) << tarnu_last_error();
    EXPECT_STREQ(out.path, "/lib/file-link");
    EXPECT_EQ(out.is_folder, 0);
    EXPECT_EQ(out.size, 5);
    EXPECT_EQ(out.mtime_ms, 1000000000000LL);
    ASSERT_EQ(tarnu_get("/top-link/folder-link/b/c.txt", &out), 0) << tarnu_last_error();
    EXPECT_STREQ(out.path, "/top-link/folder-link/b/c.txt");
    EXPECT_EQ(out.size, 5);
    ASSERT_EQ(tarnu_get("/lib/folder-link", &out), 0) << tarnu_last_error();
    EXPECT_EQ(out.is_folder, 1);
    // Reads give the target's bytes.
    EXPECT_EQ(bk_testing::read_whole("/lib/file-link", 2), "hello");
    EXPECT_EQ(bk_testing::read_whole("/lib/abs-link", 64), "dee");
    EXPECT_EQ(bk_testing::read_whole("/lib/chain1", 64), "dee");
    EXPECT_EQ(bk_testing::read_whole("/top-link/folder-link/b/c.txt", 64), "hello");
    char buf[8];
    uint64_t got = 0;
    EXPECT_EQ(tarnu_read("/lib/folder-link", 0, buf, sizeof buf, &got), TARNU_INVALID_ARG);
    // Locators name the link's path, which the system resolves alike.
    const char *loc = tarnu_locator("/lib/file-link");
    ASSERT_NE(loc, nullptr) << tarnu_last_error();
    EXPECT_EQ(std::string(loc), "file://" + root_real + "/lib/file-link");
    EXPECT_EQ(tarnu_locator("/lib/folder-link"), nullptr);
    EXPECT_EQ(tarnu_last_code(), TARNU_INVALID_ARG);
  }
  // Every conformance assertion holds, and the listings equal a model that
  // follows the links.
  EXPECT_EQ(bk_testing::conformance_failures("dir", config(nullptr).c_str()), "");
  const auto model = bk_testing::local_tree_model(root, {"--follow-links"});
  ASSERT_EQ(tarnu_open("dir", config(nullptr).c_str()), 0) << tarnu_last_error();
  for (int page : {1, 3, 256}) EXPECT_EQ(bk_testing::compare_with_model(model, page), "") << "page size " << page;
}

// Each link that cannot be followed, alone in a folder beside a file: the
// file is listed, the link is not, the notice says why, and the link's own
// path is not found.
TEST_F(DirLinks, LinksThatCannotBeFollowedAreLeftOutWithANotice) {
  link(top_real + "/outside/secret.txt", "abs-out/bad");
  link("../../outside/secret.txt", "rel-out/bad");
  link("../../outside", "dir-out/bad");
  link("nothing", "dangling/bad");
  link("../a/b/c.txt/x", "through-a-file/bad");
  link("other", "loop/bad");
  link("bad", "loop/other");
  link("bad", "self-loop/bad");
  struct {
    const char *folder;
    const char *why;
    bool stat_fails; // the link's own path is not found
  } const cases[] = {
      {"/abs-out", "a link that leads out of the root", true},
      {"/rel-out", "a link that leads out of the root", true},
      {"/dir-out", "a link that leads out of the root", true},
      {"/dangling", "a link that points to nothing", true},
      {"/through-a-file", "a link that points to nothing", true},
      {"/loop", "a loop of links (or more than 40 links on the way)", true},
      {"/self-loop", "a loop of links (or more than 40 links on the way)", true},
  };
  for (const char *links : {"inside", "all"}) {
    ASSERT_EQ(tarnu_open("dir", config(links).c_str()), 0) << tarnu_last_error();
    for (const auto &c : cases) {
      const bool out = strstr(c.why, "out of the root") != nullptr;
      if (out && strcmp(links, "all") == 0) continue; // followed, below
      SCOPED_TRACE(std::string(links) + " " + c.folder);
      top.file(std::string("root") + c.folder + "/keep.txt", "k");
      std::map<std::string, std::string> want = {{"keep.txt", "F1"}};
      if (strcmp(c.folder, "/loop") == 0) {
        EXPECT_EQ(listing(c.folder), want);
        // Both links of the loop are left out; the first named is either.
        EXPECT_EQ(tarnu_last_code(), 0);
        EXPECT_EQ(std::string(tarnu_last_error()).rfind("dir: list '/loop': 2 links not shown; the first, '", 0), 0u)
            << tarnu_last_error();
      } else {
        EXPECT_EQ(listing(c.folder), want);
        EXPECT_EQ(tarnu_last_code(), 0);
        EXPECT_EQ(std::string(tarnu_last_error()),
                  std::string("dir: list '") + c.folder + "': link 'bad' not shown: " + c.why);
      }
      const std::string bad = std::string(c.folder) + "/bad";
      EXPECT_EQ(tarnu_get(bad.c_str(), nullptr), TARNU_NOT_FOUND) << tarnu_last_error();
      EXPECT_EQ(tarnu_list((bad + "/x").c_str()), TARNU_NOT_FOUND);
      char buf[16];
      memset(buf, 'Z', sizeof buf);
      uint64_t got = 0;
      EXPECT_EQ(tarnu_read(bad.c_str(), 0, buf, sizeof buf, &got), TARNU_NOT_FOUND);
      EXPECT_EQ(got, 0u);
      EXPECT_EQ(std::string(buf, sizeof buf), std::string(sizeof buf, 'Z'));
    }
  }
  // A link to a folder that holds it would make an endless tree: it is
  // left out of listings (the rest is listed).
  link(".", "ring/here");
  link("..", "ring/up");
  link(root_real, "ring/root"); // the root by its absolute path
  top.file("root/ring/keep.txt", "k");
  ASSERT_EQ(tarnu_open("dir", config("inside").c_str()), 0) << tarnu_last_error();
  EXPECT_EQ(listing("/ring"), (std::map<std::string, std::string>{{"keep.txt", "F1"}}));
  EXPECT_EQ(std::string(tarnu_last_error()).rfind("dir: list '/ring': 3 links not shown; the first, '", 0), 0u)
      << tarnu_last_error();
  EXPECT_NE(std::string(tarnu_last_error()).find("lead"), std::string::npos) << tarnu_last_error();
  // They are only kept out of listings: a path through one is walked.
  EXPECT_EQ(bk_testing::read_whole("/ring/here/up/ring/keep.txt", 64), "k");
}

// At most 40 links are followed in one walk, counted afresh for each entry
// of a folder: a chain of 40 reads, one of 41 does not, and every shorter
// chain in the folder of 41 is listed.
TEST_F(DirLinks, ChainsOfLinksStopPast40) {
  for (int length : {40, 41}) {
    const std::string folder = "chain" + std::to_string(length);
    top.file("root/" + folder + "/f", "end");
    for (int i = 1; i <= length; ++i)
      link(i == length ? "f" : "l" + std::to_string(i + 1), folder + "/l" + std::to_string(i));
  }
  ASSERT_EQ(tarnu_open("dir", config(nullptr).c_str()), 0) << tarnu_last_error();
  EXPECT_EQ(bk_testing::read_whole("/chain40/l1", 64), "end");
  EXPECT_EQ(listing("/chain40").size(), 41u);
  EXPECT_STREQ(tarnu_last_error(), "");
  EXPECT_EQ(tarnu_get("/chain41/l1", nullptr), TARNU_NOT_FOUND);
  EXPECT_STREQ(tarnu_last_error(), "dir: stat '/chain41/l1': no such file or folder");
  EXPECT_EQ(bk_testing::read_whole("/chain41/l2", 64), "end");
  const auto listed = listing("/chain41");
  EXPECT_EQ(listed.size(), 41u); // f and l2 .. l41
  EXPECT_EQ(listed.count("l1"), 0u);
  EXPECT_EQ(listed.count("l41"), 1u);
  EXPECT_STREQ(tarnu_last_error(),
               "dir: list '/chain41': link 'l1' not shown: a loop of links (or more than 40 links on the way)");
  // A path through links on the way counts them together: 20 + 20 is
  // still 40, one more is past.
  for (int i = 1; i <= 20; ++i)
    link(i == 20 ? "../chain40/l21" : "m" + std::to_string(i + 1), "via/m" + std::to_string(i));
  link("m1", "via/m0");
  EXPECT_EQ(bk_testing::read_whole("/via/m1", 64), "end");
  EXPECT_EQ(tarnu_get("/via/m0", nullptr), TARNU_NOT_FOUND);
}

TEST_F(DirLinks, EachValueOfTheLinksKey) {
  build_inside();
  link("../../outside/secret.txt", "lib/rel-out");
  link(top_real + "/outside", "lib/dir-out");
  link("nothing", "lib/dangling");
  top.file("root/lib/plain.txt", "p");
  // "none": no link is shown or followed, without a notice.
  ASSERT_EQ(tarnu_open("dir", config("none").c_str()), 0) << tarnu_last_error();
  EXPECT_EQ(listing("/lib"), (std::map<std::string, std::string>{{"plain.txt", "F1"}}));
  EXPECT_STREQ(tarnu_last_error(), "");
  for (const char *path : {"/lib/file-link", "/lib/folder-link", "/lib/folder-link/d.txt", "/top-link"})
    EXPECT_EQ(tarnu_get(path, nullptr), TARNU_NOT_FOUND) << path;
  // "inside" (the default): what stays under the root, not the rest.
  ASSERT_EQ(tarnu_open("dir", config(nullptr).c_str()), 0) << tarnu_last_error();
  EXPECT_EQ(listing("/lib").size(), 7u);
  EXPECT_EQ(std::string(tarnu_last_error()).rfind("dir: list '/lib': 3 links not shown", 0), 0u)
      << tarnu_last_error();
  EXPECT_EQ(tarnu_get("/lib/dir-out/secret.txt", nullptr), TARNU_NOT_FOUND);
  // "all": links anywhere, the shown paths still the links' own.
  ASSERT_EQ(tarnu_open("dir", config("all").c_str()), 0) << tarnu_last_error();
  const auto all = listing("/lib");
  EXPECT_EQ(all.size(), 9u);
  EXPECT_EQ(all.at("rel-out"), "F6");
  EXPECT_EQ(all.at("dir-out"), "D");
  EXPECT_STREQ(tarnu_last_error(), "dir: list '/lib': link 'dangling' not shown: a link that points to nothing");
  EXPECT_EQ(bk_testing::read_whole("/lib/rel-out", 64), "secret");
  EXPECT_EQ(listing("/lib/dir-out"), (std::map<std::string, std::string>{{"more", "D"}, {"secret.txt", "F6"}}));
  EXPECT_EQ(bk_testing::read_whole("/lib/dir-out/more/x.txt", 64), "x");
  EXPECT_EQ(std::string(tarnu_locator("/lib/dir-out/secret.txt")), "file://" + root_real + "/lib/dir-out/secret.txt");
  // Other values are refused.
  for (const char *bad : {"{\"links\":\"sometimes\"}", "{\"links\":\"\"}", "{\"links\":1}", "{\"links\":\"ALL\"}"}) {
    const std::string c = "{\"root\":" + bk_testing::json_quote(root) + "," + std::string(bad + 1);
    EXPECT_EQ(tarnu_open("dir", c.c_str()), TARNU_BAD_CONFIG) << bad;
  }
  EXPECT_EQ(tarnu_open("dir", config("sometimes").c_str()), TARNU_BAD_CONFIG);
  EXPECT_STREQ(tarnu_last_error(), "dir: open: configuration key 'links' must be \"inside\", \"none\" or \"all\"");
}

} // namespace
