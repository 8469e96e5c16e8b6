// SPDX-License-Identifier: MIT
// The conformance run's frame: recording assertions, snapshots and their
// comparison, the report, the result, the notice and the page size.
#include <gtest/gtest.h>
#include <string.h>
#include <yyjson.h>

#include <string>
#include <vector>

#include "alloc_fault.h"
#include "conformance_report.h"
#include "fake_tree.h"
#include "tarnu.h"
#include "tarnu_conformance/runner.h"

namespace {

// A report document with its checks array as the root, for reading back
// what check() recorded.
class Recorder {
 public:
  // The checks array is made the root of its document, so json() prints the recorded checks
  // without the rest of a report around them.
  Recorder() {
    r_.doc = yyjson_mut_doc_new(nullptr);
    r_.checks = yyjson_mut_arr(r_.doc);
    yyjson_mut_doc_set_root(r_.doc, r_.checks);
  }
  // Frees the checks array too, since yyjson values belong to their document.
  ~Recorder() { yyjson_mut_doc_free(r_.doc); }
  run_report *report() { return &r_; }
  // The checks array as compact JSON; "" when it cannot be written.
  std::string json() const {
    // With the default allocator the text comes from malloc, hence the free below. yyjson answers
    // NULL for strings that are not valid UTF-8, which the tests see as "".
    char *t = yyjson_mut_write(r_.doc, 0, nullptr);
    std::string s = t ? t : "";
    free(t);
    return s;
  }
  // The detail of the last check recorded, or "(none)".
  std::string last_detail() const {
    // yyjson lookups accept NULL and answer NULL, so an empty array and a check without a detail
    // both end as "(none)".
    yyjson_mut_val *d = yyjson_mut_obj_get(yyjson_mut_arr_get_last(r_.checks), "detail");
    return d ? yyjson_mut_get_str(d) : "(none)";
  }

