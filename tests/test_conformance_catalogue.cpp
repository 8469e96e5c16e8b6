// SPDX-License-Identifier: MIT
// The assertion catalogue: every assertion with its exact detail on a healthy
// fake, the gates and optional assertions, broken backends that fail exactly
// what they break, and the fake under its own faults and caps.
#include <gtest/gtest.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "broken_backends.h"
#include "conformance_report.h"
#include "fake_tree.h"
#include "registry.h"
#include "tarnu_fake/backend.h"
#include "tarnu.h"

namespace {

// Folders, files with every optional field, nested children.
constexpr const char k_tree[] =
    "{\"name\":\"\",\"children\":["
    "{\"name\":\"music\",\"children\":["
    "{\"name\":\"a.flac\",\"size\":100,\"mtime_ms\":5000,\"title\":\"A\",\"year\":1999,"
    "\"id\":\"m-a\"},"
    "{\"name\":\"live\",\"children\":[{\"name\":\"b.flac\",\"size\":1}]}]},"
    "{\"name\":\"notes.txt\",\"size\":12,\"mtime_ms\":1700000000000,\"title\":\"Notes\","
    "\"year\":2024,\"id\":\"n1\"},"
    "{\"name\":\"empty\",\"children\":[]},"
    "{\"name\":\"z.bin\",\"size\":0}]}";

// Names each failure on a line of its own, in name order because the map is sorted, so a mismatch
// in a gtest message can be read against the expected table.
std::string describe(const std::map<std::string, std::string> &m) {
  std::string s;
  for (const auto &[name, detail] : m) s += "\n  " + name + ": " + detail;
  return s.empty() ? " (none)" : s;
}

using Failures = std::map<std::string, std::string>;

// A run's report names exactly these failures, records this many
// assertions, and the run returned the number of failures.
void expect_outcome(const char *what, int rc, const Failures &failures, int assertions) {
  // The result text belongs to the latest run or listing, so this has to be called before anything
  // else replaces it.
  const Report r = read_report(tarnu_result_json());
  // An ASSERT in a void helper leaves the helper and not the test, so the caller's loop still goes
  // on to its next case.
  ASSERT_TRUE(r.parsed) << what;
  // Map equality compares names and details together, so an extra failure, a missing one or a
  // changed number in a detail shows here. An assertion recorded without a detail is expected as
  // an empty string.
  EXPECT_EQ(r.failures(), failures) << what << ", failed:" << describe(r.failures());
  EXPECT_EQ(r.assertions, assertions) << what;
  // The map holds one entry per name, so this also requires that no name failed twice: rc counts
  // failures, size() counts distinct names.
  EXPECT_EQ(rc, static_cast<int>(failures.size())) << what;
}

// Fixture for the runs against the fake. A test sets caps or faults first, then calls run_fake,
// which loads, registers and runs in that order and hands back the parsed report.
class Catalogue : public FakeTest {
 protected:
  // Loads tree into the fake, registers it and runs the suite.
  Report run_fake(const char *tree, const char *config = nullptr, const char *root = nullptr) {
    // EXPECT is used because a fatal ASSERT needs a function returning void, and this one returns
    // the Report.
    EXPECT_EQ(tarnu_fake_load_tree(tree), 0);
    EXPECT_EQ(tarnu_fake_register(), 0);
    result_ = tarnu_conformance("fake", config, root);
    return read_report(tarnu_result_json());
  }
  // Starts at -1, which is neither a clean run (0) nor a count of failures, so a check made before
  // any run cannot pass by chance.
  int result_ = -1;
};

TEST_F(Catalogue, HealthyFakeHoldsEveryAssertionWithItsDetail) {
  // The numbers follow from k_tree. Its root holds music, notes.txt, empty and z.bin, hence n=4
  // and 4/4 for stat. A first_diff of 4 is the length of both listings, meaning that no difference
  // was found. '/music' is the first folder of the root and '/notes.txt' its first file, so
  // reordering the tree changes these details.
  struct Expect {
    const char *name;
    const char *detail;  // nullptr: no "detail" member
  } expected[] = {
      {"registration.present", "id 'fake'"},
      {"registration.required_slots", nullptr},
      {"registration.stat_iff_cap", "caps=0xf stat=set"},
      {"registration.known_caps", "caps=0xf"},
      {"open.malformed_config_rejected", "rc=bad_config"},
      {"open.ok", "rc=ok "},
      {"root.list_ok", "rc=ok "},
      {"root.no_rejected_entries", "rejected=0 last=''"},
      {"root.meta_bits_need_CAP_KNOWN_META", "0 entries"},
      {"root.id_bit_needs_CAP_STABLE_ID", "0 entries"},
      {"root.empty_equals_slash", "rc=ok n=4 vs 4"},
      {"paging.raw_cap_honoured", "rc=ok count=2 guard=1"},
      {"paging.more_implies_cursor", nullptr},
      {"paging.more_when_truncated", "n=4 more=1"},
      {"paging.cap1_equals_cap1000", "rc=ok n=4 vs 4 first_diff=4"},
      {"paging.cap7_equals_cap1000", "rc=ok n=4 vs 4 first_diff=4"},
      {"determinism.list_twice_equal", "first_diff=4"},
      {"child.list_ok", "'/music' rc=ok"},
      {"child.no_self_loop_no_rejects", "self=0 rejected=0"},
      {"stat.agrees_with_listing", "4/4"},
      {"stat.missing_is_not_found", "rc=not_found"},
      {"list.missing_is_not_found", "rc=not_found"},
      {"locator.file_ok", "'/notes.txt' -> ok"},
      {"locator.no_write_past_n", "n=4, canary in out[4..255]"},
      {"locator.small_buffer_invalid_arg", "rc=invalid_arg"},
      {"cancel.list_next_cancelled", "r=-7"},
      {"cancel.no_items_after_cancel", "1 -> 1"},
      {"cancel.stays_cancelled", "r=-7"},
      {"cancel.backend_polls_flag", "rc=cancelled count=0"},
      {"close.list_after_close_not_open", "rc=not_open"},
  };
  const Report r = run_fake(k_tree);
  EXPECT_EQ(result_, 0);
  EXPECT_STREQ(tarnu_last_error(), "");
  EXPECT_EQ(tarnu_last_code(), 0);
  ASSERT_TRUE(r.parsed) << tarnu_result_json();
  EXPECT_EQ(r.backend, "fake");
  EXPECT_EQ(r.assertions, 30);
  EXPECT_EQ(r.failed, 0);
  EXPECT_EQ(tarnu_conformance_assertions(), 30);
  // Stops the test on a different count, because the loop below indexes expected with positions
  // taken from the report.
  ASSERT_EQ(r.checks.size(), std::size(expected));
  // Compares by position and not by name, so the order in which the suite records its assertions
  // is part of what is pinned here.
  for (size_t i = 0; i < r.checks.size(); ++i) {
    const ReportCheck &c = r.checks[i];
    EXPECT_EQ(c.name, expected[i].name) << "position " << i;
    EXPECT_TRUE(c.ok) << c.name << ": " << c.detail.value_or("");
    // A null expectation demands that the member is absent, which is stricter than accepting an
    // empty detail.
    if (expected[i].detail)
      EXPECT_EQ(c.detail, std::string(expected[i].detail)) << c.name;
    else
      EXPECT_FALSE(c.detail.has_value()) << c.name << " has a detail";
  }
}

TEST_F(Catalogue, LeavesNothingOpenThePageSizeAt256AndTheCancelFlagClear) {
  run_fake(k_tree);
  ASSERT_EQ(result_, 0);
  // The run closed its backend, so a listing without a new open is refused.
  EXPECT_EQ(tarnu_list("/"), TARNU_NOT_OPEN);
  // 300 entries are more than one page of 256, so the first listing has to stop at 256 and a
  // second page is needed. That second page is what would notice a flag left raised by the cancel
  // assertions.
  ASSERT_EQ(tarnu_fake_load_tree(fake_folder_tree("/", 300).c_str()), 0);
  ASSERT_EQ(tarnu_open("fake", nullptr), 0);
  ASSERT_EQ(tarnu_list("/"), 0);
  EXPECT_EQ(tarnu_count(), 256);
  EXPECT_EQ(tarnu_list_next(), 0) << "a cancel left raised would fail this page";
  EXPECT_EQ(tarnu_count(), 300);
}

// Which optional assertions a run records follows the gates and the root.
TEST_F(Catalogue, AssertionCountFollowsGatesAndRoot) {
  // The counts come from the 30 of a full run. Dropping CAP_STAT removes two stat assertions and
  // adds stat.unsupported_without_cap: 30 - 2 + 1 = 29. An empty root loses two child, three
  // locator and three cancel assertions: 30 - 8 = 22. One file alone keeps the locator group (30 -
  // 2 - 3 = 25), one folder alone keeps the child group (30 - 3 - 3 = 24).
  struct Case {
    const char *what;
    const char *tree;
    unsigned caps;
    const char *root;
    int assertions;
    int failed;
    // Names a sample of the assertions that must not be recorded, not the full difference to the
    // complete run; the count above covers the rest.
    std::vector<std::string> absent;
  } cases[] = {
      {"full tree", k_tree, 0x0f, nullptr, 30, 0, {}},
      {"root \"\"", k_tree, 0x0f, "", 30, 0, {}},
      {"without CAP_STAT", k_tree, 0x0d, nullptr, 29, 0,
       {"stat.agrees_with_listing", "stat.missing_is_not_found"}},
      {"root other than /", k_tree, 0x0f, "/music", 29, 0, {"root.empty_equals_slash"}},
      {"empty root", "{\"name\":\"\"}", 0x0f, nullptr, 22, 0,
       {"child.list_ok", "locator.file_ok", "cancel.list_next_cancelled"}},
      {"empty root without CAP_STAT", "{\"name\":\"\"}", 0x0d, nullptr, 21, 0,
       {"stat.agrees_with_listing"}},
      {"root of one file", "{\"name\":\"\",\"children\":[{\"name\":\"only\",\"size\":1}]}", 0x0f,
       nullptr, 25, 0, {"child.list_ok", "cancel.list_next_cancelled"}},
      {"root of one folder", "{\"name\":\"\",\"children\":[{\"name\":\"sub\",\"children\":[]}]}",
       0x0f, nullptr, 24, 0, {"locator.file_ok", "cancel.stays_cancelled"}},
      {"root not listable", k_tree, 0x0f, "/nowhere", 8, 1, {"root.no_rejected_entries"}},
  };
  for (const Case &c : cases) {
    // Set again for each case, since the caps of the case before would otherwise stay in force.
    // There is no reset in this loop, so registering the fake again under the same id has to
    // answer 0.
    ASSERT_EQ(tarnu_fake_set_caps(c.caps), 0);
    const Report r = run_fake(c.tree, nullptr, c.root);
    EXPECT_EQ(r.assertions, c.assertions) << c.what;
    EXPECT_EQ(r.failed, c.failed) << c.what << describe(r.failures());
    EXPECT_EQ(result_, c.failed) << c.what;
    // find answers nullptr for a name that was not recorded, which tells a skipped assertion from
    // one that was recorded and failed.
    for (const std::string &name : c.absent) EXPECT_EQ(r.find(name), nullptr) << c.what << ": " << name;
  }
}

TEST_F(Catalogue, WithoutCapStatTheFirstSampleIsRefused) {
  // 0x0d is 0x0f with bit 0x02 cleared, the bit that stands for CAP_STAT.
  ASSERT_EQ(tarnu_fake_set_caps(0x0d), 0);
  const Report r = run_fake(k_tree);
  const ReportCheck *c = r.find("stat.unsupported_without_cap");
  // Stops here when the assertion is missing, because the pointer is dereferenced next.
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->ok);
  EXPECT_EQ(c->detail, std::string("rc=unsupported"));
  // The cap and the slot have to go together: without the bit the fake registers a NULL stat, so
  // stat_iff_cap still holds.
  EXPECT_EQ(r.find("registration.stat_iff_cap")->detail, std::string("caps=0xd stat=NULL"));
}

