// SPDX-License-Identifier: MIT
// End-to-end tests of the built tarnu command: what it prints and how it
// exits on the fake (built-in tree and trees given with --tree), on dir:
// over a scratch tree, and on plugins.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <yyjson.h>

#include "run_tool.h"

namespace fs = std::filesystem;

namespace {

// Every name occurs in the text, each after the one before it.
::testing::AssertionResult in_order(const std::string &text, const std::vector<std::string> &names) {
  // The search for a name begins where the last hit ended, so hits cannot overlap and a repeated
  // name needs a second occurrence: {"a", "a"} fails on "a b" and holds on "a b a".
  size_t at = 0;
  for (const std::string &name : names) {
    const size_t found = text.find(name, at);
    if (found == std::string::npos) return ::testing::AssertionFailure() << "'" << name << "' not in order in:\n" << text;
    at = found + name.size();
  }
  return ::testing::AssertionSuccess();
}

// A command that failed says so in exactly one line on stderr.
::testing::AssertionResult one_error_line(const tool_run &r, const std::string &part) {
  const std::vector<std::string> lines = lines_of(r.err);
  // The size is checked first, so lines[0] exists when it is read. rfind with position 0 can match
  // only at the start of the text; the tests below use the same form wherever they check a prefix.
  if (lines.size() != 1 || lines[0].rfind("tarnu: ", 0) != 0 || !has(lines[0], part))
    return ::testing::AssertionFailure() << "expected one line 'tarnu: ...' with '" << part << "', stderr:\n" << r.err;
  return ::testing::AssertionSuccess();
}

// A directory of the test's own, removed with everything in it (links
// removed, never followed) at the end.
struct scratch_dir {
  fs::path path;
  scratch_dir() {
    // mkdtemp replaces the six X in place, so it needs a writable buffer that ends in them, and
    // path takes the finished name from its return value.
    std::string tmpl = ::testing::TempDir() + "tarnu-e2e-XXXXXX";
    path = mkdtemp(tmpl.data());
  }
  ~scratch_dir() {
    // The overload with an error code does not throw, which matters in a destructor: an exception
    // there would end the whole test program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  void write(const fs::path &rel, const std::string &text) const {
    // The parents come first, so rel may name folders that do not exist yet. The temporary stream
    // closes at the end of its statement, so the file is complete on disk before a command is run
    // on it.
    fs::create_directories((path / rel).parent_path());
    std::ofstream(path / rel, std::ios::binary) << text;
  }
};

// root/ with nested folders, non-ASCII names, an empty folder, a file, and
// two links out of the root (to a folder and to a file beside root/).
struct dir_tree : scratch_dir {
  // Initialised after the base class, so path already names the created directory. Things written
  // beside root/ stay outside what the dir backend is given.
  fs::path root = path / "root";
  dir_tree() {
    write("outside/secret.txt", "secret");
    write("root/a/b/c.txt", "hello");
    write("root/Zed", "zz");
    write("root/Ünïcödé name.txt", "u");
    write("root/日本語/ファイル.txt", "jp");
    fs::create_directories(root / "empty");
    // A relative target is resolved from the folder that holds the link, so "../outside" seen from
    // root/ is the folder beside it. Without the two links, root/ holds 8 entries over all levels,
    // a number that the snapshot limits below rely on.
    fs::create_symlink("../outside", root / "link");
    fs::create_symlink("../outside/secret.txt", root / "flink");
  }
  std::string backend() const { return "--backend=dir:" + root.string(); }
};

// Every path under dir with its type, size and modification time.
std::map<std::string, std::string> state_of(const fs::path &dir) {
  std::map<std::string, std::string> seen;
  for (const fs::directory_entry &e : fs::recursive_directory_iterator(dir)) {
    // symlink_status describes the link itself. A link is recorded by its type alone, since the
    // size and time calls would follow it to its target and record that instead.
    const fs::file_status st = e.symlink_status();
    std::string desc = std::to_string(static_cast<int>(st.type()));
    if (fs::is_regular_file(st)) desc += " " + std::to_string(e.file_size());
    if (!fs::is_symlink(st)) desc += " " + std::to_string(e.last_write_time().time_since_epoch().count());
    seen[e.path().string()] = desc;
  }
  return seen;
}

// The expected form of a path in a file URL: letters, digits, "-._~" and "/" stay, and every other
// byte becomes % and two upper-case hex digits. "Ü" is the bytes C3 9C and gives "%C3%9C"; a space
// gives "%20". The bytes are read as unsigned, so ch >> 4 stays within the 16 digits.
std::string percent_encoded(const std::string &s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : s) {
    if (isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~' || ch == '/') out += static_cast<char>(ch);
    else out += std::string("%") + hex[ch >> 4] + hex[ch & 15];
  }
  return out;
}

const std::string k_bookshelf = std::string("--backend=plugin:") + TARNU_BOOKSHELF_PLUGIN;

// A fake tree whose root holds one good entry and one the library rejects.
const std::string k_tree_with_reject =
    R"({"name":"","children":[{"name":"good","size":1},{"name":"..","path":"/dots"}]})";

} // namespace

