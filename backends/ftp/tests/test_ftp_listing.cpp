// SPDX-License-Identifier: MIT
// The listing lines of FTP servers, parsed without a network: MLSD facts
// (unknown ones ignored), the Unix and DOS LIST forms, lines that fit no
// form (reported, never guessed), and the splitting of a stream into
// lines however it is cut.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "listing.h"

namespace {

using ftpl::BAD;
using ftpl::ENTRY;
using ftpl::SKIP;

constexpr int64_t k_day_ms = 86400000;
// 2026-07-01 12:00 UTC, for the Unix dates without a year.
const int64_t k_now_s = ftpl::days_from_civil(2026, 7, 1) * 86400 + 12 * 3600;

int64_t at(int64_t y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0) {
  return ftpl::days_from_civil(y, mo, d) * k_day_ms + ((h * 60 + mi) * 60 + s) * 1000;
}

struct line_case {
  const char *line;
  ftpl::kind kind;
  const char *name;
  bool folder;
  int64_t size, mtime_ms;
};

void check(const line_case &c, ftpl::kind k, const ftpl::entry &e) {
  ASSERT_EQ(k, c.kind) << c.line;
  if (k != ENTRY) return;
  EXPECT_EQ(std::string(e.name, e.name_len), c.name) << c.line;
  EXPECT_EQ(e.folder, c.folder) << c.line;
  EXPECT_EQ(e.size, c.size) << c.line;
  EXPECT_EQ(e.mtime_ms, c.mtime_ms) << c.line;
}

TEST(FtpListing, MlsdFactsAreReadAndUnknownOnesIgnored) {
  const line_case cases[] = {
      {"type=file;size=12;modify=20240102030405; a b.txt", ENTRY, "a b.txt", false, 12, at(2024, 1, 2, 3, 4, 5)},
      {"Type=DIR;Modify=20240102030405.250;perm=el; sub", ENTRY, "sub", true, -1, at(2024, 1, 2, 3, 4, 5) + 250},
      {"size=3;type=file;unique=fe01;UNIX.mode=0644;x.odd=; semi;colon= x", ENTRY, "semi;colon= x", false, 3, -1},
      {"type=dir;sizd=4096; d", ENTRY, "d", true, -1, -1},
      {"type=file;modify=garbage; t", ENTRY, "t", false, -1, -1},
      {"type=file; lead", ENTRY, "lead", false, -1, -1},
      {"type=file;  two spaces", ENTRY, " two spaces", false, -1, -1},
      {"type=cdir; .", SKIP, "", false, 0, 0},
      {"type=pdir; ..", SKIP, "", false, 0, 0},
      {"type=OS.unix=slink:/x; link", BAD, "", false, 0, 0},
      {"type=file;size=12x; bad size", BAD, "", false, 0, 0},
      {"type=file;size=12", BAD, "", false, 0, 0},
      {"no facts at all", BAD, "", false, 0, 0},
      {"type=file; ", BAD, "", false, 0, 0},
  };
  for (const auto &c : cases) {
    ftpl::entry e;
    check(c, ftpl::parse_mlsx(c.line, strlen(c.line), &e), e);
  }
  // The fact line of an MLST answer may end without a name.
  ftpl::entry e;
  EXPECT_EQ(ftpl::parse_mlsx("type=dir;modify=20240102030405;", 31, &e, false), ENTRY);
  EXPECT_TRUE(e.folder);
}

TEST(FtpListing, UnixAndDosLinesAreReadAndTheRestReported) {
  const line_case cases[] = {
      {"-rw-r--r--    1 0        0               6 Dec 25  2023 a b.txt", ENTRY, "a b.txt", false, 6, at(2023, 12, 25)},
      {"drwxr-xr-x    2 ftp      ftp          4096 Jun 30 10:11 sub", ENTRY, "sub", true, -1, at(2026, 6, 30, 10, 11)},
      // A time without a year more than a day ahead is last year's.
      {"-rw-r--r--   1 u g 1 Dec  1 09:00 old", ENTRY, "old", false, 1, at(2025, 12, 1, 9, 0)},
      {"-rw-r--r--   1 u g 1 Jul  2 09:00 tomorrow", ENTRY, "tomorrow", false, 1, at(2026, 7, 2, 9, 0)},
      {"-rw-r--r-- 1 owner 5 Jan  1  2020 no group", ENTRY, "no group", false, 5, at(2020, 1, 1)},
      {"-rw-r--r--   1 u g 7 Jan  1  2020  lead space", ENTRY, " lead space", false, 7, at(2020, 1, 1)},
      {"-rw-r--r--   1 u g 7 Jan  1  2020 Jan  1  2020 x", ENTRY, "Jan  1  2020 x", false, 7, at(2020, 1, 1)},
      {"-rw-r--r--   1 u g 7 Jan  1  2020 caf\xe9", ENTRY, "caf\xe9", false, 7, at(2020, 1, 1)},
      {"drwxr-xr-x   2 u g 4096 Jan  1  2020 .", SKIP, "", false, 0, 0},
      {"total 12", SKIP, "", false, 0, 0},
      {"", SKIP, "", false, 0, 0},
      {"lrwxrwxrwx   1 u g 7 Jan  1  2020 link -> target", BAD, "", false, 0, 0},
      {"crw-r--r--   1 u g 7 Jan  1  2020 device", BAD, "", false, 0, 0},
      {"-rw-r--r--   1 u g 7 Foo  1  2020 bad month", BAD, "", false, 0, 0},
      {"-rw-r--r--   1 u g 7 Jan  1  2020", BAD, "", false, 0, 0},
      {"-rw-r--r--   1 u g seven Jan  1  2020 x", BAD, "", false, 0, 0},
      {"garbage line from a confused server", BAD, "", false, 0, 0},
      {"01-02-20  03:04PM       <DIR>          Program Files", ENTRY, "Program Files", true, -1, at(2020, 1, 2, 15, 4)},
      {"12-31-1999  12:00AM              1234 old report.doc", ENTRY, "old report.doc", false, 1234,
       at(1999, 12, 31, 0, 0)},
      {"06-15-75  12:30PM  9 seventies", ENTRY, "seventies", false, 9, at(1975, 6, 15, 12, 30)},
      {"01-02-20  03:04XM  1 bad", BAD, "", false, 0, 0},
      {"01-02-20  13:04PM  1 bad hour", BAD, "", false, 0, 0},
      {"01-02-20  03:04PM  <FILE> what", BAD, "", false, 0, 0},
      {"01-02-20  03:04PM  12", BAD, "", false, 0, 0},
  };
  for (const auto &c : cases) {
    ftpl::entry e;
    check(c, ftpl::parse_list(c.line, strlen(c.line), k_now_s, &e), e);
  }
}

int collect(void *ud, const char *line, size_t n) {
  static_cast<std::vector<std::string> *>(ud)->emplace_back(line, n);
  return 0;
}

TEST(FtpListing, TheStreamIsSplitAlikeAtEveryCutAndOverlongLinesAreDropped) {
  const std::string stream = "one\r\ntwo\n\r\nthree\r\nlast";
  const std::vector<std::string> want = {"one", "two", "", "three", "last"};
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    ftpl::splitter s = {};
    std::vector<std::string> got;
    ASSERT_EQ(ftpl::split(&s, stream.data(), cut, collect, &got), 0);
    ASSERT_EQ(ftpl::split(&s, stream.data() + cut, stream.size() - cut, collect, &got), 0);
    ASSERT_EQ(ftpl::split_end(&s, collect, &got), 0);
    EXPECT_EQ(got, want) << "cut at " << cut;
    ftpl::splitter_free(&s);
  }
  // A line past the bound is dropped whole, in one piece or many; the
  // lines around it are kept.
  const std::string huge(ftpl::max_line + 10, 'x');
  for (size_t piece : {huge.size(), size_t{1000}}) {
    ftpl::splitter s = {};
    std::vector<std::string> got;
    ASSERT_EQ(ftpl::split(&s, "a\n", 2, collect, &got), 0);
    for (size_t i = 0; i < huge.size(); i += piece)
      ASSERT_EQ(ftpl::split(&s, huge.data() + i, std::min(piece, huge.size() - i), collect, &got), 0);
    ASSERT_EQ(ftpl::split(&s, "\nb\n", 3, collect, &got), 0);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(s.too_long, 1u);
    ftpl::splitter_free(&s);
  }
}

} // namespace