TEST_F(Catalogue, RootListingThatFailsSkipsToTheClose) {
  const Report r = run_fake(k_tree, nullptr, "/nowhere");
  // Eight checks are the four on registration, the two on open, the failed root listing and the
  // one after close. The size is asserted first because positions 6 and 7 are read directly.
  ASSERT_EQ(r.checks.size(), 8u);
  EXPECT_EQ(r.checks[6].name, "root.list_ok");
  EXPECT_EQ(r.checks[6].detail, std::string("rc=not_found list '/nowhere': not_found"));
  EXPECT_EQ(r.checks[7].name, "close.list_after_close_not_open");
  EXPECT_TRUE(r.checks[7].ok);
  EXPECT_STREQ(tarnu_last_error(), "conformance: 1 of 8 assertions failed");
  // Failed assertions are an outcome of the run and not an error of the call, so the message is
  // set while the code stays 0.
  EXPECT_EQ(tarnu_last_code(), 0);
}

// One broken backend per family of assertions: each fails exactly the
// assertions it should, with the details that explain it.
TEST_F(Catalogue, BrokenBackendsFailExactlyWhatTheyBreak) {
  using F = Failures;
  // The root of this backend lists ten entries, hence n=10 and the tens in the details. A
  // difference index tells where paging went wrong: with more stuck at 0, a listing at cap 1 ends
  // after one entry (n=1, first_diff=1) and one at cap 7 after seven (n=7, first_diff=7).
  struct Case {
    const char *what;
    // Reversing later pages shows at cap 7 alone. Ten entries split into 7 and 3, so the first
    // wrong index is 7, while a page of one entry reads the same reversed and cap 1000 has no
    // later page. Rotation changes each listing from its first entry, hence first_diff=0 with
    // equal lengths.
    unsigned faults;
    // The two meta cases use the same fault and withhold a different cap, so the bits that are
    // refused depend on the cap alone: three entries carry title or year, one carries an id.
    uint32_t caps;
    // Chosen apart from the fault bits, so the locator cases run with faults 0 and anything that
    // fails there comes from the locator.
    BrokenLocator locator;
    // nullptr runs on the default root. "/e" is an empty folder: it records 22 assertions as an
    // empty root does, less root.empty_equals_slash, which gives 21. A backend that ignores the
    // flag is not faulted there.
    const char *root;
    // The cases in which a listing cannot go past its first page record 27, three fewer than the
    // full 30.
    int assertions;
    // A detail can read the same on success and on failure, as "n=4, canary in out[4..255]" does,
    // so what matters there is that the name appears in this map at all. One fault may also break
    // two assertions that rest on the same call: failing at cap 2 costs both raw_cap_honoured and
    // more_when_truncated.
    F failures;
  } cases[] = {
      {"healthy", 0, k_broken_caps, LOCATOR_CORRECT, nullptr, 30, {}},
      {"healthy without meta caps", 0, CAP_STAT, LOCATOR_CORRECT, nullptr, 30, {}},
      {"writes into record 2 at cap 2", BROKEN_WRITES_RECORD_2, k_broken_caps, LOCATOR_CORRECT,
       nullptr, 30, F{{"paging.raw_cap_honoured", "rc=ok count=2 guard=0"}}},
      // The guard is judged by its address alone: a name pointing nowhere
      // fails the assertion instead of crashing the run.
      {"guard name pointed nowhere", BROKEN_GUARD_NAME_WILD, k_broken_caps, LOCATOR_CORRECT,
       nullptr, 30, F{{"paging.raw_cap_honoured", "rc=ok count=2 guard=0"}}},
      {"guard name pointed at a copy of its text", BROKEN_GUARD_NAME_COPY, k_broken_caps,
       LOCATOR_CORRECT, nullptr, 30, F{{"paging.raw_cap_honoured", "rc=ok count=2 guard=0"}}},
      {"count 3 for cap 2", BROKEN_COUNT_3_FOR_CAP_2, k_broken_caps, LOCATOR_CORRECT, nullptr, 30,
       F{{"paging.raw_cap_honoured", "rc=ok count=3 guard=1"}}},
      {"more with an empty cursor", BROKEN_EMPTY_CURSOR, k_broken_caps, LOCATOR_CORRECT, nullptr,
       27,
       F{{"paging.more_implies_cursor", ""},
         {"paging.cap1_equals_cap1000", "rc=transport n=0 vs 10 first_diff=0"},
         {"paging.cap7_equals_cap1000", "rc=transport n=0 vs 10 first_diff=0"}}},
      {"more with a NULL cursor", BROKEN_NULL_CURSOR, k_broken_caps, LOCATOR_CORRECT, nullptr, 27,
       F{{"paging.more_implies_cursor", ""},
         {"paging.cap1_equals_cap1000", "rc=transport n=0 vs 10 first_diff=0"},
         {"paging.cap7_equals_cap1000", "rc=transport n=0 vs 10 first_diff=0"}}},
      {"list fails at cap 2", BROKEN_FAILS_CAP_2, k_broken_caps, LOCATOR_CORRECT, nullptr, 30,
       F{{"paging.raw_cap_honoured", "rc=transport count=0 guard=1"},
         {"paging.more_when_truncated", "n=10 more=0"}}},
      {"more 0 when truncated", BROKEN_NO_MORE, k_broken_caps, LOCATOR_CORRECT, nullptr, 27,
       F{{"paging.more_when_truncated", "n=10 more=0"},
         {"paging.cap1_equals_cap1000", "rc=ok n=1 vs 10 first_diff=1"},
         {"paging.cap7_equals_cap1000", "rc=ok n=7 vs 10 first_diff=7"}}},
      {"order depends on the page size", BROKEN_REVERSES_LATER_PAGES, k_broken_caps,
       LOCATOR_CORRECT, nullptr, 30,
       F{{"paging.cap7_equals_cap1000", "rc=ok n=10 vs 10 first_diff=7"}}},
      {"order changes between listings", BROKEN_ROTATES, k_broken_caps, LOCATOR_CORRECT, nullptr,
       30,
       F{{"root.empty_equals_slash", "rc=ok n=10 vs 10"},
         {"paging.cap1_equals_cap1000", "rc=ok n=10 vs 10 first_diff=0"},
         {"paging.cap7_equals_cap1000", "rc=ok n=10 vs 10 first_diff=0"},
         {"determinism.list_twice_equal", "first_diff=0"}}},
      {"child folder fails to list", BROKEN_CHILD_FAILS, k_broken_caps, LOCATOR_CORRECT, nullptr,
       30, F{{"child.list_ok", "'/d' rc=transport"}}},
      {"self-loop in a child folder", BROKEN_CHILD_SELF_LOOP, k_broken_caps, LOCATOR_CORRECT,
       nullptr, 30, F{{"child.no_self_loop_no_rejects", "self=0 rejected=1"}}},
      {"title and year without CAP_KNOWN_META", BROKEN_META_BITS, CAP_STAT | CAP_STABLE_ID,
       LOCATOR_CORRECT, nullptr, 30, F{{"root.meta_bits_need_CAP_KNOWN_META", "3 entries"}}},
      {"id without CAP_STABLE_ID", BROKEN_META_BITS, CAP_STAT | CAP_KNOWN_META, LOCATOR_CORRECT,
       nullptr, 30, F{{"root.id_bit_needs_CAP_STABLE_ID", "1 entries"}}},
      {"stat disagrees with listing", BROKEN_STAT_SIZE, k_broken_caps, LOCATOR_CORRECT, nullptr,
       30, F{{"stat.agrees_with_listing", "2/10"}}},
      {"stat names files otherwise", BROKEN_STAT_NAME, k_broken_caps, LOCATOR_CORRECT, nullptr, 30,
       F{{"stat.agrees_with_listing", "2/10"}}},
      {"stat calls files folders", BROKEN_STAT_KIND, k_broken_caps, LOCATOR_CORRECT, nullptr, 30,
       F{{"stat.agrees_with_listing", "2/10"}}},
      {"missing paths not answered not_found", BROKEN_MISSING_ANSWERS, k_broken_caps,
       LOCATOR_CORRECT, nullptr, 30,
       F{{"stat.missing_is_not_found", "rc=access"}, {"list.missing_is_not_found", "rc=ok"}}},
      {"locator writes past the length", 0, k_broken_caps, LOCATOR_OVERRUN, nullptr, 30,
       F{{"locator.no_write_past_n", "n=4, canary in out[4..255]"},
         {"locator.small_buffer_invalid_arg", "rc=ok"}}},
      // The one byte past the length is the first the canary must cover.
      {"locator puts its NUL one byte past the length", 0, k_broken_caps, LOCATOR_NUL_ONE_PAST,
       nullptr, 30,
       F{{"locator.no_write_past_n", "n=4, canary in out[4..255]"},
         {"locator.small_buffer_invalid_arg", "rc=ok"}}},
      {"locator fills the length without a NUL", 0, k_broken_caps, LOCATOR_FILL_NO_NUL, nullptr,
       30, F{{"locator.small_buffer_invalid_arg", "rc=ok"}}},
      {"locator answers 0 with nothing", 0, k_broken_caps, LOCATOR_SILENT_OK, nullptr, 30,
       F{{"locator.file_ok", "'/f1' -> backend returned an empty or non-UTF-8 locator"},
         {"locator.small_buffer_invalid_arg", "rc=ok"}}},
      {"locator answers a short text", 0, k_broken_caps, LOCATOR_SHORT, nullptr, 30, {}},
      {"list ignores the raised flag", BROKEN_IGNORES_CANCEL, k_broken_caps, LOCATOR_CORRECT,
       nullptr, 30, F{{"cancel.backend_polls_flag", "rc=ok count=4"}}},
      {"list answers an empty page to the raised flag", BROKEN_EMPTY_WHEN_CANCELLED, k_broken_caps,
       LOCATOR_CORRECT, nullptr, 30, {}},
      {"list ignores the flag on an empty root", BROKEN_IGNORES_CANCEL, k_broken_caps,
       LOCATOR_CORRECT, "/e", 21, {}},
  };
  for (const Case &c : cases) {
    // Lives for one round of the loop, so it outlasts both the run that calls into it and the
    // reading of the report.
    BrokenBackend b(c.faults, c.caps, c.locator);
    ASSERT_EQ(b.install(), 0) << c.what;
    // The run is an argument of the call, so it has finished before expect_outcome starts and
    // reads the result.
    expect_outcome(c.what, tarnu_conformance("broken", nullptr, c.root), c.failures,
                   c.assertions);
  }
}

