// SPDX-License-Identifier: MIT
// The pieces every shipped backend shares, on their own.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "backend_testing.h"
#include "config.h"
#include "folder_limit.h"
#include "locator.h"
#include "lookup.h"
#include "names.h"
#include "paths.h"
#include "snapshot.h"

namespace {

// Takes the length from one function and the text from another, and checks that they agree: a
// longer text would run past the string made for it.
std::string show(const std::string &raw) {
  std::string out(bk_name_shown_len(raw.data(), raw.size()), '?');
  EXPECT_EQ(bk_name_show(raw.data(), raw.size(), &out[0]), out.size());
  return out;
}

// Reading back never makes a name longer, since an escape of three characters becomes one byte, so
// the shown size is room enough; "bad%FF" takes 6 bytes and gives 4.
std::string read_back(const std::string &shown) {
  std::string out(shown.size(), '?');
  out.resize(bk_name_read(shown.data(), shown.size(), &out[0]));
  return out;
}

TEST(NameScheme, ShowsEveryNameAsOneValidSegmentAndReadsItBack) {
  // Raw names are std::string, so that one can hold a NUL. The literal "\xc3\xbc" "ber" is split
  // because "b" and "e" are hex digits and would be taken into the escape before them.
  struct {
    std::string raw, shown;
  } const cases[] = {
      {"plain.txt", "plain.txt"},
      {"with space", "with space"},
      {"\xc3\xbc" "ber", "\xc3\xbc" "ber"},        // valid UTF-8 stays
      {"100%", "100%"},                            // a lone "%" stays
      {"50%off", "50%off"},                        // "%" before non-hex stays
      {"a%41", "a%2541"},                          // looks escaped: escaped
      {"bad\xff", "bad%FF"},                       // an invalid byte
      {"bad\xff%", "bad%FF%25"},                   // with a "%" in the same name
      {"a/b", "a%2Fb"},                            // a slash
      {"\xc0\xaf", "%C0%AF"},                      // an overlong form
      {"\xed\xa0\x80", "%ED%A0%80"},               // an encoded surrogate
      {"\xf4\x90\x80\x80", "%F4%90%80%80"},        // above U+10FFFF
      {"\xe2\x82", "%E2%82"},                      // a cut character
      {std::string("nul\0x", 5), "nul%00x"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(show(c.raw), c.shown) << c.raw;
    EXPECT_EQ(read_back(c.shown), c.raw) << c.shown;
    // bk_name_needs_escape must be true for exactly those names whose shown form differs from the
    // raw one.
    EXPECT_EQ(bk_name_needs_escape(c.raw.data(), c.raw.size()), c.raw != c.shown) << c.raw;
  }
}

// A clash would make two files of a folder share one path. The raw byte 0xFF is shown as "%FF", so
// the raw name "%FF" must be shown otherwise, as "%25FF".
TEST(NameScheme, NoTwoRawNamesAreShownAlike) {
  // Every name of up to three bytes from a small alphabet that holds the
  // troublesome bytes: all shown forms differ, and all read back.
  const char alphabet[] = {'a', '%', '4', '1', 'F', '/', '\xff', '\xc3', '\xbc'};
  // Each round appends every byte of the alphabet to the longest names so far, which gives 1 + 9 +
  // 81 + 729 = 820 names, none of them twice.
  std::vector<std::string> names = {""};
  for (int len = 0; len < 3; ++len) {
    // Fixed before the loop, because names grows inside it and the new names belong to the next
    // round.
    const size_t n = names.size();
    for (size_t i = 0; i < n; ++i)
      for (char c : alphabet)
        if (names[i].size() == static_cast<size_t>(len)) names.push_back(names[i] + c);
  }
  std::vector<std::string> shown;
  for (const std::string &raw : names) {
    const std::string s = show(raw);
    ASSERT_EQ(read_back(s), raw);
    ASSERT_EQ(s.find('/'), std::string::npos) << raw;
    shown.push_back(s);
  }
  // Sorting puts equal forms side by side, so looking at neighbours is enough to find a repeat.
  std::sort(shown.begin(), shown.end());
  EXPECT_EQ(std::adjacent_find(shown.begin(), shown.end()), shown.end());
}

// Repeated and trailing slashes vanish, and an empty path means the root, but any other path must
// start with "/". Only a whole segment "." or ".." is refused; "..c" is an ordinary name.
TEST(RequestPaths, CanonicalFormAndRefusals) {
  struct {
    const char *path;
    int code;
    // Null where the call must fail, so no text is compared.
    const char *canon;
  } const cases[] = {
      {"", 0, "/"},          {"/", 0, "/"},          {"//a///b//", 0, "/a/b"}, {"/a.b/..c", 0, "/a.b/..c"},
      {"a", TARNU_INVALID_ARG, nullptr},  {"/a/./b", TARNU_INVALID_ARG, nullptr},
      {"/..", TARNU_INVALID_ARG, nullptr}, {"/a/../b", TARNU_INVALID_ARG, nullptr},
  };
  for (const auto &c : cases) {
    // Starts as null so that the free below is harmless when a refused path leaves it unset.
    char *canon = nullptr;
    EXPECT_EQ(bk_canonical("t", "list", c.path, &canon), c.code) << c.path;
    if (c.canon) {
      EXPECT_STREQ(canon, c.canon);
    }
    free(canon);
  }
}

// A raw path is one C string with "/" between segments, so a segment that reads back with a "/" or
// a NUL in it could not be told from another path. Such a request gets TARNU_NOT_FOUND, not
// TARNU_INVALID_ARG: the path is well formed, but no entry can have that name.
TEST(RequestPaths, RawPathsReadEachSegmentBackAndRefuseWhatNamesNothing) {
  struct {
    const char *canon;
    int code;
    std::string raw;
  } const cases[] = {
      {"/", 0, "/"},
      {"/a%2541/bad%FF", 0, "/a%41/bad\xff"},
      {"/100%", 0, "/100%"},
      {"/%2E%2E", TARNU_NOT_FOUND, ""},   // would read back as ".."
      {"/%2E", TARNU_NOT_FOUND, ""},
      {"/a%2Fb", TARNU_NOT_FOUND, ""},    // would hold a "/"
      {"/a%00b", TARNU_NOT_FOUND, ""},
  };
  for (const auto &c : cases) {
    char *raw = nullptr;
    EXPECT_EQ(bk_raw_path("t", "stat", c.canon, &raw), c.code) << c.canon;
    if (c.code == 0) {
      EXPECT_EQ(std::string(raw), c.raw);
    }
    free(raw);
  }
}

// A folder source for the pager: names given by the test, reads counted.
struct source {
  std::vector<std::string> names;
  int reads = 0;
  // When not 0, the status each read returns before it adds a name.
  int fail = 0;
};

// Gives each name its raw length as size and -5 as time, with F_SIZE alone set, so the items
// served must show F_SIZE and nothing else. An error from bk_snapshot_add, such as a passed folder
// limit, is handed on unchanged.
int read_source(void *ctx, const char *, bk_snapshot *snap, const volatile int *) {
  source *s = static_cast<source *>(ctx);
  // Counted before the failure check, so a read that fails counts too.
  ++s->reads;
  if (s->fail) return s->fail;
  for (const std::string &n : s->names)
    if (const int rc = bk_snapshot_add(snap, n.data(), n.size(), 0, F_SIZE, static_cast<int64_t>(n.size()), -5))
      return rc;
  return 0;
}

// One page, copied out of the request so that it can still be compared after later calls on the
// same lister. The cursor stays empty on the last page.
struct page_result {
  int rc;
  std::vector<std::string> paths;
  bool more;
  std::string cursor;
};

// Asks for one page as a host would: cap items with their struct_size set and size and time at -1
// for unknown, then one bk_list call that reads through read_source. A null cursor asks for the
// first page.
page_result page(bk_lister *l, source *src, const char *path, const char *cursor, uint64_t cap) {
  std::vector<tarnu_item> items(cap);
  for (tarnu_item &it : items) {
    it = tarnu_item{};
    it.struct_size = sizeof it;
    it.size = it.mtime_ms = -1;
  }
  tarnu_list_request req = {};
  req.struct_size = sizeof req;
  req.cursor = cursor;
  req.items = items.data();
  req.cap = cap;
  page_result r;
  r.rc = bk_list(l, path, &req, read_source, src);
  for (uint64_t i = 0; r.rc == 0 && i < req.count; ++i) {
    r.paths.push_back(items[i].path);
    // Compares pointers, not text: name must point into the item's own path.
    EXPECT_EQ(items[i].name, strrchr(items[i].path, '/') + 1);
    EXPECT_EQ(items[i].fields, F_SIZE) << "a negative time is dropped";
  }
  r.more = req.more != 0;
  // next_cursor is copied only when there is more, as a std::string must not be made from a null
  // pointer.
  if (r.more) r.cursor = req.next_cursor;
  return r;
}

TEST(SnapshotPaging, SortsDedupesAndServesPagesFromOneRead) {
  source src;
  src.names = {"b", "a", "c", "a", ".", "..", "", "bad\xff"};
  bk_lister l = {};
  l.backend = "t";
  page_result p1 = page(&l, &src, "//x/", nullptr, 2);
  ASSERT_EQ(p1.rc, 0);
  EXPECT_EQ(p1.paths, (std::vector<std::string>{"/x/a", "/x/b"}));
  ASSERT_TRUE(p1.more);
  page_result p2 = page(&l, &src, "/x", p1.cursor.c_str(), 2);
  EXPECT_EQ(p2.paths, (std::vector<std::string>{"/x/bad%FF", "/x/c"}));
  EXPECT_FALSE(p2.more);
  EXPECT_EQ(src.reads, 1) << "later pages come from the snapshot";

  // The same cursor again is served again; a cursor of an older snapshot,
  // or of another folder, reads the folder anew and keeps its position.
  EXPECT_EQ(page(&l, &src, "/x", p1.cursor.c_str(), 2).paths, p2.paths);
  EXPECT_EQ(src.reads, 1);
  page_result fresh = page(&l, &src, "/x", nullptr, 1);
  EXPECT_EQ(src.reads, 2);
  src.names = {"only"};
  page_result stale = page(&l, &src, "/x", p1.cursor.c_str(), 2);
  EXPECT_EQ(src.reads, 3);
  EXPECT_EQ(stale.rc, 0);
  EXPECT_TRUE(stale.paths.empty()) << "position 2 lies past the shrunk folder";
  EXPECT_EQ(page(&l, &src, "/y", fresh.cursor.c_str(), 5).paths, std::vector<std::string>{})
      << "a cursor of another folder reads that folder, from the cursor's position";
  EXPECT_EQ(src.reads, 4);

  // Cursors that are none of ours, and a position past the very snapshot
  // the cursor names.
  page_result held = page(&l, &src, "/y", nullptr, 5);
  const std::string gen = std::to_string(l.generation);
  for (const std::string &bad : std::vector<std::string>{"x", "1", "1:", ":1", "1:2x", "99999999999999999999:0", gen + ":2"})
    EXPECT_EQ(page(&l, &src, "/y", bad.c_str(), 5).rc, TARNU_INVALID_ARG) << bad;
  // The cursor of the snapshot held right now, given for another folder:
  // that folder is read, never the held one served under its name.
  src.names = {"p", "q", "r"};
  page_result first = page(&l, &src, "/x", nullptr, 1);
  ASSERT_TRUE(first.more);
  EXPECT_EQ(src.reads, 6);
  page_result other = page(&l, &src, "/y", first.cursor.c_str(), 5);
  EXPECT_EQ(other.paths, (std::vector<std::string>{"/y/q", "/y/r"}));
  EXPECT_EQ(src.reads, 7);
  bk_lister_free(&l);
}

// Names that tie in their first eight bytes, are prefixes of one another or
// are shorter than eight bytes, in an order of their own and with repeats:
// the snapshot holds each once, in the order of their bytes.
TEST(SnapshotPaging, SortsByTheBytesOfTheNamesWhateverTheirLength) {
  source src;
  const char alphabet[] = {'a', 'b', 'Z', '~', ' '};
  // A fixed seed gives the same names on every run, so a failure can be repeated.
  uint32_t seed = 12345;
  // The product wraps at 32 bits as unsigned arithmetic does. The upper half is used because the
  // low bits of such a generator repeat after a short cycle.
  auto next = [&seed] { return (seed = seed * 1103515245u + 12345u) >> 16; };
  for (int i = 0; i < 600; ++i) {
    // Lengths run from 1 to 12, to either side of the eight bytes.
    const size_t len = 1 + next() % 12;
    // A shared stem makes many names tie in their first eight bytes.
    std::string name = next() % 2 ? std::string("aaaaaaaa").substr(0, len) : std::string();
    while (name.size() < len) name += alphabet[next() % sizeof alphabet];
    if (name.back() == ' ') name.back() = 'a';
    src.names.push_back(name);
  }
  std::vector<std::string> want;
  // The expected paths can be built from the raw names because none holds a "%", a "/" or a byte
  // outside ASCII. The shared "/x/" does not change their order.
  for (const std::string &n : src.names) want.push_back("/x/" + n);
  std::sort(want.begin(), want.end());
  // unique drops only neighbours that are equal, so it has to follow the sort.
  want.erase(std::unique(want.begin(), want.end()), want.end());
  bk_lister l = {};
  l.backend = "t";
  // The cap is above the 600 names made, so one page holds them all.
  const page_result all = page(&l, &src, "/x", nullptr, 1000);
  ASSERT_EQ(all.rc, 0);
  EXPECT_EQ(all.paths, want);
  bk_lister_free(&l);
}

TEST(SnapshotPaging, AFailedReadKeepsTheSnapshotHeld) {
  source src;
  src.names = {"a", "b"};
  bk_lister l = {};
  l.backend = "t";
  page_result p1 = page(&l, &src, "/", nullptr, 1);
  // Stays set to the end of the test. The second page of "/" can therefore succeed only from the
  // snapshot held since p1: had the failed read of /other dropped it, the folder would be read
  // again and fail as well.
  src.fail = TARNU_ACCESS;
  EXPECT_EQ(page(&l, &src, "/other", nullptr, 1).rc, TARNU_ACCESS);
  page_result p2 = page(&l, &src, "/", p1.cursor.c_str(), 1);
  EXPECT_EQ(p2.rc, 0);
  EXPECT_EQ(p2.paths, (std::vector<std::string>{"/b"}));
  bk_lister_free(&l);
}

TEST(SnapshotPaging, AFolderPastItsLimitFails) {
  // Skipped names count for nothing; bytes are those of the names as read.
  // (The message, naming the key, is checked through a backend's tests.)
  struct {
    std::vector<std::string> names;
    bk_folder_limit limit;
    int rc;
  } const cases[] = {
      {{"a", "b", "c", ".", ""}, {3, 0}, 0},
      {{"a", "b", "c", "d"}, {3, 0}, TARNU_TRANSPORT},
      {{"abc", "de"}, {0, 5}, 0},
      {{"abc", "def"}, {0, 5}, TARNU_TRANSPORT},
      {{"abcde"}, {0, 5}, 0},
      {{"abcdef"}, {0, 5}, TARNU_TRANSPORT},  // the first name alone past the bytes
      {{"a"}, {1, 0}, 0},
      {{"a", "b"}, {1, 0}, TARNU_TRANSPORT},
  };
  for (const auto &c : cases) {
    source src;
    src.names = c.names;
    bk_lister l = {};
    l.backend = "t";
    l.limit = c.limit;
    EXPECT_EQ(page(&l, &src, "/big", nullptr, 10).rc, c.rc) << c.names.size();
    bk_lister_free(&l);
  }
}

// The limit's keys, each at its largest value and one past it; absent keys
// keep the defaults.
TEST(SnapshotPaging, TheFolderLimitIsReadFromItsKeys) {
  static const char *const keys[] = {BK_FOLDER_LIMIT_KEYS, nullptr};
  struct {
    const char *text;
    int rc;
    uint64_t entries, bytes;
  } const cases[] = {
      {"{}", 0, BK_FOLDER_MAX_ENTRIES, BK_FOLDER_MAX_BYTES},
      {"{\"max_folder_entries\":1,\"max_folder_bytes\":1}", 0, 1, 1},
      {"{\"max_folder_entries\":0}", TARNU_BAD_CONFIG, 0, 0},
      {"{\"max_folder_bytes\":0}", TARNU_BAD_CONFIG, 0, 0},
      {"{\"max_folder_entries\":4294967294}", 0, 4294967294ull, BK_FOLDER_MAX_BYTES},
      {"{\"max_folder_entries\":4294967295}", TARNU_BAD_CONFIG, 0, 0},
      {"{\"max_folder_bytes\":1099511627776}", 0, BK_FOLDER_MAX_ENTRIES, 1ull << 40},
      {"{\"max_folder_bytes\":1099511627777}", TARNU_BAD_CONFIG, 0, 0},
  };
  for (const auto &c : cases) {
    bk_config cfg;
    ASSERT_EQ(bk_config_read(&cfg, "t", c.text, keys), 0) << c.text;
    bk_folder_limit limit;
    EXPECT_EQ(bk_config_folder_limit(&cfg, &limit), c.rc) << c.text;
    if (!c.rc) {
      EXPECT_EQ(limit.max_entries, c.entries) << c.text;
      EXPECT_EQ(limit.max_bytes, c.bytes) << c.text;
    }
    bk_config_free(&cfg);
  }
}

// A backend's side of stat and locator over a few raw paths; the path
// rules, the record fill and the locator's end are the skeleton's.
struct toy_node {
  std::string key; // raw segments, each after a "|"; "" for the root
  bool folder;
  int64_t size, mtime;
};
// A backend that notes what the skeleton hands it: how often it was asked, the segments of the
// last path, and whether that path came with a raw text.
struct toy {
  std::vector<toy_node> nodes;
  int described = 0;
  std::string seen_key;
  bool seen_text = false;
};

// The segments lie end to end in bytes with no separator, and lens tells where each one stops. For
// /docs/a.txt that is "docsa.txt" with lengths 4 and 5, which gives "|docs|a.txt". A root has no
// segments and gives "".
std::string key_of(const bk_segments &raw) {
  std::string k;
  const char *b = raw.bytes;
  // The step adds the length of the segment just used and only then moves i on, so b and i stay
  // together.
  for (size_t i = 0; i < raw.n; b += raw.lens[i++]) k += "|" + std::string(b, raw.lens[i]);
  return k;
}

int toy_describe(void *ctx, const bk_path *p, bk_found *out) {
  toy *t = static_cast<toy *>(ctx);
  // The count and the key are noted before the search, so they also tell of paths that turn out
  // not to exist.
  ++t->described;
  t->seen_key = key_of(p->raw);
  t->seen_text = p->raw_text != nullptr;
  for (const toy_node &n : t->nodes) {
    if (n.key != t->seen_key) continue;
    *out = bk_found{n.folder ? 1 : 0, F_SIZE | F_MTIME, n.size, n.mtime};
    return 0;
  }
  return TARNU_NOT_FOUND;
}

// Reads raw_text without a check, so it must not be reached through a lookup whose names may hold
// "/", where that pointer is null. The test of such names below calls bk_stat alone.
int toy_locate(void *, const bk_path *p, const bk_found *, bk_out *o) {
  bk_out_put(o, "toy:", 4);
  bk_out_put(o, p->raw_text, strlen(p->raw_text));
  return 0;
}

toy toy_tree() {
  toy t;
  t.nodes = {{"", true, -1, -1},
             {"|docs", true, 4096, 7000},             // a folder's size is never shown
             {"|docs|a.txt", false, 3, 5000},
             {"|caf\xe9.txt", false, 1, 1},
             {"|aA", false, 2, 2},
             {"|neg", false, -1, -5}};                 // negative values drop their bits
  return t;
}

// A record as a caller must hand it in: struct_size set, size and time at -1 for unknown. Where a
// field's bit is not set, the cases below expect that -1 still to be there.
tarnu_item preset() {
  tarnu_item it = {};
  it.struct_size = sizeof it;
  it.size = it.mtime_ms = -1;
  return it;
}

TEST(StatAndLocator, PathRulesAndRecordsAreTheSkeletons) {
  const bk_lookup lk = {"t", false, toy_describe, toy_locate};
  // 4096 bytes with the slash, which still reach the backend, and 4097, which must be refused
  // before it is asked.
  const std::string at_limit = "/" + std::string(4095, 'p'), over = "/" + std::string(4096, 'p');
  struct {
    const char *path;
    int code;
    bool described;            // whether the backend was asked at all
    const char *shown;         // the record's path
    uint32_t fields;
    int64_t size, mtime;
  } const cases[] = {
      {"", 0, true, "/", 0, -1, -1},
      {"//docs/", 0, true, "/docs", F_MTIME, -1, 7000},
      {"/docs/a.txt", 0, true, "/docs/a.txt", F_SIZE | F_MTIME, 3, 5000},
      {"/docs/a.txt/", TARNU_NOT_FOUND, true, nullptr, 0, 0, 0},     // a slash after a file
      {"/caf%E9.txt", 0, true, "/caf%E9.txt", F_SIZE | F_MTIME, 1, 1},
      {"/a%41", 0, true, "/aA", F_SIZE | F_MTIME, 2, 2},            // shown as a listing shows it
      {"/neg", 0, true, "/neg", 0, -1, -1},
      {"/nope", TARNU_NOT_FOUND, true, nullptr, 0, 0, 0},
      {"docs", TARNU_INVALID_ARG, false, nullptr, 0, 0, 0},
      {"/docs/../x", TARNU_INVALID_ARG, false, nullptr, 0, 0, 0},
      {"/a%2Fb", TARNU_NOT_FOUND, false, nullptr, 0, 0, 0},         // no name here holds "/"
      {"/%2E%2E", TARNU_NOT_FOUND, false, nullptr, 0, 0, 0},
      {at_limit.c_str(), TARNU_NOT_FOUND, true, nullptr, 0, 0, 0},
      {over.c_str(), TARNU_INVALID_ARG, false, nullptr, 0, 0, 0},
      {nullptr, TARNU_INVALID_ARG, false, nullptr, 0, 0, 0},
  };
  bk_texts texts = {};
  for (const auto &c : cases) {
    // A null path needs its own label, as a std::string cannot be made from it.
    const std::string name = c.path ? std::string(c.path).substr(0, 40) : "NULL";
    // A new toy for each case, so that described counts the calls of this case alone.
    toy t = toy_tree();
    tarnu_item it = preset();
    EXPECT_EQ(bk_stat(&lk, &t, true, c.path, &it, &texts), c.code) << name;
    EXPECT_EQ(t.described > 0, c.described) << name;
    if (c.code == 0) {
      EXPECT_STREQ(it.path, c.shown) << name;
      // Compares pointers: name must be the tail of path itself, not a copy of it.
      EXPECT_EQ(it.name, bk_last_segment(it.path)) << name;
      EXPECT_EQ(it.fields, c.fields) << name;
      EXPECT_EQ(it.size, c.size) << name;
      EXPECT_EQ(it.mtime_ms, c.mtime) << name;
    }
  }
  bk_texts_free(&texts);

  // list refuses the same over-long path as stat and locator.
  toy t = toy_tree();
  char buf[64];
  EXPECT_EQ(bk_locator(&lk, &t, true, over.c_str(), buf, sizeof buf), TARNU_INVALID_ARG);
  source src;
  bk_lister l = {};
  l.backend = "t";
  EXPECT_EQ(page(&l, &src, over.c_str(), nullptr, 4).rc, TARNU_INVALID_ARG);
  // The path was refused before the folder source was called.
  EXPECT_EQ(src.reads, 0);
  bk_lister_free(&l);

  // Not open, and no record or buffer: refused before the backend is asked.
  tarnu_item it = preset();
  EXPECT_EQ(bk_stat(&lk, &t, false, "/docs", &it, &texts), TARNU_NOT_OPEN);
  EXPECT_EQ(bk_stat(&lk, &t, true, "/docs", nullptr, &texts), TARNU_INVALID_ARG);
  EXPECT_EQ(bk_locator(&lk, &t, false, "/docs/a.txt", buf, sizeof buf), TARNU_NOT_OPEN);
  EXPECT_EQ(bk_locator(&lk, &t, true, "/docs/a.txt", nullptr, 64), TARNU_INVALID_ARG);
  EXPECT_EQ(t.described, 0) << "every one of these is refused before the backend is asked";
}

TEST(StatAndLocator, LocatorsOfFilesOnly) {
  const bk_lookup lk = {"t", false, toy_describe, toy_locate};
  struct {
    const char *path;
    // The length told to bk_locator, below the 80 bytes buf really has. "toy:/docs/a.txt" is 15
    // characters and needs 16 with its NUL, so a cap of 15 must fail.
    uint64_t cap;
    int code;
    const char *text;
  } const cases[] = {
      {"/docs/a.txt", 64, 0, "toy:/docs/a.txt"},
      {"/caf%E9.txt", 64, 0, "toy:/caf\xe9.txt"},
      {"/docs", 64, TARNU_INVALID_ARG, nullptr},        // a folder has none
      {"/", 64, TARNU_INVALID_ARG, nullptr},
      {"/docs/a.txt/", 64, TARNU_NOT_FOUND, nullptr},
      {"/docs/a.txt", 15, TARNU_INVALID_ARG, nullptr},  // no room for the NUL
  };
  for (const auto &c : cases) {
    toy t = toy_tree();
    char buf[80];
    memset(buf, 'Z', sizeof buf);
    EXPECT_EQ(bk_locator(&lk, &t, true, c.path, buf, c.cap), c.code) << c.path;
    if (c.text) {
      EXPECT_STREQ(buf, c.text);
    }
    // The fill from cap on must be untouched, whether the call succeeded or not.
    for (size_t i = c.cap; i < sizeof buf; ++i) ASSERT_EQ(buf[i], 'Z') << c.path << " byte " << i;
  }

  // Where names may hold "/", such a segment reaches the backend whole,
  // with no raw text.
  const bk_lookup slashes = {"t", true, toy_describe, toy_locate};
  toy t = toy_tree();
  // The key has one "|", so it stands for a single segment "a/b" and not for a file b in a folder
  // a.
  t.nodes.push_back({"|a/b", false, 1, 1});
  tarnu_item it = preset();
  bk_texts texts = {};
  EXPECT_EQ(bk_stat(&slashes, &t, true, "/a%2Fb", &it, &texts), 0);
  EXPECT_EQ(t.seen_key, "|a/b");
  EXPECT_FALSE(t.seen_text);
  EXPECT_STREQ(it.path, "/a%2Fb");
  bk_texts_free(&texts);
}

TEST(Configuration, KeysAndValuesAreChecked) {
  static const char *const keys[] = {"s", "b", "n", "password_file", nullptr};
  bk_testing::temp_dir tmp;
  const std::string secret = tmp.file("pw", "hunter2\r\nsecond line\n");
  struct {
    std::string text;
    // What reading the text gives, then what the first failing getter gives. The second means
    // nothing when the first is an error.
    int read_rc, get_rc;
  } const cases[] = {
      {"{\"s\":\"x\",\"b\":true,\"n\":5}", 0, 0},
      {"{\"t\":1}", TARNU_BAD_CONFIG, 0},
      {"[1]", TARNU_BAD_CONFIG, 0},
      {"{", TARNU_BAD_CONFIG, 0},
      {"{\"s\":1}", 0, TARNU_BAD_CONFIG},
      {"{\"b\":\"yes\"}", 0, TARNU_BAD_CONFIG},
      {"{\"n\":-1}", 0, TARNU_BAD_CONFIG},
      {"{\"n\":100001}", 0, TARNU_BAD_CONFIG},
      {"{\"password_file\":\"/nonexistent/pw\"}", 0, TARNU_BAD_CONFIG},
  };
  for (const auto &c : cases) {
    bk_config cfg;
    ASSERT_EQ(bk_config_read(&cfg, "t", c.text.c_str(), keys), c.read_rc) << c.text;
    // After a failed read the config is not used and not freed, just as index_open treats it.
    if (c.read_rc) continue;
    const char *s;
    bool b;
    uint64_t n;
    char *pw;
    // The getters run until one fails, and each bad case has a single bad value, so rc is the
    // answer for that value. No key is required here: the first case leaves out password_file and
    // still succeeds.
    int rc = bk_config_string(&cfg, "s", false, &s);
    if (!rc) rc = bk_config_bool(&cfg, "b", false, &b);
    // A missing key gives 7, and 1 to 100000 are allowed, so -1 and 100001 fall outside on either
    // side.
    if (!rc) rc = bk_config_uint(&cfg, "n", 7, 1, 100000, &n);
    if (!rc) rc = bk_config_secret(&cfg, "password_file", &pw);
    EXPECT_EQ(rc, c.get_rc) << c.text;
    // pw is set only when bk_config_secret was reached and succeeded.
    if (!rc) bk_secret_free(pw);
    bk_config_free(&cfg);
  }
  bk_config cfg;
  const std::string text = "{\"password_file\":" + bk_testing::json_quote(secret) + "}";
  ASSERT_EQ(bk_config_read(&cfg, "t", text.c_str(), keys), 0);
  char *pw = nullptr;
  ASSERT_EQ(bk_config_secret(&cfg, "password_file", &pw), 0);
  EXPECT_STREQ(pw, "hunter2") << "the first line, without its line end";
  bk_secret_free(pw);
  uint64_t n;
  // The text has no "n", so the default comes back.
  EXPECT_EQ(bk_config_uint(&cfg, "n", 7, 1, 10, &n), 0);
  EXPECT_EQ(n, 7u);
  bk_config_free(&cfg);
}

// An object with the one key "escaped" lets a JSON text stand for bytes that are not valid UTF-8,
// by "%" and two hex digits of either case. Every "%" must start such a pair, and "%00" is
// refused, since the value is handed out as a C string and would end there.
TEST(Configuration, EscapedTextsStandForTheirBytes) {
  static const char *const keys[] = {"s", "t", nullptr};
  struct {
    const char *value;
    int rc;
    std::string want;
  } const cases[] = {
      {R"({"escaped":"/tmp/caf%E9"})", 0, "/tmp/caf\xe9"},
      {R"({"escaped":"100%25 %c3%a9"})", 0, "100% \xc3\xa9"},
      {R"({"escaped":"%"})", TARNU_BAD_CONFIG, ""},
      {R"({"escaped":"%4"})", TARNU_BAD_CONFIG, ""},
      {R"({"escaped":"%G0"})", TARNU_BAD_CONFIG, ""},
      {R"({"escaped":"a%00b"})", TARNU_BAD_CONFIG, ""},
      {R"({"escaped":"x","more":1})", TARNU_BAD_CONFIG, ""},
      {R"({"raw":"x"})", TARNU_BAD_CONFIG, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.value);
    bk_config cfg;
    const std::string text = std::string("{\"s\":") + c.value + ",\"t\":\"plain %41\"}";
    // Reading succeeds even for the bad values, because the form of a value is checked only when
    // bk_config_string asks for it.
    ASSERT_EQ(bk_config_read(&cfg, "t", text.c_str(), keys), 0);
    const char *s = nullptr, *t = nullptr;
    EXPECT_EQ(bk_config_string(&cfg, "s", true, &s), c.rc);
    if (!c.rc) {
      EXPECT_EQ(std::string(s), c.want);
    }
    // A plain string is taken as it is, "%" and all.
    ASSERT_EQ(bk_config_string(&cfg, "t", true, &t), 0);
    EXPECT_STREQ(t, "plain %41");
    bk_config_free(&cfg);
  }
}

// Tries every cap from 0 to two above the text's length. The text has 27 characters, so 28 is the
// first cap that holds it with its NUL; below that bk_out_finish must report the failure, as the
// puts before it give no result to check.
TEST(LocatorWriter, NeverWritesAtOrPastTheEnd) {
  const std::string raw = "/a b/\xc3\xbc%.txt";
  const std::string want = "file:///a%20b/%C3%BC%25.txt";
  for (size_t cap = 0; cap <= want.size() + 2; ++cap) {
    // Eight bytes more than the writer is told of, so that a write past cap shows up in the fill.
    std::vector<char> buf(cap + 8, 'Z');
    bk_out o = bk_out_on(buf.data(), cap);
    bk_out_put(&o, "file://", 7);
    bk_out_encode(&o, raw.data(), raw.size(), "/");
    const int rc = bk_out_finish(&o, "t", "/x");
    for (size_t i = cap; i < buf.size(); ++i) ASSERT_EQ(buf[i], 'Z') << "cap " << cap << " byte " << i;
    if (cap > want.size()) {
      EXPECT_EQ(rc, 0);
      EXPECT_STREQ(buf.data(), want.c_str());
    } else {
      EXPECT_EQ(rc, TARNU_INVALID_ARG) << cap;
    }
  }
  char dec[16];
  // Only "%41" is a full escape and becomes "A"; "%4g" and the last "%" stay as they are, where an
  // "escaped" config text would be refused. The string is built from the returned length, so the
  // test needs no NUL after the text.
  EXPECT_EQ(std::string(dec, bk_percent_decode("%41%4g%", 7, dec)), "A%4g%");
}

} // namespace

namespace {

// The helper names each assertion that failed, with its detail, and is
// empty when all held.
TEST(ConformanceHelper, NamesTheFailedAssertionsWithTheirDetail) {
  tarnu_reset();
  ASSERT_EQ(tarnu_fake_load_tree(R"({"name":"","children":[{"name":"good","size":1}]})"), 0) << tarnu_last_error();
  ASSERT_EQ(tarnu_fake_register(), 0) << tarnu_last_error();
  EXPECT_EQ(bk_testing::conformance_failures("fake", nullptr), "");
  // An entry the library rejects fails exactly one assertion.
  ASSERT_EQ(tarnu_fake_load_tree(R"({"name":"","children":[{"name":"good","size":1},{"name":"..","path":"/dots"}]})"),
            0)
      << tarnu_last_error();
  ASSERT_EQ(tarnu_fake_register(), 0) << tarnu_last_error();
  const std::string text = bk_testing::conformance_failures("fake", nullptr);
  // rfind from position 0 can match only at the start, so this checks how the text begins. Each
  // failed assertion follows on a line of its own, indented by two spaces, as its name, ": " and
  // its detail.
  EXPECT_EQ(text.rfind("conformance rc=1 ", 0), 0u) << text;
  const size_t at = text.find("\n  root.no_rejected_entries: ");
  ASSERT_NE(at, std::string::npos) << text;
  const size_t end = text.find('\n', at + 1);
  EXPECT_GT(end, at + strlen("\n  root.no_rejected_entries: ")) << "no detail: " << text;
  // The search starts where the found line ends, so any further indented line would be a second
  // failed assertion. If the text ends with that line, end is npos and nothing is found.
  EXPECT_EQ(text.find("\n  ", end), std::string::npos) << "only the one that failed: " << text;
  tarnu_reset();
}

} // namespace