TEST(FakeListing, RootOfTheBuiltInTreeAsATable) {
  const tool_run r = run_tool({"ls"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The whole output is compared, so the column widths, the order of the entries (the tree's own,
  // not sorted by name) and the closing count are all fixed here. A "-" stands where an entry has
  // no size or no time.
  EXPECT_EQ(r.out,
            "folder      -  2023-11-14T22:13:20Z  Films\n"
            "folder      -  2023-07-22T04:26:40Z  Music\n"
            "folder      -  -                     Series\n"
            "folder      -  -                     Photos\n"
            "file    812 B  2023-03-28T10:40:00Z  README.txt\n"
            "folder      -  -                     Generated\n"
            "6 entries\n");
  EXPECT_EQ(r.err, "");
}

TEST(FakeListing, TitlesYearsAndSizesInHumanUnitsOrBytes) {
  const tool_run human = run_tool({"ls", "/Films"});
  EXPECT_EQ(human.status, 0) << human.err;
  // 1468006400 bytes divided by 2^30 is 1.367, shown with one decimal as 1.4 GiB. The last column
  // joins the title "Alien" and the year 1979, which the lookup test below sees as two fields.
  EXPECT_TRUE(has(human.out, "file      1.4 GiB  2023-11-14T22:15:00Z  Alien (1979).mkv         Alien (1979)\n"))
      << human.out;
  const tool_run exact = run_tool({"ls", "/Films", "--bytes"});
  EXPECT_TRUE(has(exact.out, "1468006400  2023-11-14T22:15:00Z  Alien (1979).mkv")) << exact.out;
  const tool_run music = run_tool({"ls", "/Music"});
  // Names pad by characters, not bytes, so the titles line up.
  EXPECT_TRUE(has(music.out, "  Kind of Blue  Kind of Blue (1959)\n")) << music.out;
  // "Kind of Blue" has 12 characters and sets the width. "Ægir – Ljóð" has 11 characters in 16
  // bytes, so it gets one space of padding before the two that separate the columns; counted in
  // bytes it would get none.
  EXPECT_TRUE(has(music.out, "  Ægir – Ljóð   Ljóð (2021)\n")) << music.out;
}

TEST(FakeListing, JsonIsTheLibraryListingDocument) {
  const tool_run r = run_tool({"--json", "ls", "/Films"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Only the head of the document is compared, up to the end of the first item. --json stands
  // before the command here and after it in other tests, so both places have to work.
  EXPECT_EQ(r.out.rfind(R"({"backend":"fake","path":"/Films","count":4,"more":false,"rejected":0,"items":[)"
                        R"({"name":"Alien (1979).mkv","path":"/Films/Alien (1979).mkv","folder":false,)"
                        R"("size":1468006400,"mtime_ms":1700000100000,"title":"Alien","year":1979,"id":"film-0001"})",
                        0),
            0u)
      << r.out;
  EXPECT_EQ(r.out.back(), '\n');
}

TEST(FakeListing, PageSizeChangesNothingInTheLargeGeneratedFolder) {
  // 65536 is the largest page size that the command takes, and more than the folder's 10000
  // entries. This run is the reference for the paged ones.
  const tool_run whole = run_tool({"ls", "/Generated", "--page-size", "65536"});
  EXPECT_EQ(whole.status, 0) << whole.err;
  EXPECT_TRUE(has(whole.out, "\n10000 entries\n")) << whole.out.substr(whole.out.size() - 200);
  // With 1, a page ends after every entry; with 7, 1428 full pages leave a last one of 4 entries.
  // An entry lost or doubled at a page boundary would change the text or the count.
  for (const char *page : {"1", "7"}) {
    const tool_run paged = run_tool({"ls", "/Generated", "--page-size", page});
    EXPECT_EQ(paged.status, 0) << paged.err;
    // Compared inside EXPECT_TRUE so that a failure prints one message rather than two listings of
    // ten thousand rows.
    EXPECT_TRUE(paged.out == whole.out) << "page size " << page << " changed the listing";
  }
}

TEST(FakeListing, RejectedEntriesAreCountedWithTheLastNotice) {
  const tool_run r = run_tool({"--tree", "-", "ls"}, {k_tree_with_reject});
  // A rejected entry does not fail the listing: the good one is printed, the status stays 0,
  // stdout carries the count and the reason, and "1 entry" leaves the rejected one out.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "  good\n1 entry, 1 rejected (last: rejected entry: name is '.' or '..' (cycle))\n"))
      << r.out;
}

TEST(FakeLookup, StatLocatorAndTheLookupDocument) {
  const std::string alien = "/Films/Alien (1979).mkv";
  const tool_run r = run_tool({"stat", alien});
  EXPECT_EQ(r.status, 0) << r.err;
  // Size and time are shown both readable and exact: 1700000100000 ms is 100 seconds after
  // 22:13:20, hence 22:15:00. A field that the item lacks has no line at all, as the lookup in the
  // Escapes test shows.
  EXPECT_EQ(r.out,
            "name     Alien (1979).mkv\n"
            "path     /Films/Alien (1979).mkv\n"
            "kind     file\n"
            "size     1468006400 (1.4 GiB)\n"
            "mtime    2023-11-14T22:15:00Z (1700000100000 ms)\n"
            "title    Alien\n"
            "year     1979\n"
            "id       film-0001\n");
  const tool_run json = run_tool({"stat", "--json", "/Photos"});
  // In the document an unknown size or time is -1, while a missing title, year or id is left out.
  EXPECT_EQ(json.out,
            R"({"backend":"fake","item":{"name":"Photos","path":"/Photos","folder":true,"size":-1,"mtime_ms":-1}})"
            "\n");
  const tool_run loc = run_tool({"locator", alien});
  EXPECT_EQ(loc.status, 0) << loc.err;
  EXPECT_EQ(loc.out, "fake://" + alien + "\n");
}

TEST(Decode, ListingDocumentReadsBackAsTheSameTable) {
  scratch_dir dir;
  const tool_run json = run_tool({"ls", "/Music/Kind of Blue", "--json"});
  ASSERT_EQ(json.status, 0) << json.err;
  const tool_run table = run_tool({"ls", "/Music/Kind of Blue"});
  // The table made from the document has to equal the one made from the backend, so the document
  // must carry everything that the table shows.
  const tool_run from_stdin = run_tool({"decode", "-"}, {json.out});
  EXPECT_EQ(from_stdin.status, 0) << from_stdin.err;
  EXPECT_EQ(from_stdin.out, table.out);
  dir.write("listing.json", json.out);
  const tool_run again = run_tool({"decode", "--json", (dir.path / "listing.json").string()});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out.rfind(R"({"backend":"decoded","path":"/Music/Kind of Blue","count":3,)", 0), 0u) << again.out;
  // Only the head differs after decoding, because the backend is now named "decoded". From "items"
  // on, the two documents have to agree byte for byte.
  EXPECT_EQ(again.out.substr(again.out.find("\"items\"")), json.out.substr(json.out.find("\"items\"")));
}

TEST(Conform, FakeWithTheBuiltInTreeHoldsEveryAssertion) {
  const tool_run r = run_tool({"conform"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  const std::vector<std::string> lines = lines_of(r.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(has(lines.front(), "pass  registration.present")) << r.out;
  // One line is printed per assertion and then the summary, so the number it states has to be one
  // less than the number of lines: 21 lines would need "all 20 assertions held".
  EXPECT_EQ(lines.back(), "all " + std::to_string(lines.size() - 1) + " assertions held");
  EXPECT_FALSE(has(r.out, "FAIL"));
  const tool_run json = run_tool({"conform", "--json"});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out.rfind(R"({"backend":"fake","assertions":)", 0), 0u) << json.out;
  EXPECT_TRUE(has(json.out, R"("failed":0,"checks":[{"check":"registration.present","ok":true)")) << json.out;
}

TEST(Conform, AFailedAssertionIsMarkedAndExitsOne) {
  // The entry named ".." in the tree on standard input breaks one assertion and no other, which is
  // why the last line has to begin with "1 of ".
  const tool_run r = run_tool({"--tree=-", "conform"}, {k_tree_with_reject});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(has(r.out, "FAIL  root.no_rejected_entries")) << r.out;
  EXPECT_TRUE(has(lines_of(r.out).back(), " assertions failed")) << r.out;
  EXPECT_EQ(lines_of(r.out).back().rfind("1 of ", 0), 0u) << r.out;
}

TEST(Conform, DirOverAScratchTreeHoldsEveryAssertionAndWritesNothing) {
  dir_tree tree;
  const auto before = state_of(tree.path);
  // The second root starts the checks in a folder below the backend's root, where the paths handed
  // out still have to count from the backend's root and not from the folder asked for.
  for (const char *root : {"/", "/a"}) {
    const tool_run r = run_tool({tree.backend(), "conform", root});
    EXPECT_EQ(r.status, 0) << "root " << root << "\n" << r.out << r.err;
    EXPECT_TRUE(has(r.out, "pass  child.list_ok")) << r.out;
    // The word occurs only outside root/, as a file name and as a file's content, so finding it in
    // the output would mean that a link had been followed.
    EXPECT_FALSE(has(r.out, "secret"));
  }
  // Types, sizes and modification times of the whole scratch tree, the part outside root/
  // included, must be the same after both runs.
  EXPECT_EQ(state_of(tree.path), before);
}

TEST(Conform, BookshelfPluginHoldsEveryAssertion) {
  const tool_run r = run_tool({k_bookshelf, "conform"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(has(r.out, "pass  registration.present                id 'bookshelf'")) << r.out;
  // Three entries with pages of two make a full page and a partial one, which have to come out as
  // one listing with one count.
  const tool_run ls = run_tool({k_bookshelf, "ls", "/fiction", "--page-size", "2"});
  EXPECT_EQ(ls.status, 0) << ls.err;
  EXPECT_TRUE(in_order(ls.out, {"Dune (1965)", "Emma (1815)", "Solaris (1961)", "3 entries"}));
}

TEST(Dir, ListsRegularFilesAndFoldersInByteOrderAndNoLinks) {
  dir_tree tree;
  // One entry per page and everything in one page have to give the same order, so the sorting
  // cannot be done page by page.
  for (const char *page : {"1", "1000"}) {
    const tool_run r = run_tool({tree.backend(), "--json", "ls", "--page-size", page});
    EXPECT_EQ(r.status, 0) << r.err;
    // Byte order puts "Z" (5A) before "a" (61), then "empty", then "Ü" (first byte C3) and "日"
    // (first byte E6). The count is 5 because the two links in the folder are not entries.
    EXPECT_TRUE(in_order(r.out, {R"("count":5)", R"("name":"Zed","path":"/Zed","folder":false,"size":2)",
                                 R"("name":"a","path":"/a","folder":true,"size":-1)", R"("name":"empty")",
                                 R"("name":"Ünïcödé name.txt","path":"/Ünïcödé name.txt")",
                                 R"("name":"日本語","path":"/日本語","folder":true)"}));
    // The text "link" is part of both link names, "link" and "flink", so one check covers the two.
    EXPECT_FALSE(has(r.out, "link")) << r.out;
  }
  // Doubled and trailing slashes are dropped: the folder is found, and the paths it hands out are
  // written in the plain form "/a/b/c.txt".
  const tool_run nested = run_tool({tree.backend(), "ls", "/a//b/", "--json"});
  EXPECT_TRUE(has(nested.out, R"("name":"c.txt","path":"/a/b/c.txt","folder":false,"size":5)")) << nested.out;
  const tool_run empty = run_tool({tree.backend(), "ls", "/empty"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "0 entries\n");
  const tool_run deep = run_tool({tree.backend(), "stat", "/日本語/ファイル.txt"});
  EXPECT_TRUE(has(deep.out, "size     2 (2 B)\n")) << deep.out << deep.err;
}

TEST(Dir, PathsThatWouldLeaveTheRootAreRefused) {
  dir_tree tree;
  struct refusal {
    std::vector<std::string> args;
    const char *error;
  };
  // Two kinds of refusal. A link, or a path through one, answers not_found just as a missing name
  // does. A "." or ".." part answers invalid_arg whether or not the path would stay inside:
  // "/a/.." only leads back to the root and is refused too. A path that continues below a file, as
  // "/Zed/x", is not_found.
  const refusal cases[] = {
      {{"ls", "/link"}, "dir: list '/link': no such file or folder (not_found)"},
      {{"ls", "/link/"}, "(not_found)"},
      {{"ls", "/link/secret.txt"}, "(not_found)"},
      {{"stat", "/flink"}, "dir: stat '/flink': no such file or folder (not_found)"},
      {{"stat", "/link/secret.txt"}, "(not_found)"},
      {{"locator", "/flink"}, "(not_found)"},
      {{"ls", "/a/.."}, "(invalid_arg)"},
      {{"ls", "/a/../../outside"}, "(invalid_arg)"},
      {{"stat", "/./Zed"}, "(invalid_arg)"},
      {{"ls", "/missing"}, "dir: list '/missing': no such file or folder (not_found)"},
      {{"stat", "/Zed/x"}, "(not_found)"},
      {{"locator", "/a"}, "dir: locator '/a': a folder has no locator (invalid_arg)"},
  };
  for (const refusal &c : cases) {
    // The backend option goes in front of the command, and the case supplies the command and its
    // path.
    std::vector<std::string> args = {tree.backend()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const tool_run r = run_tool(args);
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(one_error_line(r, c.error));
    EXPECT_FALSE(has(r.out, "secret"));
  }
  // "a" is "/a"; a file is listed as its one entry, a link to one outside
  // is not (its lookup is refused as the listing was).
  EXPECT_EQ(run_tool({tree.backend(), "ls", "a"}).out, run_tool({tree.backend(), "ls", "/a"}).out);
  const tool_run file = run_tool({tree.backend(), "ls", "--bytes", "/Zed"});
  EXPECT_EQ(file.status, 0) << file.err;
  EXPECT_TRUE(has(file.out, "Zed\n1 entry\n")) << file.out;
  const tool_run link = run_tool({tree.backend(), "ls", "flink"});
  EXPECT_EQ(link.status, 1);
  EXPECT_TRUE(one_error_line(link, "dir: list '/flink': no such file or folder (not_found)"));
  EXPECT_FALSE(has(link.out, "flink"));
}

TEST(Dir, LocatorIsTheFileUrlOfThePercentEncodedAbsolutePath) {
  dir_tree tree;
  const tool_run r = run_tool({tree.backend(), "locator", "/Ünïcödé name.txt"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The expected text starts from the canonical root because the temporary directory may itself be
  // reached through a link. The name is written out already encoded, so this half does not depend
  // on percent_encoded.
  EXPECT_EQ(r.out, "file://" + percent_encoded(fs::canonical(tree.root).string()) +
                       "/%C3%9Cn%C3%AFc%C3%B6d%C3%A9%20name.txt\n");
}

TEST(Errors, UsageErrorsExitTwoWithOneLine) {
  // Every case has to end with status 2, one line on stderr and nothing on stdout, so a script can
  // tell a mistyped command from an operation that failed, which exits 1.
  struct usage_case {
    std::vector<std::string> args;
    const char *error;
  };
  // Each case holds one mistake: a missing or surplus argument, an option that belongs to another
  // command, or a value out of range. The page size 99999999999 does not fit in 32 bits and has to
  // be refused as out of range, not cut down to a number that would pass. Options stand before as
  // well as after the command.
  const usage_case cases[] = {
      {{}, "no command given"},
      {{"frobnicate"}, "unknown command 'frobnicate'"},
      {{"ls", "--colour"}, "unknown option '--colour'"},
      {{"stat"}, "stat needs an argument"},
      {{"locator", "/a", "/b"}, "locator: too many arguments"},
      {{"ls", "--config"}, "--config needs a value"},
      {{"--json=yes", "ls"}, "--json takes no value"},
      {{"locator", "--json", "/x"}, "locator has no --json form"},
      {{"--page-size", "0", "ls"}, "--page-size 0: page size must be 1..65536 (invalid_arg)"},
      {{"--page-size", "99999999999", "ls"}, "page size must be 1..65536 (invalid_arg)"},
      {{"--page-size", "65537", "ls"}, "--page-size 65537: page size must be 1..65536 (invalid_arg)"},
      {{"ls", "--depth", "2"}, "--depth is for snapshot only"},
      {{"stat", "/Films", "--max-entries=3"}, "--max-entries is for snapshot only"},
      {{"ls", "-o", "x.json"}, "-o is for snapshot only"},
      {{"snapshot", "-o"}, "-o needs a value"},
      {{"snapshot", "--output="}, "-o needs a file name"},
      // A configuration the backend refuses, the fake's included.
      {{"--config", "[1]", "ls"}, "config must be a JSON object (bad_config)"},
      {{"--config", "{\"page_size\":0}", "ls"},
       "--config: the fake's page_size must be a whole number of 1 or more, not 0 (bad_config)"},
      {{"--config", "{\"page_size\":\"9\"}", "stat", "/Films"},
       "--config: the fake's page_size must be a whole number of 1 or more, not \"9\" (bad_config)"},
      {{"decode"}, "decode needs an argument"},
      {{"conform", "/a", "/b"}, "conform: too many arguments"},
      {{"copy", "/a", "/b", "/c"}, "copy: too many arguments"},
      {{"backends", "x"}, "backends: too many arguments"},
      {{"snapshot", "--json"}, "snapshot has no --json form"},
      {{"copy", "/a", "/b", "--offset", "1"}, "--offset and --length are for cat only"},
      {{"--page-size", "ten", "ls"}, "--page-size needs a number, not 'ten'"},
      {{"--backend", "nosuch:x", "ls"}, "unknown backend 'nosuch:x'"},
      {{"--backend", "dir:", "ls"}, "unknown backend 'dir:'"},
      {{"--backend", "dir:.", "--tree", "t.json", "ls"}, "--tree is for the fake backend only"},
  };
  for (const usage_case &c : cases) {
    const tool_run r = run_tool(c.args);
    SCOPED_TRACE(c.error);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(one_error_line(r, c.error));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << "the refusal repeats the password";
  }
}

// Paths as a shell at the backend's root reads them, a file listed as its
// one entry, and several paths done in turn.
TEST(Paths, RelativeToTheRootAFileAsItsEntryAndSeveralInTurn) {
  struct same_case {
    // Two command lines that must print the same bytes: one as a user would type it, one with the
    // full path or the equivalent command.
    std::vector<std::string> typed, meant;
  };
  // The last pair differs in kind: ls --json of a file prints the lookup document that stat --json
  // prints, not a listing with one item.
  const same_case same[] = {
      {{"ls", "Films"}, {"ls", "/Films"}},
      {{"ls", "Films/Extras"}, {"ls", "/Films/Extras"}},
      {{"stat", "README.txt"}, {"stat", "/README.txt"}},
      {{"cat", "README.txt"}, {"cat", "/README.txt"}},
      {{"locator", "README.txt"}, {"locator", "/README.txt"}},
      {{"snapshot", "Music"}, {"snapshot", "/Music"}},
      {{"ls", "--json", "/README.txt"}, {"stat", "--json", "/README.txt"}},
  };
  for (const same_case &c : same) {
    SCOPED_TRACE(c.typed.back());
    const tool_run typed = run_tool(c.typed), meant = run_tool(c.meant);
    EXPECT_EQ(meant.status, 0) << meant.err;
    EXPECT_EQ(typed.status, 0) << typed.err;
    // Without this, two commands that both printed nothing would count as equal.
    EXPECT_FALSE(meant.out.empty());
    EXPECT_EQ(typed.out, meant.out);
  }
  const tool_run file = run_tool({"ls", "/README.txt"});
  EXPECT_EQ(file.status, 0) << file.err;
  EXPECT_EQ(file.out, "file    812 B  2023-03-28T10:40:00Z  README.txt\n1 entry\n");
  // A path that is neither is still the listing's failure.
  EXPECT_TRUE(one_error_line(run_tool({"ls", "/Nope"}), "list '/Nope': not_found (not_found)"));

  // The expected output of the run with several paths is put together from runs with one path
  // each, so it follows the listing format by itself.
  const std::string films = run_tool({"ls", "/Films"}).out, music = run_tool({"ls", "/Music"}).out;
  const tool_run several = run_tool({"ls", "Films", "/Nope", "/Music", "/README.txt"});
  EXPECT_EQ(several.status, 1);
  // Each path gets a heading in its full form ("Films" becomes "/Films:"), with an empty line
  // between the blocks. The failed path keeps its heading with nothing below it, the paths after
  // it are still listed, and the status is 1 although three of the four succeeded.
  EXPECT_EQ(several.out, "/Films:\n" + films + "\n/Nope:\n\n/Music:\n" + music + "\n/README.txt:\n" + file.out);
  EXPECT_TRUE(one_error_line(several, "list '/Nope': not_found (not_found)"));
  const tool_run all_ok = run_tool({"ls", "/Films", "/Music"});
  EXPECT_EQ(all_ok.status, 0) << all_ok.err;

  const std::string readme = run_tool({"stat", "/README.txt"}).out, folder = run_tool({"stat", "/Films"}).out;
  const tool_run stats = run_tool({"stat", "/README.txt", "/Films/none", "/Films"});
  EXPECT_EQ(stats.status, 1);
  EXPECT_EQ(stats.out, "/README.txt:\n" + readme + "\n/Films/none:\n\n/Films:\n" + folder);
  EXPECT_TRUE(one_error_line(stats, "stat '/Films/none': not_found (not_found)"));
  const tool_run json = run_tool({"stat", "--json", "/README.txt", "/Films"});
  EXPECT_EQ(json.status, 0);
  // Documents follow one another without headings, each on its own line, so a reader can take them
  // one line at a time.
  EXPECT_EQ(json.out, run_tool({"stat", "--json", "/README.txt"}).out + run_tool({"stat", "--json", "/Films"}).out);

  const std::string bytes = run_tool({"cat", "/README.txt"}).out;
  ASSERT_EQ(bytes.size(), 812u);
  // --length stands between the paths and still applies to the first one: both reads of the file
  // give 5 bytes. The missing path adds nothing to stdout, and cat prints no headings that would
  // mix with the content.
  const tool_run cats = run_tool({"cat", "/README.txt", "/Nope", "--length", "5", "/README.txt"});
  EXPECT_EQ(cats.status, 1);
  EXPECT_EQ(cats.out, bytes.substr(0, 5) + bytes.substr(0, 5));
  EXPECT_EQ(run_tool({"cat", "/README.txt", "README.txt"}).out, bytes + bytes);

  // Ctrl-C in the first path ends the command: the second is not started.
  const tool_run cancelled = run_tool({std::string("--backend=plugin:") + TARNU_HOLD_PLUGIN, "--config",
                                       R"({"hold_at":64})", "ls", "/big", "/big2"},
                                      {"", "hold: waiting"});
  // 130 is 128 plus 2, the number of SIGINT. The plugin serves 64 entries per call at most, so the
  // call for entry 64 is the second one and holds there. It would list "/big2" as well, since it
  // takes any path that begins with "/big", so the missing heading shows that the second path was
  // never started.
  EXPECT_EQ(cancelled.status, 130) << cancelled.err;
  EXPECT_TRUE(has(cancelled.out, "/big:\n")) << cancelled.out;
  EXPECT_FALSE(has(cancelled.out, "/big2")) << cancelled.out;
  EXPECT_TRUE(has(cancelled.err, "hold: cancelled\n")) << "the listing waited out its hold";
}

TEST(Errors, FailuresExitOneWithTheLibraryErrorAndStatusName) {
  struct failure_case {
    std::vector<std::string> args;
    // Standard input for the case; it is empty where the command does not read any.
    std::string input;
    const char *error;
  };
  const failure_case cases[] = {
      {{"--tree", "/nonexistent/tree.json", "ls"}, "", "cannot read '/nonexistent/tree.json'"},
      {{"--tree", "-", "ls"}, "{\"name\":", "fake tree: not JSON (bad_config)"},
      {{"--tree", "-", "ls"}, "{\"children\":[]}", "fake tree: node without string name (bad_config)"},
      {{"ls", "/Nope"}, "", "list '/Nope': not_found (not_found)"},
      {{"stat", "/Films/none"}, "", "stat '/Films/none': not_found (not_found)"},
      {{"locator", "/Films"}, "", "locator '/Films': invalid_arg (invalid_arg)"},
      {{"decode", "-"}, "{", "decode: not JSON: unexpected end of data at line 1, column 2 (byte 1) (invalid_arg)"},
      {{"decode", "-"}, "{\"items\":[\n  {\"name\":\"a\"},\n  {\"name\":x}]}",
       "decode: not JSON: unexpected character, expected a JSON value at line 3, column 11 (byte 37) (invalid_arg)"},
      {{"decode", "-"}, "{\"backend\":\"fake\",\"item\":null}", "decode: expected an items array (invalid_arg)"},
      {{"decode", "/nonexistent.json"}, "", "cannot read '/nonexistent.json'"},
      {{"--backend", "plugin:/nonexistent/x.so", "ls"}, "", "register_plugin '/nonexistent/x.so': no such file (not_found)"},
      {{std::string("--backend=plugin:") + TARNU_LIBRARY, "ls"}, "", "': no function tarnu_plugin_backend() (not exported: mark its definition TARNU_PLUGIN_EXPORT when building with -fvisibility=hidden) (transport)"},
      {{"--backend", "dir:/nonexistent/root", "ls"}, "",
       "dir: open: root '/nonexistent/root': No such file or directory (not_found)"},
      {{"--backend", "archive:/nonexistent/x.zip", "ls"}, "",
       "archive: open: file '/nonexistent/x.zip': no such file (not_found)"},
      {{"--backend", "archive:/nonexistent/caf\xe9.zip", "ls"}, "",
       "archive: open: file '/nonexistent/caf\\xE9.zip': no such file (not_found)"},
  };
  for (const failure_case &c : cases) {
    const tool_run r = run_tool(c.args, {c.input});
    SCOPED_TRACE(c.error);
    // The command line is well formed in these cases and the operation fails, hence 1 and not the
    // 2 of a usage error. A backend whose open cannot find its root or file belongs here too.
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(one_error_line(r, c.error));
  }
}

TEST(Interrupt, CtrlCDuringAListingPrintsWhatItHadAndExits130) {
  // The plugin serves /big one entry per page and, at entry 50, holds its
  // list call until the cancel flag rises, so SIGINT lands mid-listing.
  const tool_run r = run_tool({std::string("--backend=plugin:") + TARNU_HOLD_PLUGIN, "ls", "/big", "--page-size", "1"},
                              {"", "hold: waiting"});
  EXPECT_EQ(r.status, 130) << r.out << r.err;
  const std::vector<std::string> lines = lines_of(r.out);
  // Entries 0 to 49 came one per page before the call for entry 50 was held: 50 rows and the
  // summary line.
  ASSERT_EQ(lines.size(), 51u) << r.out;
  EXPECT_TRUE(has(lines[49], "f0000049"));
  EXPECT_EQ(lines[50], "50 entries (incomplete: cancelled)");
  // Looked for anywhere in stderr rather than with one_error_line, because the plugin writes its
  // own "hold:" lines to the same stream.
  EXPECT_TRUE(has(r.err, "tarnu: list '/big': stopped by Ctrl-C (cancelled)\n")) << r.err;

  // A document of part of the folder would read as the whole of it.
  const tool_run json = run_tool(
      {std::string("--backend=plugin:") + TARNU_HOLD_PLUGIN, "ls", "--json", "/big", "--page-size", "1"},
      {"", "hold: waiting"});
  EXPECT_EQ(json.status, 130) << json.err;
  // So nothing at all is printed in the JSON form, unlike the table above, whose last line can say
  // that it is incomplete.
  EXPECT_EQ(json.out, "");
  EXPECT_EQ(lines_of(json.err).back(), "cancelled") << json.err;
}

// Ctrl-C before there is a listing: while the tree is read (from a
// standard input that stays open) and while the backend's open waits. The
// command lists nothing, says cancelled and exits 130.
TEST(Interrupt, CtrlCWhileLoadingATreeOrOpening) {
  // The text is a complete tree, and run_tool writes all of it but keeps the pipe open until the
  // signal is sent. Without end of file the command has to go on reading, so the signal cannot
  // arrive after the listing is done.
  tool_input loading(R"({"name":"","children":[{"name":"a","size":1}]})");
  loading.interrupt_when_armed = true;
  const tool_run tree = run_tool({"--tree=-", "ls"}, loading);
  EXPECT_EQ(tree.status, 130) << tree.out << tree.err;
  EXPECT_EQ(tree.out, "");
  EXPECT_EQ(lines_of(tree.err).back(), "cancelled") << tree.err;

  const tool_run opening = run_tool(
      {std::string("--backend=plugin:") + TARNU_HOLD_PLUGIN, "--config", R"({"hold_in":"open"})", "ls", "/big"},
      {"", "hold: waiting"});
  EXPECT_EQ(opening.status, 130) << opening.out << opening.err;
  EXPECT_EQ(opening.out, "");
  // The command says so itself on the last line; the plugin's two lines come before it.
  EXPECT_EQ(lines_of(opening.err).back(), "cancelled") << opening.err;
  // The open saw the cancel, rather than waiting out its ten seconds.
  EXPECT_TRUE(has(opening.err, "hold: waiting\nhold: cancelled\n")) << opening.err;
}

// A backend that never looks at the cancel flag holds a listing for ten
// seconds: the first Ctrl-C cannot end it, the second ends the command at
// once.
TEST(Interrupt, ASecondCtrlCEndsTheCommandAtOnce) {
  tool_input twice("", "hold: waiting");
  // run_tool sends the second signal only once the command no longer catches it, so two signals
  // cannot merge into one while the first is still pending.
  twice.interrupts = 2;
  const tool_run r = run_tool(
      {std::string("--backend=plugin:") + TARNU_HOLD_PLUGIN, "--config", R"({"hold_at":64,"poll":false})", "ls", "/big"}, twice);
  // The command is ended by the signal itself, so the result is in signal, and status keeps its -1
  // instead of becoming 130.
  EXPECT_EQ(r.signal, SIGINT) << "status " << r.status << ": " << r.err;
  // The field starts at -1 and is set only if a signal was sent, so this also shows that the
  // marker was seen.
  EXPECT_GE(r.ms_after_interrupt, 0);
  // The hold lasts 10 s: ended by the signal, well before.
  EXPECT_LT(r.ms_after_interrupt, 5000) << "ms from the second Ctrl-C to the end";
}

// The keys a backend's open accepts, as its source lists them for the
// common configuration reader (k_keys, BK_FOLDER_LIMIT_KEYS expanded).
std::set<std::string> accepted_keys(const std::string &name) {
  // Read from the source tree at run time, so the test needs the sources beside it, and each
  // backend must be laid out as backends/NAME/NAME.cpp.
  std::ifstream in(std::string(TARNU_SOURCE_DIR) + "/backends/" + name + "/" + name + ".cpp");
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t start = text.find("k_keys[] = {");
  const size_t end = text.find("};", start);
  std::set<std::string> keys;
  // A file that cannot be opened or has no such table gives an empty set, which the caller's check
  // for at least two keys turns into a failure.
  if (start == std::string::npos || end == std::string::npos) return keys;
  std::string list = text.substr(start, end - start);
  // The macro stands for two keys that are not spelled out in the table. It is replaced by their
  // quoted names so that the loop below finds them; the new text does not contain the macro's
  // name, so this loop ends.
  for (size_t at = list.find("BK_FOLDER_LIMIT_KEYS"); at != std::string::npos; at = list.find("BK_FOLDER_LIMIT_KEYS"))
    list.replace(at, strlen("BK_FOLDER_LIMIT_KEYS"), R"("max_folder_entries", "max_folder_bytes")");
  // Quotes are taken in pairs: the text between two is a key, and the search goes on after the
  // closing one. From "root", "max_folder_entries" come two keys, and the comma between them is
  // passed over.
  for (size_t open = list.find('"'); open != std::string::npos; open = list.find('"', open)) {
    const size_t close = list.find('"', open + 1);
    keys.insert(list.substr(open + 1, close - open - 1));
    open = close + 1;
  }
  return keys;
}

// tarnu help NAME lists exactly the keys the backend accepts, and --help
// after --backend NAME (or its URL) says the same.
TEST(Misc, HelpOfEachBackendListsEveryKeyItAccepts) {
  for (const std::string name : {"dir", "archive", "webdav", "sftp", "smb", "upnp", "ftp"}) {
    SCOPED_TRACE(name);
    const tool_run r = run_tool({"help", name});
    EXPECT_EQ(r.status, 0) << r.err;
    std::set<std::string> listed;
    bool in_keys = false;
    // The key list begins after the line "configuration keys" and ends at the first empty line. In
    // "  root  text" the name starts at column 2 and the next space is at 6, so 4 characters are
    // taken. Lines that are not indented are passed over.
    for (const std::string &line : lines_of(r.out)) {
      if (line.rfind("configuration keys", 0) == 0) in_keys = true;
      else if (line.empty()) in_keys = false;
      else if (in_keys && line.rfind("  ", 0) == 0) listed.insert(line.substr(2, line.find(' ', 2) - 2));
    }
    const std::set<std::string> accepted = accepted_keys(name);
    // Guards the comparison that follows: two empty sets would be equal and prove nothing.
    EXPECT_GE(accepted.size(), 2u) << "no k_keys found in the source";
    EXPECT_EQ(listed, accepted) << r.out;
    EXPECT_TRUE(has(r.out, "share/doc/tarnu/backends/" + name + "/README.md")) << r.out;
    // Asking through --backend needs no argument that says where; the help is printed before the
    // backend would have to be opened.
    EXPECT_EQ(run_tool({"--backend", name, "--help"}).out, r.out);
  }
  EXPECT_EQ(run_tool({"--backend", "sftp://h/", "ls", "--help"}).out, run_tool({"help", "sftp"}).out);
  EXPECT_EQ(run_tool({"help"}).out, run_tool({"--help"}).out);
  EXPECT_TRUE(has(run_tool({"help", "fake"}).out, "  page_size  "));
  const tool_run unknown = run_tool({"help", "nosuch"});
  EXPECT_EQ(unknown.status, 2);
  // A name without help is a usage error, as is a second name after the first.
  EXPECT_TRUE(one_error_line(unknown, "no help for backend 'nosuch'"));
  EXPECT_EQ(run_tool({"help", "dir", "sftp"}).status, 2);
}

TEST(Misc, HelpAndVersion) {
  const tool_run help = run_tool({"--help"});
  EXPECT_EQ(help.status, 0);
  // Only these phrases and their order are fixed, so the wording between them can change freely.
  EXPECT_TRUE(in_order(help.out, {"usage: tarnu", "\"Films\" is \"/Films\"", "ls [PATH...]", "conform [ROOT]", "--backend", "plugin:FILE.so",
                                  "-o FILE", "1 failed (the output\ncould not be written", "2 usage error (a configuration",
                                  "man tarnu", "share/doc/tarnu/"}))
      << help.out;
  const tool_run version = run_tool({"--version"});
  EXPECT_EQ(version.status, 0);
  // Both numbers are written out, the command's own and the library's, so this text has to change
  // together with either of them.
  EXPECT_EQ(version.out, "tarnu 1.1.0 (library 1.1.0)\n");
}

// --- Backends found by name -------------------------------------------------

namespace {

// A folder for TARNU_BACKEND_PATH holding the echo plugin under the given
// backend names.
struct plugin_folder : scratch_dir {
  explicit plugin_folder(const std::vector<std::string> &names) {
    // A backend's name comes from the file name, tarnu-NAME.so. The plugin inside reports the id
    // "echo" whatever the file is called, which lets tests tell it from a shipped backend of the
    // same name.
    for (const std::string &name : names)
      fs::copy_file(TARNU_ECHO_PLUGIN, path / ("tarnu-" + name + ".so"));
  }
  // The search path begins with a folder that does not exist and an empty element, so each lookup
  // through it has to get past both before it reaches the plugins.
  std::vector<std::string> env() const { return {"TARNU_BACKEND_PATH=/nonexistent::" + path.string()}; }
};

// The configuration the echo plugin was opened with, for --backend choice.
tool_run echoed(const std::vector<std::string> &args, const plugin_folder &plugins) {
  // The three values are standard input, the marker to wait for and the environment; only the last
  // is used here.
  return run_tool(args, {"", "", plugins.env()});
}

} // namespace

// The table's columns are as wide as its longest name: compare with runs of
// spaces squeezed to one.
static std::string squeezed(const std::string &text) {
  // Only runs of spaces are shortened. Newlines stay, so a test can still tie a text to the start
  // or the end of a row.
  std::string out;
  for (char c : text)
    if (c != ' ' || out.empty() || out.back() != ' ') out += c;
  return out;
}

TEST(Backends, ListsTheShippedPluginsAndThoseOfTheSearchPath) {
  const tool_run r = run_tool({"backends"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string table = squeezed(r.out);
  // The built-in fake is the first row and there is no heading above it, so its text has to stand
  // at the very start of the output.
  EXPECT_EQ(table.rfind("fake 0x2f stat,meta,id,read ", 0), 0u) << r.out;
  // Every backend the build ships, each on a line of its own with its bits;
  // only the media server's knows titles, years and ids.
  const char *const backends[] = {
      "\ndir 0x22 stat,read a local folder, read-only\n",
      "\narchive 0x22 stat,read ",
      "\nwebdav 0x22 stat,read ",
      "\nsftp 0x22 stat,read ",
      "\nsmb 0x22 stat,read ",
      "\nftp 0x22 stat,read ",
      "\nupnp 0x2e stat,meta,id,read ",
  };
  for (const char *line : backends) EXPECT_TRUE(has(table, line)) << line << " not in:\n" << r.out;
  // One row for the fake and seven for the plugins, 8 in all: a backend added to the build makes
  // this fail until it is listed above.
  EXPECT_EQ(lines_of(r.out).size(), 1 + std::size(backends)) << r.out;

  // One name that no shipped backend has and one that covers a shipped one, to see how both are
  // shown.
  plugin_folder plugins({"zecho", "dir"});
  plugins.write("tarnu-broken.so", "not a shared object");
  const tool_run more = run_tool({"backends"}, {"", "", plugins.env()});
  // A file that does not load is reported; the others are still listed.
  EXPECT_EQ(more.status, 1);
  EXPECT_TRUE(one_error_line(more, "register_plugin '" + (plugins.path / "tarnu-broken.so").string() + "': cannot load: "));
  // A backend that the command has no description for is described by its file. The expected path
  // is squeezed as well, in case the temporary directory has two spaces in a row. The bits are
  // 0x00 because the echo plugin sets no capabilities.
  EXPECT_TRUE(has(squeezed(more.out), "zecho 0x00 - a backend in " + squeezed((plugins.path / "tarnu-zecho.so").string()) +
                                          " (id 'echo')\n"))
      << more.out;
  // The search path comes first: its dir is the echo plugin.
  EXPECT_TRUE(has(squeezed(more.out), "dir 0x00 - a local folder, read-only (id 'echo')\n")) << more.out;
}

TEST(Backends, TheArgumentBecomesTheBackendsKeys) {
  plugin_folder plugins({"dir", "archive", "webdav", "sftp", "smb", "upnp", "ftp", "zecho"});
  scratch_dir files;
  // Not a real archive: the echo plugin installed as "archive" only hands back the path it was
  // given.
  files.write("music.zip", "zip");
  const std::string zip = (files.path / "music.zip").string();
  const std::string folder = files.path.string();
  struct mapping {
    std::vector<std::string> args;
    // The exact text that the backend's open has to receive, so the order of the keys counts too.
    std::string config;
  };
  // In the sftp form the user ends at the last '@', so "a@b@[::1]:22" gives user "a@b", host "::1"
  // without its brackets and port 22 as a number. No path means no root key, while a lone "/"
  // gives root "/". For the URL backends a missing path becomes "/", and "%20" stays escaped,
  // whereas sftp's path gets a real space. dav and davs turn into http and https.
  const mapping cases[] = {
      {{"--backend", "dir:" + folder}, R"({"root":")" + folder + R"("})"},
      {{"--backend", "archive:" + zip}, R"({"file":")" + zip + R"("})"},
      {{"--backend", "webdav:https://h.example/dav/"}, R"({"url":"https://h.example/dav/"})"},
      {{"--backend", "sftp:h.example"}, R"({"host":"h.example"})"},
      {{"--backend", "sftp:bob@h.example:2222/srv/media"},
       R"({"user":"bob","host":"h.example","port":2222,"root":"/srv/media"})"},
      {{"--backend", "sftp:a@b@[::1]:22"}, R"({"user":"a@b","host":"::1","port":22})"},
      {{"--backend", "sftp:h.example/"}, R"({"host":"h.example","root":"/"})"},
      {{"--backend", "smb://nas:445/share/Films"}, R"({"url":"smb://nas:445/share/Films"})"},
      {{"--backend", "smb:smb://nas/share"}, R"({"url":"smb://nas/share"})"},
      {{"--backend", "upnp:http://nas:8200/rootDesc.xml"}, R"({"url":"http://nas:8200/rootDesc.xml"})"},
      {{"--backend", "ftp:ftps://h.example/pub"}, R"({"url":"ftps://h.example/pub"})"},
      // A URL alone picks the backend by its scheme; a user in it becomes
      // "user", and sftp's user and path are unescaped.
      {{"--backend", "ftp://h.example/pub"}, R"({"url":"ftp://h.example/pub"})"},
      {{"--backend", "ftp://h.example"}, R"({"url":"ftp://h.example/"})"},
      {{"--backend", "ftps://bob@h.example:990/a%20b"}, R"({"user":"bob","url":"ftps://h.example:990/a%20b"})"},
      {{"--backend", "sftp://h.example"}, R"({"host":"h.example"})"},
      {{"--backend", "sftp://bob@h.example:2222/srv/my%20films"},
       R"({"user":"bob","host":"h.example","port":2222,"root":"/srv/my films"})"},
      {{"--backend", "sftp://a%40b@[::1]/"}, R"({"user":"a@b","host":"::1","root":"/"})"},
      {{"--backend", "dav://h.example/dav/"}, R"({"url":"http://h.example/dav/"})"},
      {{"--backend", "davs://eve@h.example:8443/d"}, R"({"user":"eve","url":"https://h.example:8443/d"})"},
      {{"--backend", "https://h.example/dav/"}, R"({"url":"https://h.example/dav/"})"},
      {{"--backend", "http://h:8080"}, R"({"url":"http://h:8080/"})"},
      // The configuration's own keys stay, the argument's are added.
      {{"--backend", "webdav:http://h/", "--config", R"({"timeout_ms":500,"tls":{"verify":true}})"},
       R"({"timeout_ms":500,"tls":{"verify":true},"url":"http://h/"})"},
      {{"--backend", "zecho", "--config", R"({"any":1})"}, R"({"any":1})"},
  };
  for (const mapping &c : cases) {
    std::vector<std::string> args = c.args;
    // The locator command opens the backend and prints what it returns; with the echo plugin that
    // is the configuration text, whatever the path.
    args.insert(args.end(), {"locator", "/x"});
    const tool_run r = echoed(args, plugins);
    SCOPED_TRACE(c.args[1]);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, c.config + "\n");
  }
  // A configuration from a file is merged in the same way: its keys come first, and the host from
  // the argument is added after them.
  files.write("config.json", R"({"user":"eve"})");
  const tool_run from_file =
      echoed({"--backend", "sftp:h", "--config-file", (files.path / "config.json").string(), "locator", "/"}, plugins);
  EXPECT_EQ(from_file.out, R"({"user":"eve","host":"h"})" "\n") << from_file.err;
}

TEST(Backends, UsageErrorsOfTheBackendAndItsConfiguration) {
  plugin_folder plugins({"sftp", "ftp", "webdav", "smb", "upnp", "zecho"});
  dir_tree tree;
  struct usage_case {
    std::vector<std::string> args;
    std::string error;
  };
  // A key given both in the argument and in the configuration is refused rather than one winning
  // over the other. A name in upper case or with a path in it is an unknown backend. No echo
  // plugin is installed as "dir" here, so the cases with an unknown key or a wrong type reach the
  // real backend, and its bad_config still counts as a usage error.
  const usage_case cases[] = {
      {{"--backend", "nosuch", "ls"}, "unknown backend 'nosuch' (register_plugin 'nosuch': no tarnu-nosuch.so in "},
      {{"--backend", "nosuch:/x", "ls"}, "unknown backend 'nosuch:/x'"},
      {{"--backend", "Dir:/x", "ls"}, "unknown backend 'Dir:/x'"},
      {{"--backend", "../dir:/x", "ls"}, "unknown backend '../dir:/x'"},
      {{tree.backend(), "--config", R"({"root":"/"})", "ls"},
       "the configuration names \"root\", which --backend dir:" + tree.root.string() + " gives already"},
      {{"--backend", "sftp:u@h/p", "--config", R"({"host":"other"})", "ls"}, "names \"host\""},
      {{"--backend", "sftp:h:0", "ls"}, "the port must be 1..65535, not '0'"},
      {{"--backend", "sftp:h:http", "ls"}, "the port must be 1..65535, not 'http'"},
      {{"--backend", "sftp:@h", "ls"}, "no user before '@'"},
      {{"--backend", "sftp::22", "ls"}, "no host"},
      {{"--backend", "sftp:u:s3cret@h", "ls"}, "a password does not belong in the argument"},
      {{"--backend", "zecho:x", "ls"}, "backend 'zecho' takes no argument after ':'"},
      // A shipped backend named alone, with nothing that says where.
      {{"--backend", "dir", "ls"}, "backend 'dir' needs to know where: give dir:PATH (or the key \"root\" in --config)"},
      {{"--backend", "sftp", "--config", "{}", "ls"},
       "backend 'sftp' needs to know where: give sftp:[USER@]HOST[:PORT][/PATH] or sftp://"},
      {{"--backend", "webdav", "ls"}, "give webdav:URL, dav://HOST/PATH or davs://HOST/PATH"},
      {{"--backend", "sftp://h/%zz", "ls"}, "a '%' in the path is not followed by two hex digits of a byte"},
      {{"--backend", "sftp://h/a%00b", "ls"}, "a '%' in the path is not followed by two hex digits of a byte"},
      {{"--backend", "ftp://@h/", "ls"}, "backend 'ftp://@h/': no user before '@'"},
      {{"--backend", "dav:///x", "ls"}, "backend 'dav:///x': no host"},
      {{"--backend", "ftps://:21/x", "ls"}, "no host"},
      {{tree.backend(), "--config", R"({"colour":"red"})", "ls"}, "dir: open: unknown configuration key 'colour' (bad_config)"},
      {{"--backend", "dir", "--config", R"({"root":7})", "ls"}, "(bad_config)"},
      {{tree.backend(), "--config", R"({"colour":"red"})", "conform"}, "unknown configuration key 'colour'"},
      {{"--config", "{}", "--config-file", "c.json", "ls"}, "--config and --config-file exclude each other"},
  };
  for (const usage_case &c : cases) {
    const tool_run r = run_tool(c.args, {"", "", plugins.env()});
    SCOPED_TRACE(c.error);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(one_error_line(r, c.error));
    EXPECT_EQ(r.out, "");
  }
  // A password in the argument is refused without repeating it, alone or
  // with its user, whatever it holds ('@' or '/' among them).
  const std::string passwords[] = {"Zq7-hunter9", "Zq7@hunter9", "Zq7/hunter9", "/Zq7hunter9"};
  // The ways of writing a remote address: the short sftp form, a URL alone and NAME:URL. With four
  // passwords and two hosts, the 13 forms make 104 runs of the command.
  const std::string forms[] = {"sftp:",         "sftp://",     "ftp://",     "ftps://",      "dav://",
                               "davs://",       "http://",     "https://",   "smb://",       "smb:smb://",
                               "webdav:http://", "ftp:ftps://", "upnp:http://"};
  for (const std::string &password : passwords) {
    for (const std::string &host : {std::string("h.example"), std::string("h.example:2222/srv")}) {
      for (const std::string &form : forms) {
        const std::string arg = form + "alice:" + password + "@" + host;
        const tool_run r = run_tool({"--backend", arg, "ls"}, {"", "", plugins.env()});
        SCOPED_TRACE(arg);
        EXPECT_EQ(r.status, 2);
        EXPECT_TRUE(one_error_line(r, "a password does not belong in the argument"));
        // The last of the three is the ending that all four passwords share. It catches a message
        // that repeats only the part after an '@' or '/', which the whole password would not
        // match.
        for (const std::string &secret : {password, "alice:" + password, std::string("hunter9")})
          EXPECT_FALSE(has(r.err + r.out, secret)) << r.err << r.out;
      }
    }
  }
}

TEST(Backends, ANameHasAtMost32Characters) {
  // One name at the limit and one a character past it. Both plugins exist in the folder, so only
  // the length can make the difference.
  const std::string longest(32, 'n'), past(33, 'n');
  plugin_folder plugins({longest, past});
  const tool_run found = echoed({"--backend", longest, "locator", "/x"}, plugins);
  EXPECT_EQ(found.status, 0) << found.err;
  // Without --config the backend receives an empty JSON object, not an empty text.
  EXPECT_EQ(found.out, "{}\n");
  const tool_run refused = echoed({"--backend", past, "locator", "/x"}, plugins);
  EXPECT_EQ(refused.status, 2);
  EXPECT_TRUE(one_error_line(refused, "unknown backend '" + past + "' (fake, NAME[:ARG] or plugin:FILE.so;"));
  // tarnu backends lists only the names that --backend can select.
  const tool_run listed = echoed({"backends"}, plugins);
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_TRUE(has(listed.out, "\n" + longest + "  ")) << listed.out;
  // The long name contains the allowed one, so the check above asks for two spaces right after the
  // 32 characters, and this one asks for all 33.
  EXPECT_FALSE(has(listed.out, past)) << listed.out;
}

TEST(Backends, DirByNameAsTheOldDirOption) {
  dir_tree tree;
  // The root can be given as a key of the configuration or as the argument after "dir:"; both have
  // to lead to the same document.
  const tool_run named = run_tool({"--backend", "dir", "--config", R"({"root":")" + tree.root.string() + R"("})",
                                   "ls", "--json", "/a/b"});
  const tool_run arg = run_tool({tree.backend(), "ls", "--json", "/a/b"});
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(named.out, arg.out);
  EXPECT_TRUE(has(arg.out, R"("backend":"dir","path":"/a/b","count":1)")) << arg.out;
}

// --- Printing as pages arrive ---------------------------------------------

TEST(Interrupt, EarlierPagesAreOnStdoutWhileALaterPageIsHeld) {
  // Pages of 64 (the plugin's most); the page from entry 320 on is held.
  const tool_run r = run_tool({std::string("--backend=plugin:") + TARNU_HOLD_PLUGIN, "--config", R"({"hold_at":320})",
                               "ls", "/big"},
                              {"", "hold: waiting"});
  EXPECT_EQ(r.status, 130) << r.err;
  const std::vector<std::string> held = lines_of(r.out_at_interrupt);
  // Five calls of 64 entries were served before the sixth was held. 320 is past the 256 entries
  // from which the column widths are taken, so the rows have been printed by then rather than kept
  // back.
  ASSERT_EQ(held.size(), 320u) << r.err;
  EXPECT_TRUE(has(held.front(), "  f0000000"));
  EXPECT_TRUE(has(held.back(), "  f0000319"));
  // After the signal only the summary line is added: no row is repeated and none appears that was
  // not there before.
  EXPECT_EQ(r.out, r.out_at_interrupt + "320 entries (incomplete: cancelled)\n");
  // The last line on stderr says it, and no progress line is left.
  EXPECT_EQ(lines_of(r.err).back(), "cancelled") << r.err;
  EXPECT_FALSE(has(r.err, "\r")) << r.err;
}

TEST(Interrupt, AShortListingKeepsItsLayoutWhilePagesArrive) {
  // Widths come from the first 256 entries whatever the page size, so the
  // layout never depends on where pages end.
  const tool_run whole = run_tool({"ls", "/Films"});
  const tool_run paged = run_tool({"ls", "/Films", "--page-size", "1"});
  EXPECT_EQ(paged.out, whole.out);
}

TEST(Errors, ErrorLinesAndTablesEscapeControlsAndInvalidUtf8) {
  // C0 controls, invalid bytes and the C1 controls (U+009B is a terminal's
  // CSI) are escaped; U+00A0 and beyond are shown.
  const tool_run r = run_tool({"ls", "/a\x1b[2J\xff\xc3\xa9\xc2\x9b" "1m\xc2\xa0"});
  EXPECT_EQ(r.status, 1);
  // A doubled backslash stands for one in the output, so ESC is expected as the four characters
  // \x1B. The bytes C3 A9 are a valid "é" and are expected as they are. The literal is split
  // before "1m" because a hex escape takes in every hex digit that follows it.
  EXPECT_TRUE(one_error_line(r, "list '/a\\x1B[2J\\xFF\xc3\xa9\\xC2\\x9B1m\xc2\xa0': not_found (not_found)"))
      << r.err;
  scratch_dir tree;
  tree.write("root/x\xc2\x85y\xc2\x9fz", "");
  const tool_run table = run_tool({"--backend=dir:" + (tree.path / "root").string(), "ls"});
  EXPECT_EQ(table.status, 0) << table.err;
  // The same rule for a name that comes from the file system: U+0085 and U+009F lie within the C1
  // range and are shown byte by byte.
  EXPECT_TRUE(has(table.out, "  x\\xC2\\x85y\\xC2\\x9Fz\n")) << table.out;
}

namespace {

// A JSON string of text's bytes as they are (controls as \u00XX).
std::string json_text(const std::string &text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    char esc[8];
    // A quote or backslash gets its backslash here and is then added by the last branch. Bytes
    // from 80 up pass through unchanged, so the text has to be valid UTF-8 for the result to be
    // valid JSON.
    if (c == '"' || c == '\\') out += '\\';
    if (c < 0x20) {
      snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Each class of byte that a name or message can hold, and how the command
// shows it: controls, invalid UTF-8 and the characters that change the order
// a terminal shows text in become \xHH; the characters beside them show.
// character: valid UTF-8, so that a backend's name can hold it too.
struct escape_case {
  // Names the case in a failure message; it is not part of the data.
  const char *what;
  // The raw bytes, and the exact text expected for them in the output.
  std::string text, shown;
  bool character;
};

// Most cases sit on the edge of a range: C2 9F is escaped and C2 A0 beside it is shown. Invalid
// bytes are escaped one by one, and what follows them is read afresh: E2 80 "x" gives \xE2\x80x.
// In C2 C2 85 the first byte is a lead with nothing after it, and the other two form a C1 control,
// so all three are escaped.
const escape_case k_escapes[] = {
    {"C0 SOH", "\x01", "\\x01", true},
    {"C0 tab", "\t", "\\x09", true},
    {"C0 newline", "\n", "\\x0A", true},
    {"C0 ESC", "\x1b[2J", "\\x1B[2J", true},
    {"C0 last", "\x1f", "\\x1F", true},
    {"DEL", "~\x7f", "~\\x7F", true},
    {"C1 first", "\xc2\x80", "\\xC2\\x80", true},
    {"C1 CSI", "\xc2\x9b" "31m", "\\xC2\\x9B31m", true},
    {"C1 last", "\xc2\x9f", "\\xC2\\x9F", true},
    {"no-break space", "\xc2\xa0", "\xc2\xa0", true},
    {"U+061B", "\xd8\x9b", "\xd8\x9b", true},
    {"arabic letter mark", "\xd8\x9c", "\\xD8\\x9C", true},
    {"U+061D", "\xd8\x9d", "\xd8\x9d", true},
    {"zero width joiner", "\xe2\x80\x8d", "\xe2\x80\x8d", true},
    {"left-to-right mark", "\xe2\x80\x8e", "\\xE2\\x80\\x8E", true},
    {"right-to-left mark", "\xe2\x80\x8f", "\\xE2\\x80\\x8F", true},
    {"hyphen", "\xe2\x80\x90", "\xe2\x80\x90", true},
    {"U+2029", "\xe2\x80\xa9", "\xe2\x80\xa9", true},
    {"LRE", "\xe2\x80\xaa", "\\xE2\\x80\\xAA", true},
    {"RLO", "gpj\xe2\x80\xae" "exe", "gpj\\xE2\\x80\\xAEexe", true},
    {"PDF", "\xe2\x80\xac", "\\xE2\\x80\\xAC", true},
    {"U+202F", "\xe2\x80\xaf", "\xe2\x80\xaf", true},
    {"U+2065", "\xe2\x81\xa5", "\xe2\x81\xa5", true},
    {"LRI", "\xe2\x81\xa6", "\\xE2\\x81\\xA6", true},
    {"PDI", "\xe2\x81\xa9", "\\xE2\\x81\\xA9", true},
    {"U+206A", "\xe2\x81\xaa", "\xe2\x81\xaa", true},
    {"U+D7FF", "\xed\x9f\xbf", "\xed\x9f\xbf", true},
    {"four bytes", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", true},
    {"U+10FFFF", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf", true},
    {"lone continuation", "a\x80" "b", "a\\x80b", false},
    {"lone continuation BF", "\xbf", "\\xBF", false},
    {"overlong NUL", "\xc0\x80", "\\xC0\\x80", false},
    {"overlong two", "\xc1\xbf", "\\xC1\\xBF", false},
    {"overlong three", "\xe0\x9f\xbf", "\\xE0\\x9F\\xBF", false},
    {"overlong four", "\xf0\x8f\xbf\xbf", "\\xF0\\x8F\\xBF\\xBF", false},
    {"surrogate first", "\xed\xa0\x80", "\\xED\\xA0\\x80", false},
    {"surrogate last", "\xed\xbf\xbf", "\\xED\\xBF\\xBF", false},
    {"past U+10FFFF", "\xf4\x90\x80\x80", "\\xF4\\x90\\x80\\x80", false},
    {"lead F5", "\xf5\x80\x80\x80", "\\xF5\\x80\\x80\\x80", false},
    {"FE and FF", "\xfe\xff", "\\xFE\\xFF", false},
    {"three cut short", "\xe2\x80" "x", "\\xE2\\x80x", false},
    {"four cut short", "\xf0\x9f\x98" "x", "\\xF0\\x9F\\x98x", false},
    {"cut at the end", "\xc3", "\\xC3", false},
    {"a lead before a C1", "\xc2\xc2\x85", "\\xC2\\xC2\\x85", false},
};

} // namespace

TEST(Escapes, EveryClassOfByteInTheTableAndInAnErrorLine) {
  // The table: each character as a name and as a title, one entry each.
  std::string tree = R"({"name":"","children":[)";
  for (size_t i = 0; i < std::size(k_escapes); ++i) {
    // A tree is JSON and has to be valid UTF-8, so the invalid sequences are tried only in the
    // error line below.
    if (!k_escapes[i].character) continue;
    if (tree.back() != '[') tree += ',';
    // The index gives each entry a name of its own. The colons on both sides show where the tested
    // text begins and ends, even when it has no visible shape.
    const std::string tag = "e" + std::to_string(i) + ":";
    tree += "{\"name\":" + json_text(tag + k_escapes[i].text + ":") +
            ",\"title\":" + json_text("t" + k_escapes[i].text) + "}";
  }
  tree += "]}";
  const tool_run table = run_tool({"--tree", "-", "ls"}, {tree});
  EXPECT_EQ(table.status, 0) << table.err;
  EXPECT_EQ(table.err, "");
  const std::vector<std::string> lines = lines_of(table.out);
  for (size_t i = 0; i < std::size(k_escapes); ++i) {
    const escape_case &c = k_escapes[i];
    SCOPED_TRACE(c.what);
    // A message made of the text: a file the command cannot read.
    const tool_run err = run_tool({"--tree", "/nonexistent/" + c.text, "ls"});
    // The file name is quoted in the message, so a newline in it would break the error into two
    // lines and fail the check below.
    EXPECT_EQ(err.status, 1);
    EXPECT_TRUE(one_error_line(err, "tarnu: cannot read '/nonexistent/" + c.shown + "': No such file or directory"))
        << err.err;
    if (!c.character) continue;
    const std::string name = "  e" + std::to_string(i) + ":" + c.shown + ":";
    const std::string title = "  t" + c.shown;
    bool shown = false;
    // The name and title have to be in the same row, with the title at its very end, so a row that
    // was cut off or continued after the title does not match.
    for (const std::string &line : lines)
      shown = shown || (has(line, name) && line.size() >= title.size() &&
                        line.compare(line.size() - title.size(), title.size(), title) == 0);
    EXPECT_TRUE(shown) << "no row with '" << name << "' and '" << title << "' in:\n" << table.out;
  }
  // 29 of the cases can be names, and the summary makes 30. A newline, tab or other control
  // printed as it is would split a row or fail the match above.
  EXPECT_EQ(lines.size(), 30u) << table.out;

  // A lookup shows each text escaped: name, path, title, id and locator.
  const std::string one = R"({"name":"","children":[{"name":"s\u001b\u202e1","title":"\u009b","id":"\u2066x"}]})";
  const tool_run stat = run_tool({"--tree", "-", "stat", "/s\x1b\xe2\x80\xae" "1"}, {one});
  EXPECT_EQ(stat.status, 0) << stat.err;
  // The entry has no size, time or year, and none of them gets a line.
  EXPECT_EQ(stat.out,
            "name     s\\x1B\\xE2\\x80\\xAE1\n"
            "path     /s\\x1B\\xE2\\x80\\xAE1\n"
            "kind     file\n"
            "title    \\xC2\\x9B\n"
            "id       \\xE2\\x81\\xA6x\n");
  const tool_run locator = run_tool({"--tree", "-", "locator", "/s\x1b\xe2\x80\xae" "1"}, {one});
  EXPECT_EQ(locator.out, "fake:///s\\x1B\\xE2\\x80\\xAE1\n") << locator.err;
  // And conform's details, which name the folders it walked.
  const tool_run conform =
      run_tool({"--tree", "-", "conform"}, {R"({"name":"","children":[{"name":"s\u202e\u001b","children":[]}]})"});
  EXPECT_TRUE(has(conform.out, "  '/s\\xE2\\x80\\xAE\\x1B' rc=ok\n")) << conform.out;
}

namespace {

// A tar archive of one file, name and content, in the ustar format.
std::string one_file_tar(const std::string &name, const std::string &content) {
  // A header is one block of 512 bytes. The fields are written at their fixed places, and the
  // bytes left at zero serve as terminators and as empty fields. The name has to fit in the first
  // 100 bytes.
  std::string h(512, '\0');
  h.replace(0, name.size(), name);
  auto octal = [&h](size_t at, size_t width, unsigned long long v) {
    char buf[32];
    // A field of width 8 gets 7 octal digits with leading zeros, so 0644 becomes "0000644"; the
    // eighth byte stays NUL and ends the number.
    snprintf(buf, sizeof buf, "%0*llo", static_cast<int>(width - 1), v);
    h.replace(at, width - 1, buf);
  };
  octal(100, 8, 0644);
  octal(108, 8, 0);
  octal(116, 8, 0);
  octal(124, 12, content.size());
  octal(136, 12, 1700000000);
  h[156] = '0';
  h.replace(257, 6, std::string("ustar\0", 6));
  h.replace(263, 2, "00");
  // The checksum is taken with its own field filled with spaces, so this has to come before the
  // sum and after all other fields are set.
  h.replace(148, 8, "        ");
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  char chk[8];
  snprintf(chk, sizeof chk, "%06o", sum);
  // Six digits and a NUL take the first 7 bytes of the field; the eighth keeps its space.
  h.replace(148, 7, std::string(chk, 6) + '\0');
  // The content is filled up to a whole block: 2 bytes get 510 zeros. The outer remainder makes it
  // 0 rather than 512 when the content already ends on a block. Two empty blocks close the
  // archive.
  std::string body = content + std::string((512 - content.size() % 512) % 512, '\0');
  return h + body + std::string(1024, '\0');
}

} // namespace

TEST(Archive, AFileWhosePathIsNotUtf8IsListed) {
  scratch_dir tree;
  // The name has a byte that is not UTF-8 and the text "%41", which would become "A" if the path
  // were unescaped on its way to the backend, and the file would then not be found.
  tree.write("caf\xe9 %41.tar", one_file_tar("inside.txt", "in"));
  const tool_run r = run_tool({"--backend=archive:" + (tree.path / "caf\xe9 %41.tar").string(), "ls"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "  inside.txt\n")) << r.out;
}

TEST(Dir, ARootWhosePathIsNotUtf8IsListed) {
  // Such a path reaches the backend in the configuration's escaped form; a
  // '%' in it stays a '%'.
  scratch_dir tree;
  const std::string root = (tree.path / "caf\xe9 100%41").string();
  tree.write("caf\xe9 100%41/inside.txt", "in");
  const tool_run r = run_tool({"--backend=dir:" + root, "ls"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(has(r.out, "  inside.txt\n")) << r.out;
  const tool_run locator = run_tool({"--backend=dir:" + root, "locator", "/inside.txt"});
  // Both survive into the URL: the lone byte becomes %E9 and the '%' becomes %25, so "100%41"
  // reads "100%2541".
  EXPECT_TRUE(has(locator.out, "/caf%E9%20100%2541/inside.txt\n")) << locator.out << locator.err;
}

// --- Snapshot ---------------------------------------------------------------

namespace {

// Every folder path below (and with) root, as listed through args.
std::vector<std::string> folders_of(const std::vector<std::string> &args, const std::string &root) {
  // A stack of folders still to list: each one is taken off, listed once through the command, and
  // its sub-folders go on the stack and into the result. The order is of no importance to the
  // caller.
  std::vector<std::string> folders = {root}, todo = {root};
  while (!todo.empty()) {
    const std::string path = todo.back();
    todo.pop_back();
    std::vector<std::string> a = args;
    // The "--" ends the options, so the path is taken as a path whatever it looks like.
    a.insert(a.end(), {"ls", "--json", "--", path});
    const tool_run r = run_tool(a);
    yyjson_doc *doc = yyjson_read(r.out.data(), r.out.size(), 0);
    // yyjson accepts null here: a run that printed no valid document gives no items, and the loop
    // is skipped. The result then lacks those folders, which the caller notices when only the root
    // is left.
    yyjson_val *items = yyjson_obj_get(yyjson_doc_get_root(doc), "items");
    size_t i, max;
    yyjson_val *it;
    yyjson_arr_foreach(items, i, max, it) {
      if (yyjson_get_bool(yyjson_obj_get(it, "folder"))) {
        // Copied into a string because the text belongs to the document, which is freed below.
        const std::string p = yyjson_get_str(yyjson_obj_get(it, "path"));
        folders.push_back(p);
        todo.push_back(p);
      }
    }
    yyjson_doc_free(doc);
  }
  return folders;
}

// The listing document of path with the backend's id left out.
std::string listing_without_id(const std::vector<std::string> &args, const std::string &path) {
  std::vector<std::string> a = args;
  a.insert(a.end(), {"ls", "--json", "--", path});
  const tool_run r = run_tool(a);
  EXPECT_EQ(r.status, 0) << path << ": " << r.err;
  // The id comes first in the document, so cutting before the path leaves the path, the counts and
  // the items. If that key is missing, the whole output is compared instead.
  const size_t at = r.out.find(",\"path\":");
  return at == std::string::npos ? r.out : r.out.substr(at);
}

// Every folder listed through source equals the same through the snapshot.
void expect_round_trip(const std::vector<std::string> &source, const std::string &root, const scratch_dir &work) {
  std::vector<std::string> snap = source;
  snap.insert(snap.end(), {"snapshot", root});
  const tool_run r = run_tool(snap);
  // ASSERT returns from this function only, so the test that called it goes on with its next line.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Each call replaces the file of the one before, and tests that read snapshot.json afterwards
  // get the last snapshot taken.
  work.write("snapshot.json", r.out);
  const std::vector<std::string> fake = {"--tree", (work.path / "snapshot.json").string()};
  // The folders are collected from the source and not from the snapshot, so a folder that the
  // snapshot lost is still asked for and fails the comparison.
  const std::vector<std::string> folders = folders_of(source, root);
  EXPECT_GT(folders.size(), 1u);
  for (const std::string &folder : folders) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(listing_without_id(fake, folder), listing_without_id(source, folder));
  }
}

} // namespace

TEST(Snapshot, OfADirTreeListsTheSameThroughTheFake) {
  dir_tree tree;
  // Names that the document has to carry through JSON: a byte that is not UTF-8 here, quotes and a
  // backslash in the next file. The work folder is the tree itself, and snapshot.json lies beside
  // root/, outside what is listed.
  tree.write(std::string("root/a/bad\xff name"), "raw");
  tree.write("root/a/quote \"and\" back\\slash", "q");
  expect_round_trip({tree.backend()}, "/", tree);
  // Below a sub-folder: its folders keep their paths, and the fake holds
  // nothing beside them.
  expect_round_trip({tree.backend()}, "/a", tree);
  // This reads the snapshot of "/a" from the second call. The root of the fake holds "a" alone,
  // although the folder it was taken from has other entries beside it.
  const tool_run top = run_tool({"--tree", (tree.path / "snapshot.json").string(), "ls"});
  EXPECT_EQ(lines_of(top.out).back(), "1 entry") << top.out;
}

TEST(Snapshot, OfTheFakeKeepsTitlesYearsAndIds) {
  scratch_dir work;
  // An empty argument list means the fake with its built-in tree, so here the fake is compared
  // with itself by way of the document.
  expect_round_trip({}, "/", work);
  const tool_run r = run_tool({"--tree", (work.path / "snapshot.json").string(), "stat", "/Films/Alien (1979).mkv"});
  EXPECT_TRUE(has(r.out, "title    Alien\nyear     1979\nid       film-0001\n")) << r.out;

  // Paths that are not the folder's path, "/" and the name are kept.
  scratch_dir own;
  // The folder "a" has a path unlike its name, and "b" below it takes its path from that one. "c"
  // lies somewhere else altogether and is a folder only by its flag, having no children. A time of
  // 0 is a real time and has to stay apart from a missing one.
  own.write("tree.json", R"({"name":"","children":[{"name":"a","path":"/x/a-path","children":[)"
                         R"({"name":"b","size":1},{"name":"c","path":"/elsewhere/c","folder":true},{"name":"d","children":[]}]},)"
                         R"({"name":"e \"q\"","mtime_ms":0}]})");
  expect_round_trip({"--tree", (own.path / "tree.json").string()}, "/", work);
  const tool_run doc = run_tool({"--tree", (own.path / "tree.json").string(), "snapshot"});
  EXPECT_TRUE(has(doc.out, R"({"name":"a","path":"/x/a-path","children":[)")) << doc.out;
  // An entry whose path is its folder's path, "/" and its name is written without a path, while
  // "a" above keeps the one it was given.
  EXPECT_TRUE(has(doc.out, R"({"name":"b","size":1})")) << doc.out;
}

TEST(Snapshot, ALimitOrCtrlCSaysSoAndFails) {
  dir_tree tree;
  // The limits are tried on the 8 entries below root/: Zed, a, a/b, a/b/c.txt, empty, "Ünïcödé
  // name.txt", 日本語 and the file in it.
  const tool_run limited = run_tool({tree.backend(), "snapshot", "--max-entries", "3"});
  EXPECT_EQ(limited.status, 1);
  EXPECT_TRUE(one_error_line(limited, "snapshot cut short: --max-entries 3 reached; the document holds the first 3 entries"));
  // Depth 1 lists the root alone and leaves its three folders a, empty and 日本語 unwalked, so the
  // message is in the plural.
  const tool_run shallow = run_tool({tree.backend(), "snapshot", "--depth", "1"});
  EXPECT_EQ(shallow.status, 1);
  EXPECT_TRUE(one_error_line(shallow, "folders at --depth 1 were not walked")) << shallow.err;
  // What was written is still a tree the fake reads.
  tree.write("limited.json", limited.out);
  const tool_run read = run_tool({"--tree", (tree.path / "limited.json").string(), "ls"});
  // A document that was cut short is still closed properly, so only the exit status and the line
  // on stderr tell it from a full one.
  EXPECT_EQ(read.status, 0) << read.err;
  const tool_run one = run_tool({tree.backend(), "snapshot", "--depth", "2"});
  // Depth 2 also lists those three folders, and what remains is a/b: one folder, and a message in
  // the singular. Depth 3 below reaches its file and leaves nothing out.
  EXPECT_TRUE(one_error_line(one, "snapshot cut short: 1 folder at --depth 2 was not walked")) << one.err;
  // As many entries as the tree holds is no limit; one fewer is.
  EXPECT_EQ(run_tool({tree.backend(), "snapshot", "--max-entries", "8"}).status, 0);
  const tool_run one_short = run_tool({tree.backend(), "snapshot", "--max-entries", "7"});
  EXPECT_EQ(one_short.status, 1);
  EXPECT_TRUE(one_error_line(one_short, "the document holds the first 7 entries")) << one_short.err;
  // A depth that holds every folder is no limit.
  EXPECT_EQ(run_tool({tree.backend(), "snapshot", "--depth", "3"}).status, 0);

  const tool_run cancelled = run_tool({std::string("--backend=plugin:") + TARNU_HOLD_PLUGIN, "--config",
                                       R"({"hold_at":64})", "snapshot"},
                                      {"", "hold: waiting"});
  EXPECT_EQ(cancelled.status, 130) << cancelled.err;
  // A cancelled snapshot leaves stdout empty, unlike one stopped by a limit, which prints the
  // entries it has.
  EXPECT_EQ(cancelled.out, "");
  EXPECT_EQ(lines_of(cancelled.err).back(), "cancelled");
  EXPECT_TRUE(has(cancelled.err, "hold: cancelled\n")) << "the listing waited out its hold";
}