// The suite is how a backend author meets the fake: its faults and caps
// show in the report as the assertions they break.
TEST_F(Catalogue, FakeUnderItsFaultsAndCaps) {
  using F = Failures;
  // The counts show how far a run gets. A refused open ends it after four registration and two
  // open assertions, 6 in all. A failed root listing adds root.list_ok and the check after close,
  // which makes 8. Faults in later steps let the run go on to its full 30.
  struct Case {
    const char *what;
    // 0x03 is 0x0f without the bits 0x04 and 0x08, the two for known meta and stable ids. The run
    // holds because the fake then leaves those fields out of its entries.
    unsigned caps;
    // 0 stands for no fault, and the loop then leaves the fault setting alone.
    int fault_op;
    int fault_value;
    const char *config;
    int assertions;
    // A fault on later pages breaks cap 1 but not cap 7, because the four root entries fit on one
    // page of seven. n=0 there means that a failed listing keeps none of the pages it had read. A
    // stat that answers not_found to everything gives 0/4, yet still passes
    // stat.missing_is_not_found, which expects that very answer.
    F failures;
  } cases[] = {
      {"caps without meta and id", 0x03, 0, 0, nullptr, 30, {}},
      {"its own page limit", 0x0f, 0, 0, "{\"page_size\":3}", 30, {}},
      {"open refused", 0x0f, FAKE_OP_OPEN, TARNU_ACCESS, nullptr, 6,
       F{{"open.ok", "rc=access open 'fake': access"}}},
      {"bad page_size", 0x0f, 0, 0, "{\"page_size\":0}", 6,
       F{{"open.ok", "rc=bad_config open 'fake': bad_config"}}},
      {"first pages fail", 0x0f, FAKE_OP_LIST, TARNU_TRANSPORT, nullptr, 8,
       F{{"root.list_ok", "rc=transport list '/': transport"}}},
      {"later pages fail", 0x0f, FAKE_OP_LIST_NEXT, TARNU_TRANSPORT, nullptr, 30,
       F{{"paging.cap1_equals_cap1000", "rc=transport n=0 vs 4 first_diff=0"}}},
      {"stat answers not_found", 0x0f, FAKE_OP_STAT, TARNU_NOT_FOUND, nullptr, 30,
       F{{"stat.agrees_with_listing", "0/4"}}},
      {"locator refused", 0x0f, FAKE_OP_LOCATOR, TARNU_ACCESS, nullptr, 30,
       F{{"locator.file_ok", "'/notes.txt' -> locator '/notes.txt': access"},
         {"locator.small_buffer_invalid_arg", "rc=access"}}},
      {"cancels its first long page", 0x0f, FAKE_OP_CANCEL_AFTER, 2, nullptr, 8,
       F{{"root.list_ok", "rc=cancelled cancelled (backend)"}}},
  };
  for (const Case &c : cases) {
    // Comes before the caps and the fault are set, so nothing from the case before carries over
    // and nothing set for this one is undone.
    fake_restore();
    ASSERT_EQ(tarnu_fake_set_caps(c.caps), 0) << c.what;
    if (c.fault_op) {
      ASSERT_EQ(tarnu_fake_set_fault(c.fault_op, c.fault_value), 0) << c.what;
    }
    // The returned report is not needed, since expect_outcome parses the result text itself.
    run_fake(k_tree, c.config);
    expect_outcome(c.what, result_, c.failures, c.assertions);
  }
}