 private:
  // Value-initialised, so both counters start at 0 before the constructor adds the document.
  run_report r_{};
};

TEST(ConformanceCheck, CountsWhetherOrNotThereIsADocument) {
  // Has neither a document nor a checks array, so check() can do nothing but count: three
  // assertions, two of them with ok 0.
  run_report bare{};
  check(&bare, 1, "a", nullptr);
  check(&bare, 0, "b", "x=%d", 1);
  check(&bare, 0, "c", nullptr);
  EXPECT_EQ(bare.assertions, 3);
  EXPECT_EQ(bare.failed, 2);

  Recorder rec;
  check(rec.report(), 0, "b", "x=%d", 1);
  EXPECT_EQ(rec.report()->assertions, 1);
  EXPECT_EQ(rec.report()->failed, 1);
}

TEST(ConformanceCheck, WritesNameOkAndANonEmptyDetailInOrder) {
  Recorder rec;
  // The quote in the argument has to be escaped in the JSON text, while the single quotes of the
  // format stay as they are.
  check(rec.report(), 1, "a.holds", "v=%d '%s'", 3, "q\"");
  check(rec.report(), 0, "b.no_format", nullptr);
  // A format that yields an empty text is treated like no format: the detail member is left out
  // and not written as "".
  check(rec.report(), 0, "c.empty_detail", "%s", "");
  EXPECT_EQ(rec.json(),
            "[{\"check\":\"a.holds\",\"ok\":true,\"detail\":\"v=3 'q\\\"'\"},"
            "{\"check\":\"b.no_format\",\"ok\":false},"
            "{\"check\":\"c.empty_detail\",\"ok\":false}]");
}

TEST(ConformanceCheck, NameAndDetailAreCopies) {
  Recorder rec;
  // Arrays and not literals, so they can be changed after the call. A report that kept pointers
  // would then show the new letters.
  char name[] = "x.name";
  char arg[] = "value";
  check(rec.report(), 1, name, "%s", arg);
  name[0] = 'y';
  arg[0] = 'W';
  EXPECT_EQ(rec.json(), "[{\"check\":\"x.name\",\"ok\":true,\"detail\":\"value\"}]");
}

std::string repeat(const std::string &s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// A detail longer than 511 bytes is cut after the last whole character that
// fits, so the report stays valid UTF-8.
TEST(ConformanceCheck, LongDetailsAreCutAtTheLastWholeCharacter) {
  const std::string e2 = "\xc3\xa9", e3 = "\xe2\x82\xac", e4 = "\xf0\x9f\x98\x80";
  // The limit is 511 bytes. After 510 letters a 2-byte character would end at 512, so it is
  // dropped whole and 510 bytes remain; after 509 it ends at 511 and stays. 300 characters of two
  // bytes keep 255, which is 510 bytes, because the odd last byte cannot hold half a character.
  struct Case {
    const char *what;
    std::string detail;
    std::string kept;
  } cases[] = {
      {"600 ASCII bytes", std::string(600, 'a'), std::string(511, 'a')},
      {"exactly 511 bytes", std::string(511, 'a'), std::string(511, 'a')},
      {"2-byte char across the cut", std::string(510, 'a') + e2 + "b", std::string(510, 'a')},
      {"2-byte char ending at 511", std::string(509, 'a') + e2 + "b", std::string(509, 'a') + e2},
      {"3-byte char, one byte in", std::string(510, 'a') + e3, std::string(510, 'a')},
      {"3-byte char, two bytes in", std::string(509, 'a') + e3, std::string(509, 'a')},
      {"3-byte char ending at 511", std::string(508, 'a') + e3 + "b", std::string(508, 'a') + e3},
      {"4-byte char, three bytes in", std::string(508, 'a') + e4, std::string(508, 'a')},
      {"4-byte char ending at 511", std::string(507, 'a') + e4 + "b", std::string(507, 'a') + e4},
      {"300 two-byte chars", repeat(e2, 300), repeat(e2, 255)},
  };
  for (const Case &c : cases) {
    Recorder rec;
    check(rec.report(), 1, "long", "%s", c.detail.c_str());
    EXPECT_EQ(rec.last_detail(), c.kept) << c.what;
    // A character cut in half would make yyjson refuse to write the document, and json() would
    // then be "".
    EXPECT_NE(rec.json(), "") << c.what << ": the report must stay writable";
  }
}

// Builds a snapshot by hand from plain strings. The pointers lead into texts, so a Snap has to
// stay where it was built and must not be passed to snapshot_free, which is meant for entries made
// by take_snapshot.
struct Snap {
  std::vector<std::string> texts;
  std::vector<char *> ptrs;
  snapshot s{};
  explicit Snap(std::vector<std::string> t) : texts(std::move(t)) {
    for (std::string &x : texts) ptrs.push_back(&x[0]);
    s.n = ptrs.size();
    // An empty list gets a null entries pointer, the same form a failed or freed snapshot has, so
    // the comparison is tested on that form.
    s.entries = ptrs.empty() ? nullptr : ptrs.data();
  }
};

TEST(ConformanceSnapEq, EqualOnlyWithTheSameTextsAndFirstDiffNamesWhere) {
  struct Case {
    std::vector<std::string> a, b;
    int equal;
    // The first index at which the lists differ. When one list is the beginning of the other it is
    // the shorter length (three against two gives 2), and for equal lists it is their common
    // length.
    size_t first_diff;
  } cases[] = {
      {{}, {}, 1, 0},
      {{"a", "b", "c"}, {"a", "b", "c"}, 1, 3},
      {{"a", "b", "c"}, {"a", "b"}, 0, 2},
      {{"a", "b"}, {"a", "b", "c"}, 0, 2},
      {{"a", "b"}, {"a", "x"}, 0, 1},
      {{"a"}, {}, 0, 0},
      {{"ab"}, {"a"}, 0, 0},
  };
  for (const Case &c : cases) {
    Snap a(c.a), b(c.b);
    // A value no case expects, so a comparison that leaves diff unset is noticed.
    size_t diff = 99;
    EXPECT_EQ(snap_eq(&a.s, &b.s, &diff), c.equal) << a.texts.size() << " vs " << b.texts.size();
    EXPECT_EQ(diff, c.first_diff) << a.texts.size() << " vs " << b.texts.size();
  }
}

class ConformanceSnapshot : public FakeTest {};

TEST_F(ConformanceSnapshot, EntryTextJoinsFiveFieldsWithTheUnitSeparator) {
  ASSERT_EQ(fake_install("{\"name\":\"\",\"children\":[{\"name\":\"a\",\"children\":[]},"
                         "{\"name\":\"t.bin\",\"size\":5,\"mtime_ms\":7,\"title\":\"T\","
                         "\"year\":2001,\"id\":\"i9\"},"
                         "{\"name\":\"big\",\"size\":9223372036854775807,\"mtime_ms\":0,"
                         "\"year\":1800}]}"),
            0);
  // Left uninitialised on purpose of the check: take_snapshot has to set the fields itself.
  snapshot s;
  take_snapshot("/", 1000, &s);
  ASSERT_EQ(s.rc, 0);
  ASSERT_EQ(s.n, 3u);
  // The literal is split after \x1f because a hex escape takes in every hex digit that follows,
  // and the 1 would become part of it. The numbers are folder, size, mtime, year and a mask of the
  // fields present; a missing size or time reads -1, a missing year 0.
  EXPECT_STREQ(s.entries[0], "a\x1f/a\x1f" "1|-1|-1|0|0\x1f\x1f");
  // 31 has five bits set, one for each optional field of this entry. The next entry lacks title
  // and id and keeps 11, and its mtime of 0 still counts as present.
  EXPECT_STREQ(s.entries[1], "t.bin\x1f/t.bin\x1f" "0|5|7|2001|31\x1fT\x1fi9");
  EXPECT_STREQ(s.entries[2], "big\x1f/big\x1f" "0|9223372036854775807|0|1800|11\x1f\x1f");
  snapshot_free(&s);
  // Freeing also clears the count and the pointer, so the struct does not keep an address that is
  // gone.
  EXPECT_EQ(s.n, 0u);
  EXPECT_EQ(s.entries, nullptr);
}

TEST_F(ConformanceSnapshot, ListsToTheEndAtItsPageSizeAndLeavesTheListing) {
  ASSERT_EQ(fake_install(fake_folder_tree("/", 5).c_str()), 0);
  tarnu_fake_set_fault(0, 0);
  snapshot s;
  take_snapshot("/", 2, &s);
  EXPECT_EQ(s.rc, 0);
  EXPECT_EQ(s.n, 5u);
  EXPECT_EQ(tarnu_fake_calls(FAKE_OP_LIST), 3) << "pages of 2, 2 and 1";
  // The count covers the three pages together, so the listing a snapshot leaves behind is complete
  // and has no further page.
  EXPECT_EQ(tarnu_count(), 5);
  EXPECT_EQ(tarnu_more(), 0);
  snapshot_free(&s);
}

TEST_F(ConformanceSnapshot, KeepsRejectedCountAndOnlyAcceptedEntries) {
  ASSERT_EQ(fake_install("{\"name\":\"\",\"children\":[{\"name\":\"ok\"},{\"name\":\"\"},"
                         "{\"name\":\"..\"}]}"),
            0);
  snapshot s;
  take_snapshot("/", 1000, &s);
  EXPECT_EQ(s.rc, 0);
  // The empty name and ".." are refused, so they raise this count and leave no entry behind.
  EXPECT_EQ(s.rejected, 2);
  ASSERT_EQ(s.n, 1u);
  EXPECT_STREQ(s.entries[0], "ok\x1f/ok\x1f" "0|-1|-1|0|0\x1f\x1f");
  snapshot_free(&s);
}

TEST_F(ConformanceSnapshot, AFailedListingLeavesItsStatusAndNoEntries) {
  snapshot s;
  take_snapshot("/", 1000, &s);  // nothing open
  EXPECT_EQ(s.rc, TARNU_NOT_OPEN);
  EXPECT_EQ(s.n, 0u);
  EXPECT_EQ(s.entries, nullptr);

  ASSERT_EQ(fake_install(k_fake_default_tree), 0);
  // Reuses s without freeing it first, which is fine because the failed snapshot above left no
  // entries.
  take_snapshot("/nowhere", 1000, &s);
  EXPECT_EQ(s.rc, TARNU_NOT_FOUND);
  EXPECT_EQ(s.n, 0u);
  snapshot_free(&s);
}

class ConformanceRun : public FakeTest {};

TEST_F(ConformanceRun, UnknownIdGivesTheOneAssertionReportAndPageSize256) {
  // 300 files and an open fake show the page size through the next listing,
  // and that a run for an unknown id leaves the open backend alone.
  ASSERT_EQ(fake_install(fake_folder_tree("/", 300).c_str()), 0);
  // Differs from 256, so the listing at the end shows that the run itself put the page size back:
  // 256 of the 300 entries and not all of them.
  ASSERT_EQ(tarnu_set_page_size(1000), 0);
  EXPECT_EQ(tarnu_conformance("nope", nullptr, nullptr), 1);
  EXPECT_STREQ(tarnu_result_json(),
               "{\"backend\":\"nope\",\"assertions\":1,\"failed\":1,\"checks\":[{\"check\":"
               "\"registration.present\",\"ok\":false,\"detail\":\"id 'nope'\"}]}");
  EXPECT_EQ(tarnu_conformance_assertions(), 1);
  EXPECT_STREQ(tarnu_last_error(), "conformance: 1 of 1 assertions failed");
  EXPECT_EQ(tarnu_last_code(), 0);
  ASSERT_EQ(tarnu_list("/"), 0);
  EXPECT_EQ(tarnu_count(), 256);
}

TEST_F(ConformanceRun, NullIdReportsAnEmptyBackendAndNullInTheDetail) {
  EXPECT_EQ(tarnu_conformance(nullptr, nullptr, nullptr), 1);
  EXPECT_STREQ(tarnu_result_json(),
               "{\"backend\":\"\",\"assertions\":1,\"failed\":1,\"checks\":[{\"check\":"
               "\"registration.present\",\"ok\":false,\"detail\":\"id '(null)'\"}]}");
}

TEST_F(ConformanceRun, ReportIsTheResultUntilAnotherKindIsSet) {
  tarnu_conformance("nope", nullptr, nullptr);
  const char *report = tarnu_result_json();
  // Compares the pointers, not the texts, so asking twice must not build a new string.
  EXPECT_EQ(tarnu_result_json(), report) << "the same text on every call";
  // Nothing is open, so this listing fails, yet it still makes the listing document the current
  // result.
  tarnu_list("/");
  EXPECT_EQ(std::string(tarnu_result_json()).rfind("{\"backend\":\"\",\"path\":", 0), 0u)
      << tarnu_result_json();
}

TEST_F(ConformanceRun, ASecondRunReplacesCountAndReport) {
  ASSERT_EQ(tarnu_fake_load_tree("{\"name\":\"\",\"children\":[{\"name\":\"a\"}]}"), 0);
  ASSERT_EQ(tarnu_fake_register(), 0);
  tarnu_conformance("nope", nullptr, nullptr);
  EXPECT_EQ(tarnu_conformance("fake", nullptr, nullptr), 0);
  const Report r = read_report(tarnu_result_json());
  EXPECT_EQ(r.backend, "fake");
  EXPECT_EQ(tarnu_conformance_assertions(), r.assertions);
  EXPECT_GT(r.assertions, 1);
}

TEST_F(ConformanceRun, ARunThatHoldsClearsAnEarlierError) {
  ASSERT_EQ(tarnu_fake_register(), 0);
  // Leaves an error and a code behind, so the empty values checked after the run cannot just be
  // the initial ones.
  ASSERT_EQ(tarnu_open("zzz", nullptr), TARNU_NO_BACKEND);
  EXPECT_EQ(tarnu_conformance("fake", nullptr, nullptr), 0);
  EXPECT_STREQ(tarnu_last_error(), "");
  EXPECT_EQ(tarnu_last_code(), 0);
}

// A detail cut inside a multi-byte character used to make the whole report
// unwritable; the cut now falls on a character boundary.
TEST_F(ConformanceRun, ADetailCutInsideACharacterKeepsTheReport) {
  std::string id;
  for (int i = 0; i < 300; ++i) id += "\xc3\xa9";
  EXPECT_EQ(tarnu_conformance(id.c_str(), nullptr, nullptr), 1);
  const Report r = read_report(tarnu_result_json());
  ASSERT_TRUE(r.parsed) << tarnu_result_json();
  // The cut applies to the detail alone; the backend member carries the full id of 600 bytes.
  EXPECT_EQ(r.backend, id);
  ASSERT_EQ(r.checks.size(), 1u);
  std::string kept = "id '";
  // The prefix takes 4 bytes and 253 characters take 506, together 510. One more would need 512,
  // over the limit of 511, so the closing quote is lost as well.
  for (int i = 0; i < 253; ++i) kept += "\xc3\xa9";
  EXPECT_EQ(r.checks[0].detail, kept);
}

// An id in bytes that are not UTF-8 cannot be written: the result falls back
// to the listing document, while the count and the notice stand.
TEST_F(ConformanceRun, AnIdThatIsNotUtf8LosesOnlyTheReport) {
  EXPECT_EQ(tarnu_conformance("\xff", nullptr, nullptr), 1);
  EXPECT_STREQ(tarnu_last_error(), "conformance: 1 of 1 assertions failed");
  EXPECT_EQ(tarnu_conformance_assertions(), 1);
  EXPECT_STREQ(tarnu_result_json(),
               "{\"backend\":\"\",\"path\":\"\",\"count\":0,\"more\":false,\"rejected\":0,"
               "\"items\":[]}");
}

TEST_F(ConformanceRun, NoReportDocumentMeansNoRunAndNothingChanged) {
  ASSERT_EQ(fake_install(fake_folder_tree("/", 300).c_str()), 0);
  tarnu_conformance("nope", nullptr, nullptr);
  // Kept as a pointer, so the check below shows that the earlier report was neither replaced nor
  // rebuilt.
  const char *report = tarnu_result_json();
  ASSERT_EQ(tarnu_set_page_size(1000), 0);
  int rc;
  {
    // Lets one allocation pass and fails after it. The inner block ends the fault before the
    // checks run, so gtest and the listing below can allocate again.
    AllocFault fault(1);  // the report document (after the argument copies)
    rc = tarnu_conformance("fake", nullptr, nullptr);
  }
  EXPECT_EQ(rc, TARNU_OOM);
  EXPECT_STREQ(tarnu_last_error(), "out of memory");
  EXPECT_EQ(tarnu_last_code(), TARNU_OOM);
  // Still the count of the earlier run for "nope", as the refused one recorded nothing.
  EXPECT_EQ(tarnu_conformance_assertions(), 1);
  EXPECT_EQ(tarnu_result_json(), report);
  ASSERT_EQ(tarnu_list("/"), 0) << "the open fake stays open";
  EXPECT_EQ(tarnu_count(), 300) << "the page size stays 1000";
}

TEST_F(ConformanceRun, WithoutAChecksArrayTheRunStillCounts) {
  int rc;
  {
    AllocFault fault(2);  // the argument copies, the document, then the checks array
    rc = tarnu_conformance("nope", nullptr, nullptr);
  }
  EXPECT_EQ(rc, 1);
  // Without the array the checks member is missing, but the totals are kept in the counters and
  // still written.
  EXPECT_STREQ(tarnu_result_json(), "{\"backend\":\"nope\",\"assertions\":1,\"failed\":1}");
  EXPECT_EQ(tarnu_conformance_assertions(), 1);
}

// Whichever allocation of a run fails, the run ends: its count, its result
// and its report (when one could be written) agree.
TEST_F(ConformanceRun, AFailedAllocationAnywhereLeavesAConsistentRun) {
  ASSERT_EQ(tarnu_fake_load_tree("{\"name\":\"\",\"children\":[{\"name\":\"d\",\"children\":"
                                 "[{\"name\":\"x\"}]},{\"name\":\"a\",\"size\":1},"
                                 "{\"name\":\"b\",\"title\":\"B\"}]}"),
            0);
  ASSERT_EQ(tarnu_fake_register(), 0);
  // The first two allocations (the argument copies and the document) end the
  // run before it starts; every later one fails inside a run.
  for (long after = 2;; ++after) {
    int rc;
    long failed;
    {
      AllocFault fault(after);
      rc = tarnu_conformance("fake", nullptr, nullptr);
      // Read inside the block, because the counter belongs to the fault object.
      failed = fault.failed();
    }
    if (failed == 0) {
      EXPECT_EQ(rc, 0) << "a run with no failed allocation holds";
      // Shows that the fault really reaches the library's allocations. If it did not, the first
      // round would already end the loop with after at 2.
      EXPECT_GT(after, 50) << "a run makes many allocations";
      break;
    }
    // A negative value would be a status code, meaning that the run did not take place; from here
    // on it has to be a count of failures.
    ASSERT_GE(rc, 0) << "allocation " << after;
    // Parsing may fail here, as a report that could not be written is replaced by another
    // document. The comparisons below therefore depend on parsed.
    const Report r = read_report(tarnu_result_json());
    // A member that could not be allocated is left out (read back as -1).
    if (r.parsed && r.failed >= 0) {
      EXPECT_EQ(r.failed, rc) << "allocation " << after;
    }
    if (r.parsed && r.assertions >= 0) {
      EXPECT_EQ(r.assertions, tarnu_conformance_assertions()) << "allocation " << after;
    }
    if (rc > 0) {
      EXPECT_EQ(tarnu_last_code(), 0) << "allocation " << after;
      EXPECT_EQ(std::string(tarnu_last_error()).rfind("conformance: ", 0), 0u)
          << "allocation " << after << ": " << tarnu_last_error();
    }
    // Starts the next round with nothing open, whatever point this run had reached.
    tarnu_close();
  }
}

}  // namespace