// With CAP_READ the read assertions follow the locator's, and hold for the
// fake; the catalogue before and after them is the one without reading.
TEST_F(Catalogue, ReadingFakeHoldsTheReadAssertions) {
  ASSERT_EQ(tarnu_fake_set_caps(0x0f | CAP_READ), 0);
  const Report r = run_fake(k_tree);
  EXPECT_EQ(result_, 0) << describe(r.failures());
  // The 30 assertions of a run without reading plus eight read assertions.
  EXPECT_EQ(r.assertions, 38);
  // The first and last names belong to the catalogue without reading. Having them at both ends
  // pins the place of the read group, between the locator and the cancel assertions, as well as
  // its order.
  const char *const names[] = {
      "locator.small_buffer_invalid_arg", "read.folder_invalid_arg", "read.missing_is_not_found",
      "read.whole_file_is_listed_size",   "read.overlapping_ranges_agree",
      "read.pieces_agree_with_whole",     "read.at_and_past_end_empty",
      "read.no_write_past_len",
      "read.backend_polls_flag",          "cancel.list_next_cancelled",
  };
  const ReportCheck *first = r.find(names[0]);
  ASSERT_NE(first, nullptr);
  // find points into r.checks, so the distance from the start of the vector is the position of
  // that check.
  const size_t at = static_cast<size_t>(first - r.checks.data());
  // Keeps the loop below inside the vector when the report ends early.
  ASSERT_LE(at + std::size(names), r.checks.size());
  for (size_t i = 0; i < std::size(names); ++i) EXPECT_EQ(r.checks[at + i].name, names[i]);
  // The largest file of the root: notes.txt, 12 bytes.
  EXPECT_EQ(r.find("read.whole_file_is_listed_size")->detail,
            std::string("'/notes.txt' rc=ok read 12 listed 12"));
  // The flag is already raised when the read starts, so a slot that polls it delivers no byte.
  EXPECT_EQ(r.find("read.backend_polls_flag")->detail, std::string("rc=cancelled got=0"));
}

// Files read whole in chunks of 64 KiB: one of exactly a chunk, one that
// ends inside a later chunk, and one of exactly the largest size read whole
// (4 MiB) each hold every read assertion.
TEST_F(Catalogue, FilesAtTheChunkAndTheWholeReadsBoundsAreReadWhole) {
  ASSERT_EQ(tarnu_fake_set_caps(0x0f | CAP_READ), 0);
  // 65536 is one whole chunk. 200000 is three chunks (196608 bytes) and 3392 bytes of a fourth.
  // 4194304 is 64 whole chunks and the upper bound itself, so an off-by-one in that comparison
  // would show here.
  for (const char *size : {"65536", "200000", "4194304"}) {
    SCOPED_TRACE(size);
    const std::string tree = std::string("{\"name\":\"\",\"children\":[{\"name\":\"f\",\"size\":") + size + "}]}";
    Report r = run_fake(tree.c_str());
    EXPECT_EQ(result_, 0) << describe(r.failures());
    // Guards the dereference in the next check, since a run without this assertion would make find
    // answer nullptr.
    ASSERT_NE(r.find("read.whole_file_is_listed_size"), nullptr);
    EXPECT_EQ(r.find("read.whole_file_is_listed_size")->detail,
              "'/f' rc=ok read " + std::string(size) + " listed " + size);
    // Clears the registry and the fake between sizes. The restore has to come before the caps are
    // set again, or the next round would run without CAP_READ.
    tarnu_reset();
    fake_restore();
    ASSERT_EQ(tarnu_fake_set_caps(0x0f | CAP_READ), 0);
  }
}

// A root whose files are all too large to hold is still held to every read
// assertion, through the file's last byte and two ranges compared with
// each other; a file that ends before its listed size fails.
TEST_F(Catalogue, ReadingALargeFileDoesNotHoldItWhole) {
  ASSERT_EQ(tarnu_fake_set_caps(0x0f | CAP_READ), 0);
  // 5242881 is 5 MiB and one byte, above the 4 MiB that are read whole, so the size is confirmed
  // without holding the file.
  Report r = run_fake("{\"name\":\"\",\"children\":[{\"name\":\"big\",\"size\":5242881}]}");
  EXPECT_EQ(result_, 0) << describe(r.failures());
  EXPECT_EQ(r.find("read.whole_file_is_listed_size")->detail,
            std::string("'/big' rc=ok read 5242881 listed 5242881"));
  // The content has five bytes while the listed size stays at 5242881, so both the last byte and
  // the two compared ranges lie past the real end.
  r = run_fake("{\"name\":\"\",\"children\":[{\"name\":\"big\",\"size\":5242881,"
               "\"content\":\"short\"}]}");
  // The 5242880 in the detail is the offset of the last byte, where nothing came back, and not a
  // number of bytes delivered. The two ranges would share the bytes 32768 to 49152, but the
  // content ends long before them.
  EXPECT_EQ(r.failures(), (Failures{{"read.whole_file_is_listed_size", "'/big' rc=ok read 5242880 listed 5242881"},
                                   {"read.overlapping_ranges_agree", "[16384,+32769) [32768,+32769)"}}));
}

// A read slot that breaks the contract in one way, around the fake's own.
int s_mischief;
// Starts at 1 so that 0 in the case table means a slot that passes reads through unchanged. One
// value is active at a time.
enum { WRITES_PAST_LEN = 1, WRITES_ONE_PAST, IGNORES_CANCEL, SERVES_PAST_THE_END, COPIES_BLOCKS, CONTINUES_EARLY };
// Where the last read ended, for a slot that keeps a stream position.
uint64_t s_last_end;
// Lets the fake serve the request first and then spoils the answer according to s_mischief, so
// apart from the chosen fault the bytes, counts and statuses are the fake's. The request belongs
// to the caller, so its cancel pointer and offset are put back before returning.
int mischief_read(void *ctx, tarnu_read_request *req) {
  volatile int *flag = req->cancel;
  int zero = 0;
  // Points the fake at a local flag that stays 0, so it reads to the end even when the caller has
  // raised the real one.
  if (s_mischief == IGNORES_CANCEL) req->cancel = &zero;
  // A read inside the file that continues where the last one ended starts
  // one byte early, as a stream position kept off by one would.
  const uint64_t asked = req->offset;
  int rc = fake_read(ctx, req);
  // A read from offset 0 and a read that got nothing are left alone. After a read of bytes 0 to 4,
  // s_last_end is 5, so a read asked at 5 is served again from offset 4 and its bytes are off by
  // one.
  if (s_mischief == CONTINUES_EARLY && rc == 0 && req->got > 0 && asked > 0 && asked == s_last_end) {
    req->offset = asked - 1;
    rc = fake_read(ctx, req);
    // Restores the offset the caller asked for, so the shift shows in the bytes alone.
    req->offset = asked;
  }
  // Counts from the offset that was asked and not from the shifted one, so that the next piece is
  // again recognised as a continuation.
  if (rc == 0) s_last_end = asked + req->got;
  req->cancel = flag;
  // Fills up to byte 12: a read of len 4 that was fully served also writes buf[4] to buf[11]. The
  // caller's buffer therefore has to be at least 12 bytes long.
  if (s_mischief == WRITES_PAST_LEN && rc == 0 && req->got == req->len && req->len < 12)
    memset(static_cast<char *>(req->buf) + req->len, 'x', 12 - req->len);
  // A terminating NUL put after the bytes asked for: one byte past len.
  if (s_mischief == WRITES_ONE_PAST && rc == 0 && req->got == req->len)
    static_cast<char *>(req->buf)[req->len] = '\0';
  // Copies whole blocks of 16 bytes of the file, whatever the length: a
  // short length gets the rest of its block written past it.
  if (s_mischief == COPIES_BLOCKS && rc == 0 && req->got == req->len && req->len < 16) {
    unsigned char block[16];
    // Works on a copy of the request, so the larger length and the count of the block do not reach
    // the caller, who still sees got equal to len.
    tarnu_read_request whole = *req;
    whole.buf = block;
    whole.len = sizeof block;
    // Copies as many bytes as the file had, up to 16. With len 4 at the start of a 100-byte file
    // that is 16 bytes, 12 of them past the length.
    if (fake_read(ctx, &whole) == 0) memcpy(req->buf, block, whole.got);
  }
  // The end of the file taken only at its exact offset: further on, the
  // slot answers len bytes it does not have.
  if (s_mischief == SERVES_PAST_THE_END && rc == 0 && req->got == 0 && req->offset > 0 && req->len > 0) {
    // Asks for the byte before the offset to tell the exact end from a point beyond it. In a file
    // of 12 bytes, a read at 12 finds byte 11 and keeps its empty answer, while a read at 13 finds
    // nothing at 12 and is answered with len made-up bytes.
    char last;
    tarnu_read_request at = *req;
    at.offset = req->offset - 1;
    at.buf = &last;
    at.len = 1;
    if (fake_read(ctx, &at) == 0 && at.got == 0) {
      memset(req->buf, 'x', req->len);
      req->got = req->len;
    }
  }
  return rc;
}

// The fake's read faults, a tree whose size and content disagree, and slots
// that write past len or ignore the flag each fail the assertions they break.
TEST_F(Catalogue, ReadFaultsShowAsTheAssertionsTheyBreak) {
  using F = Failures;
  // Lists five bytes and holds three. The bytes agree with each other in every read, so the listed
  // size is the one assertion that can notice.
  const char *disagree =
      "{\"name\":\"\",\"children\":[{\"name\":\"a\",\"size\":5,\"content\":\"abc\"}]}";
  struct Case {
    const char *what;
    const char *tree;
    // 38 is the full 30 plus eight read assertions. 33 is the 25 of a root with a single file plus
    // the same eight.
    int fault_op, fault_value, mischief, assertions;
    // The ranges and pieces in the details shrink with what the whole read delivered: pieces of 5
    // when 12 bytes came, pieces of 1 and ranges of one byte when none did. An overcount shows as
    // got=5 for len=4 in read.no_write_past_len and as a transport status in the other details.
    F failures;
  } cases[] = {
      {"read refused", k_tree, FAKE_OP_READ, TARNU_ACCESS, 0, 38,
       F{{"read.folder_invalid_arg", "'/' rc=access"},
         {"read.missing_is_not_found", "rc=access"},
         {"read.whole_file_is_listed_size", "'/notes.txt' rc=access read 0 listed 12"},
         {"read.overlapping_ranges_agree", "[0,+1) [0,+1)"},
         {"read.pieces_agree_with_whole", "pieces of 1"},
         {"read.at_and_past_end_empty", "rc=access got=0, rc=access got=0"},
         {"read.no_write_past_len", "len=4 rc=access got=0, canary in buf[4..]"},
         {"read.backend_polls_flag", "rc=access got=0"}}},
      {"short reads", k_tree, FAKE_OP_READ_SHORT, 5, 0, 38,
       F{{"read.whole_file_is_listed_size", "'/notes.txt' rc=transport read 0 listed 12"},
         {"read.overlapping_ranges_agree", "[0,+1) [0,+1)"},
         {"read.pieces_agree_with_whole", "pieces of 1"},
         {"read.at_and_past_end_empty", "rc=transport got=0, rc=ok got=0"}}},
      {"count over len", k_tree, FAKE_OP_READ_OVER, 1, 0, 38,
       F{{"read.whole_file_is_listed_size", "'/notes.txt' rc=transport read 0 listed 12"},
         {"read.overlapping_ranges_agree", "[0,+1) [0,+1)"},
         {"read.pieces_agree_with_whole", "pieces of 1"},
         {"read.at_and_past_end_empty", "rc=transport got=0, rc=transport got=0"},
         {"read.no_write_past_len", "len=4 rc=ok got=5, canary in buf[4..]"}}},
      {"size and content disagree", disagree, 0, 0, 0, 33,
       F{{"read.whole_file_is_listed_size", "'/a' rc=ok read 3 listed 5"}}},
      {"writes past len", k_tree, 0, 0, WRITES_PAST_LEN, 38,
       F{{"read.no_write_past_len", "len=4 rc=ok got=4, canary in buf[4..]"}}},
      {"writes one byte past len", k_tree, 0, 0, WRITES_ONE_PAST, 38,
       F{{"read.no_write_past_len", "len=4 rc=ok got=4, canary in buf[4..]"}}},
      // Far enough from the end of a larger file that a block's rest
      // lands past the length.
      {"copies whole blocks", "{\"name\":\"\",\"children\":[{\"name\":\"a\",\"size\":100}]}", 0, 0,
       COPIES_BLOCKS, 33, F{{"read.no_write_past_len", "len=4 rc=ok got=4, canary in buf[4..]"}}},
      {"serves bytes past the end", k_tree, 0, 0, SERVES_PAST_THE_END, 38,
       F{{"read.at_and_past_end_empty", "rc=ok got=0, rc=ok got=16"}}},
      {"ignores the flag", k_tree, 0, 0, IGNORES_CANCEL, 38,
       F{{"read.backend_polls_flag", "rc=ok got=12"}}},
      // Reads in pieces continue where the last one ended; ranges read
      // apart do not.
      {"continues one byte early", k_tree, 0, 0, CONTINUES_EARLY, 38,
       F{{"read.pieces_agree_with_whole", "pieces of 5"}}},
  };
  for (const Case &c : cases) {
    fake_restore();
    ASSERT_EQ(tarnu_fake_set_caps(0x0f | CAP_READ), 0);
    if (c.fault_op) {
      ASSERT_EQ(tarnu_fake_set_fault(c.fault_op, c.fault_value), 0) << c.what;
    }
    // The fake is loaded and registered before the lookup, because the descriptor copied below is
    // the registered one.
    ASSERT_EQ(tarnu_fake_load_tree(c.tree), 0);
    ASSERT_EQ(tarnu_fake_register(), 0);
    // Copies the whole descriptor and then changes only the id and the read slot, so listing, stat
    // and locator still behave as the fake's and cannot add failures.
    tarnu_backend d = *tarnu__find("fake");
    d.id = "mischief";
    d.read = mischief_read;
    s_mischief = c.mischief;
    // Cleared for each case, so that an end position left by the previous case is not taken for
    // the start of a continuing read.
    s_last_end = 0;
    ASSERT_EQ(tarnu_register(&d), 0);
    result_ = tarnu_conformance("mischief", nullptr, nullptr);
    expect_outcome(c.what, result_, c.failures, c.assertions);
    // Done while d is still in scope, and after expect_outcome has read the result. The next case
    // then registers both backends afresh.
    tarnu_reset();
  }
}

}  // namespace
