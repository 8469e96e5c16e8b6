// SPDX-License-Identifier: MIT
// The paging engine against a scripted backend: paging at any page size,
// the request as the backend sees it, every way a page can fail (and that a
// failed page can be asked for again), rejected entries, path limits, and the
// page roll-back when a cancel or an allocation failure hits the copy.
#include <gtest/gtest.h>
#include <limits.h>
#include <string.h>

#include <optional>
#include <string>
#include <vector>

#include "alloc_fault.h"
#include "errors.h"
#include "listing.h"
#include "open.h"
#include "result.h"
#include "script_backend.h"
#include "tarnu.h"

namespace {

// The text expected in the guard records that lie behind a page's cap, where a backend writing too
// much would overwrite them. It is compared over all 13 bytes, the final NUL included.
constexpr char k_guard_bytes[] = "\001tarnu-guard";

// Armed from inside the backend's list operation, so that it hits only what
// the library does with the answer.
std::optional<AllocFault> g_fault;

// Gives e0000, e0001 and so on, with each third one, starting at 0, as a folder. The same
// arguments give the same paths, so tests call it again to get the expected listing.
std::vector<tarnu_item> numbered(ScriptBackend &b, const char *folder, int n) {
  std::vector<tarnu_item> out;
  for (int i = 0; i < n; ++i) {
    char name[16];
    snprintf(name, sizeof name, "e%04d", i);
    out.push_back(b.entry(folder, name, i % 3 == 0));
  }
  return out;
}

// Copies the paths into strings, so the result stays usable after the next listing has replaced
// the entries.
std::vector<std::string> listed_paths() {
  std::vector<std::string> out;
  for (int i = 0; i < tarnu_count(); ++i) out.push_back(tarnu_item_path(tarnu_item_at(i)));
  return out;
}

std::vector<std::string> paths_of(const std::vector<tarnu_item> &items) {
  std::vector<std::string> out;
  for (const tarnu_item &it : items) out.push_back(it.path);
  return out;
}

// Each test starts with a script backend open and a folder "/f" of three entries. Pages queued
// with page() are answered first; when none is queued, the backend serves the folder's entries in
// pages of the size asked for.
class Listing : public ::testing::Test {
 protected:
  void SetUp() override {
    tarnu_reset();
    b.check_guard = true;
    b.folder("/f", numbered(b, "/f", 3));
    ASSERT_EQ(b.install(), TARNU_OK) << tarnu_last_error();
  }
  void TearDown() override {
    // Comes before the reset, so a fault left armed by a test that stopped early cannot strike
    // during the clean-up.
    g_fault.reset();
    tarnu_reset();
  }
  ScriptBackend b;
};

TEST_F(Listing, EveryPageSizeGivesTheSameEntriesThroughTheCursor) {
  std::vector<tarnu_item> all = numbered(b, "/big", 150);
  b.folder("/big", all);
  // Kept in a variable so that its address can be compared with the one the backend receives.
  const std::string host_path = "/big";
  for (int ps : {1, 2, 7, 65536}) {
    SCOPED_TRACE(ps);
    // The calls are counted for each page size separately.
    b.reset_calls();
    ASSERT_EQ(tarnu_set_page_size(ps), TARNU_OK);
    ASSERT_EQ(tarnu_list_all(host_path.c_str()), TARNU_OK) << tarnu_last_error();
    EXPECT_EQ(listed_paths(), paths_of(all));
    EXPECT_EQ(tarnu_more(), 0);
    EXPECT_EQ(tarnu_rejected(), 0);
    EXPECT_EQ(tarnu_item_is_folder(tarnu_item_at(3)), 1);
    // Rounded up: 150 pages of 1, 75 of 2, 22 of 7 (21 full ones and one with 3 entries) and a
    // single page for 65536. An exact division must not lead to an extra, empty page.
    const size_t pages = (150 + ps - 1) / ps;
    ASSERT_EQ(b.list_calls.size(), pages);
    for (size_t i = 0; i < pages; ++i) {
      const ScriptListCall &c = b.list_calls[i];
      SCOPED_TRACE(i);
      EXPECT_EQ(c.cap, static_cast<uint64_t>(ps));
      EXPECT_EQ(c.has_cursor, i > 0);
      if (i > 0) {
        // The backend's cursor is the number of entries given so far, so with pages of 7 the
        // second request carries "7" and the third "14".
        EXPECT_EQ(c.cursor, std::to_string(i * ps));
      }
      EXPECT_EQ(c.path, host_path);
      EXPECT_NE(c.path_ptr, host_path.c_str()) << "the backend gets the library's copy";
      EXPECT_EQ(c.path_ptr, b.list_calls[0].path_ptr) << "the same copy on every page";
      EXPECT_TRUE(c.request_preset);
      EXPECT_TRUE(c.records_preset);
      EXPECT_TRUE(c.guards_same);
      ASSERT_NE(c.guard, nullptr);
      EXPECT_EQ(memcmp(c.guard, k_guard_bytes, sizeof k_guard_bytes), 0);
    }
  }
}

// tarnu_list_next answers 1 while more pages remain and 0 when the listing is complete or when
// there is none. It can therefore be used as a loop condition, with failures kept apart as
// negative numbers.
TEST_F(Listing, NextPageReportsMoreUntilTheLastPage) {
  EXPECT_EQ(tarnu_list_next(), 0) << "no listing under way";
  EXPECT_EQ(b.calls(SCRIPT_LIST), 0);
  ASSERT_EQ(tarnu_set_page_size(1), TARNU_OK);
  ASSERT_EQ(tarnu_list("/f"), TARNU_OK);
  EXPECT_EQ(tarnu_count(), 1);
  EXPECT_EQ(tarnu_more(), 1);
  EXPECT_EQ(tarnu_list_next(), 1);
  EXPECT_EQ(tarnu_count(), 2);
  EXPECT_EQ(tarnu_list_next(), 0);
  EXPECT_EQ(tarnu_count(), 3);
  EXPECT_EQ(tarnu_more(), 0);
  EXPECT_EQ(tarnu_list_next(), 0);
  EXPECT_EQ(b.calls(SCRIPT_LIST), 3) << "a complete listing calls nothing more";
  EXPECT_STREQ(tarnu__listing_backend(), "script");
  EXPECT_EQ(tarnu__listing_backend(), tarnu_backend_id(0)) << "the registry's copy of the id";
}

TEST_F(Listing, PageSizeRangeAndWhenItTakesEffect) {
  ASSERT_EQ(tarnu_list("/f"), TARNU_OK);
  EXPECT_EQ(b.list_calls.back().cap, 256u) << "256 after reset";
  const struct {
    int n;
    int rc;
  } rows[] = {{0, 9}, {-1, 9}, {65537, 9}, {INT_MIN, 9}, {1, 0}, {65536, 0}, {2, 0}};
  for (const auto &r : rows) {
    SCOPED_TRACE(r.n);
    // Plants a message, so that an accepted size can be seen to leave it alone and a refused one
    // to replace it.
    tarnu__fail(5, "earlier");
    EXPECT_EQ(tarnu_set_page_size(r.n), r.rc);
    EXPECT_STREQ(tarnu_last_error(), r.rc ? "page size must be 1..65536" : "earlier");
  }
  ASSERT_EQ(tarnu_list("/f"), TARNU_OK);
  EXPECT_EQ(b.list_calls.back().cap, 2u) << "refused sizes leave the last accepted one";
  ASSERT_EQ(tarnu_set_page_size(1), TARNU_OK);
  // The first page took two of the three entries, so one is left and a cap of 1 is enough to
  // finish.
  ASSERT_EQ(tarnu_list_next(), 0);
  EXPECT_EQ(b.list_calls.back().cap, 1u) << "a change between pages reaches the next request";
  EXPECT_EQ(listed_paths(), paths_of(numbered(b, "/f", 3)));

  tarnu_reset();
  // The reset has removed the backend as well as the page size, so it has to be installed again.
  ASSERT_EQ(b.install(), TARNU_OK);
  ASSERT_EQ(tarnu_list("/f"), TARNU_OK);
  EXPECT_EQ(b.list_calls.back().cap, 256u);
}

// Every way a page can fail, as a first page and as a later one. A failed
// page leaves entries, rejected count, cursor and more flag as they were, so
// asking for it again sends the same cursor and completes the listing.
enum PageFault : unsigned {
  // The faults are bits so that a row can combine two of them and show which check comes first.
  PAST_CAP = 1,     // every item written, cap + 1 of them reach the first guard
  GUARD_0 = 2,      // the first guard's name pointed at a copy of the guard text
  GUARD_15 = 4,     // the same for the last guard
  OVER_CAP = 8,     // count reported as cap + 1
  CANCEL_MID = 16,  // the cancel flag raised after the first record
};

// One way to fail: the members up to own_code script the backend, and code and msg are what the
// library has to report. tarnu_list returns the code as it is, tarnu_list_next its negative.
struct FailRow {
  const char *what;
  int items;           // records the backend writes
  int result;          // what the backend returns
  int more;            // with next_cursor
  const char *cursor;  // NULL or ""; never a good cursor
  unsigned faults;     // PageFault bits
  int own_code;        // nonzero: the backend leaves "own words" with this code
  int code;
  const char *msg;
};

// Queues a single failing page. The call after it finds the queue empty and is served from the
// folder again, which is what makes the retry succeed.
void script_failing_page(ScriptBackend &b, const FailRow &row) {
  ScriptPage &p = b.page(numbered(b, "/f", row.items), row.more, row.cursor);
  p.result = row.result;
  p.past_cap = row.faults & PAST_CAP;
  // The numbers are positions of guard records; -1 leaves the guards alone.
  p.clobber_guard = row.faults & GUARD_0 ? 0 : row.faults & GUARD_15 ? 15 : -1;
  p.count_over_cap = row.faults & OVER_CAP;
  p.cancel_after = row.faults & CANCEL_MID ? 1 : -1;
  // Sets the library's error slot from inside the backend's call, as a backend with its own
  // message would. The library keeps those words when their code equals the returned one, as with
  // 4 and 4, but replaces them for another code and for a cancel.
  if (row.own_code)
    p.after = [code = row.own_code](tarnu_list_request *) { tarnu__fail(code, "own words"); };
}

TEST_F(Listing, FailedPageLeavesTheListingAndCanBeAskedForAgain) {
  const char *taxonomy_m1 = "backend list returned out-of-taxonomy code -1";
  const char *past_cap = "backend wrote past cap 4";
  const char *over_cap = "backend returned 5 entries for cap 4";
  const char *no_cursor = "backend set more without next_cursor";
  // Results outside the known codes, such as -1, 11 and 42, are reported as 5, while 10 is still
  // passed on. The last three rows each hold two faults and settle the order of the checks:
  // cancel, guards, count, cursor.
  const FailRow rows[] = {
      {"result -1", 0, -1, 0, nullptr, 0, 0, 5, taxonomy_m1},
      {"result 42", 0, 42, 0, nullptr, 0, 0, 5, "backend list returned out-of-taxonomy code 42"},
      {"result 11", 0, 11, 0, nullptr, 0, 0, 5, "backend list returned out-of-taxonomy code 11"},
      {"result -1 over the backend's own 5", 0, -1, 0, nullptr, 0, 5, 5, taxonomy_m1},
      {"result 3", 0, 3, 0, nullptr, 0, 0, 3, "list '/f': not_found"},
      {"result 10", 0, 10, 0, nullptr, 0, 0, 10, "list '/f': oom"},
      {"result 4 keeps the backend's own 4", 0, 4, 0, nullptr, 0, 4, 4, "own words"},
      {"result 4 over the backend's own 3", 0, 4, 0, nullptr, 0, 3, 4, "list '/f': access"},
      {"result 7", 0, 7, 0, nullptr, 0, 0, 7, "cancelled (backend)"},
      {"result 7 over the backend's own 7", 0, 7, 0, nullptr, 0, 7, 7, "cancelled (backend)"},
      {"cancel mid-page, result 0", 2, 0, 0, nullptr, CANCEL_MID, 0, 7, "cancelled during page"},
      {"cancel mid-page, result 7", 2, 7, 0, nullptr, CANCEL_MID, 0, 7, "cancelled (backend)"},
      {"cap + 1 records written", 5, 0, 0, nullptr, PAST_CAP, 0, 5, past_cap},
      {"last guard changed", 2, 0, 0, nullptr, GUARD_15, 0, 5, past_cap},
      {"count cap + 1", 4, 0, 0, nullptr, OVER_CAP, 0, 5, over_cap},
      {"more with a NULL cursor", 2, 0, 1, nullptr, 0, 0, 5, no_cursor},
      {"more with an empty cursor", 2, 0, 1, "", 0, 0, 5, no_cursor},
      {"cancel before guard", 5, 0, 0, nullptr, PAST_CAP | CANCEL_MID, 0, 7,
       "cancelled during page"},
      {"guard before count", 2, 0, 0, nullptr, GUARD_0 | OVER_CAP, 0, 5, past_cap},
      {"count before cursor", 4, 0, 1, nullptr, OVER_CAP, 0, 5, over_cap},
  };
  std::vector<tarnu_item> six = numbered(b, "/f", 6);
  b.folder("/f", six);
  // Six entries in pages of 4 give a good first page with the cursor "4" and two entries for the
  // second. The 4 also appears in the messages.
  ASSERT_EQ(tarnu_set_page_size(4), TARNU_OK);
  for (const FailRow &row : rows) {
    SCOPED_TRACE(row.what);
    // As the first page: the listing stays started, empty, with more 0.
    script_failing_page(b, row);
    EXPECT_EQ(tarnu_list("/f"), row.code);
    EXPECT_STREQ(tarnu_last_error(), row.msg);
    EXPECT_EQ(tarnu_last_code(), row.code);
    EXPECT_EQ(tarnu_count(), 0);
    EXPECT_EQ(tarnu_more(), 0);
    const int calls = b.calls(SCRIPT_LIST);
    // A first page that failed has no cursor to go on from, so the next call answers 0 without
    // asking the backend; trying again takes a new tarnu_list.
    EXPECT_EQ(tarnu_list_next(), 0);
    EXPECT_EQ(b.calls(SCRIPT_LIST), calls);

    // As the second page, after a good first one.
    ASSERT_EQ(tarnu_list("/f"), TARNU_OK) << tarnu_last_error();
    ASSERT_EQ(tarnu_more(), 1);
    script_failing_page(b, row);
    // Negative, because 1 and 0 already stand for more pages and for the end.
    EXPECT_EQ(tarnu_list_next(), -row.code);
    EXPECT_STREQ(tarnu_last_error(), row.msg);
    EXPECT_EQ(listed_paths(), paths_of({six.begin(), six.begin() + 4}));
    EXPECT_EQ(tarnu_rejected(), 0);
    EXPECT_EQ(tarnu_more(), 1);
    tarnu__cancel_clear();  // as tarnu_get or tarnu_open would; list_next keeps the flag
    EXPECT_EQ(tarnu_list_next(), 0) << tarnu_last_error();
    const size_t n = b.list_calls.size();
    // The last call is the retry and the one before it the failed page.
    EXPECT_EQ(b.list_calls[n - 2].cursor, "4");
    EXPECT_EQ(b.list_calls[n - 1].cursor, "4") << "the retry sends the same cursor";
    EXPECT_EQ(listed_paths(), paths_of(six));
    // A page left in the queue would be played in the next row and spoil it.
    ASSERT_EQ(b.pages_left(), 0u);
  }
}

// The cancel flag stays up until something clears it. tarnu_list and tarnu_list_all do so when
// they start; tarnu_list_next does not, or a cancel made between two pages would be lost.
TEST_F(Listing, CancelBetweenPagesFailsEveryNextPageUntilANewListing) {
  ASSERT_EQ(tarnu_set_page_size(1), TARNU_OK);
  tarnu_cancel();
  ASSERT_EQ(tarnu_list("/f"), TARNU_OK) << "a cancel made before tarnu_list is forgotten";
  tarnu_cancel();
  // Done twice, since the first failure must not use up the flag.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(tarnu_list_next(), -7);
    EXPECT_STREQ(tarnu_last_error(), "cancelled");
  }
  EXPECT_EQ(tarnu_count(), 1);
  EXPECT_EQ(tarnu_more(), 1);
  EXPECT_EQ(b.calls(SCRIPT_LIST), 1) << "the backend is not called";
  ASSERT_EQ(tarnu_list_all("/f"), TARNU_OK);
  EXPECT_EQ(tarnu_count(), 3);
}

TEST_F(Listing, CursorIsCopiedAndOnlyKeptWithMore) {
  // The backend's cursor text changes after the call; the library sent its copy.
  std::string cursor = "page-2";
  b.page({}, 1, cursor.c_str());
  ASSERT_EQ(tarnu_list("/f"), TARNU_OK);
  EXPECT_EQ(tarnu_count(), 0) << "an empty page with more is accepted";
  EXPECT_EQ(tarnu_more(), 1);
  cursor.assign("garbage");

  b.page({b.entry("/f", "a")}, 0, "ignored without more");
  EXPECT_EQ(tarnu_list_next(), 0);
  EXPECT_EQ(b.list_calls.back().cursor, "page-2");
  EXPECT_EQ(tarnu_count(), 1);
  EXPECT_EQ(tarnu_list_next(), 0);
  EXPECT_EQ(b.calls(SCRIPT_LIST), 2) << "more 0 completes the listing, its cursor dropped";
}

TEST_F(Listing, EntriesAreDeepCopiesInBackendOrder) {
  // Arrays and not literals, because the texts are overwritten once the page has been taken.
  char name[] = "zeta", path[] = "/f/zeta", title[] = "Zeta", id[] = "z-1", loc[] = "x://z";
  tarnu_item full = b.entry("/f", "unused");
  full.name = name;
  full.path = path;
  full.fields = F_SIZE | F_TITLE | F_ID | F_LOCATOR | 0x40u;
  full.size = 99;
  full.mtime_ms = 123;  // no F_MTIME: not kept
  full.title = title;
  full.id = id;
  full.locator = loc;
  b.page({full, b.entry("/f", "alpha"), b.entry("/f", "alpha")});
  ASSERT_EQ(tarnu_list("/f"), TARNU_OK);
  // The lengths leave the final NULs in place, so an entry still pointing at these buffers would
  // read as "####" and fail the comparisons.
  memset(name, '#', 4);
  memset(path, '#', 7);
  memset(title, '#', 4);
  memset(id, '#', 3);
  memset(loc, '#', 5);

  ASSERT_EQ(tarnu_count(), 3) << "neither sorted nor de-duplicated";
  const tarnu_item *z = tarnu_item_at(0);
  EXPECT_STREQ(tarnu_item_name(z), "zeta");
  EXPECT_STREQ(tarnu_item_path(z), "/f/zeta");
  EXPECT_STREQ(tarnu_item_title(z), "Zeta");
  EXPECT_STREQ(tarnu_item_backend_id(z), "z-1");
  EXPECT_STREQ(tarnu_item_locator(z), "x://z");
  EXPECT_EQ(tarnu_item_size(z), 99);
  // Read from the record itself: the accessor would answer -1 for the absent bit even if the 123
  // had been kept.
  EXPECT_EQ(z->mtime_ms, -1);
  EXPECT_EQ(tarnu_item_fields(z), F_SIZE | F_TITLE | F_ID | F_LOCATOR);
  EXPECT_EQ(listed_paths(), (std::vector<std::string>{"/f/zeta", "/f/alpha", "/f/alpha"}));
}

// A rejected entry does not fail its page. The call succeeds and the code is 0, but the message
// holds the notice, so a text in the slot alone does not mean that a call failed.
TEST_F(Listing, RejectedEntriesAreCountedAndLeaveTheLastNotice) {
  tarnu_item empty_name = b.entry("/f", "x");
  empty_name.name = "";
  tarnu_item self_loop = b.entry("/f", "x");
  // Equal to the listed "/f" once the trailing slash is dropped.
  self_loop.path = "/f/";
  tarnu_item null_name = b.entry("/f", "y");
  null_name.name = nullptr;

  // Must be gone afterwards: tarnu_list clears the slot, and each rejected entry then writes its
  // notice over the one before. That is why the self-loop is reported and not the empty name.
  tarnu__fail(5, "stale");
  b.page({b.entry("/f", "a"), empty_name, b.entry("/f", "b"), self_loop}, 1, "c");
  ASSERT_EQ(tarnu_list("/f"), TARNU_OK);
  EXPECT_EQ(tarnu_count(), 2);
  EXPECT_EQ(tarnu_rejected(), 2);
  EXPECT_EQ(tarnu_last_code(), 0);
  EXPECT_STREQ(tarnu_last_error(), "rejected entry: path equals the listed folder (self-loop)");
  EXPECT_EQ(listed_paths(), (std::vector<std::string>{"/f/a", "/f/b"}));

  // A page with nothing but a rejected entry is still a good page. It answers 1 because its more
  // flag is set, and the count goes on across pages, from 2 to 3.
  b.page({null_name}, 1, "d");
  EXPECT_EQ(tarnu_list_next(), 1);
  EXPECT_EQ(tarnu_rejected(), 3);
  EXPECT_STREQ(tarnu_last_error(), "rejected entry: name is NULL");

  b.page({b.entry("/f", "c")});
  EXPECT_EQ(tarnu_list_next(), 0);
  EXPECT_EQ(tarnu_count(), 3);
  EXPECT_STREQ(tarnu_last_error(), "rejected entry: name is NULL") << "next pages clear nothing";

  ASSERT_EQ(tarnu_list("/f"), TARNU_OK);
  EXPECT_EQ(tarnu_rejected(), 0);
  EXPECT_STREQ(tarnu_last_error(), "") << "tarnu_list clears the slot before its first page";
}

// Even a call refused for its argument ends the earlier listing, so a host never sees old entries
// after a failed tarnu_list. The limit is 4096 bytes inclusive.
TEST_F(Listing, PathArgument) {
  const std::string longest(4096, 'p'), too_long(4097, 'p');
  b.folder(longest, {b.entry(longest.c_str(), "a")});
  struct Row {
    const char *what;
    const char *path;
    bool open;
    int code;
    const char *msg;
  };
  const Row rows[] = {
      {"no backend open", "/f", false, 2, "no open backend"},
      {"NULL", nullptr, true, 9, "path is NULL"},
      {"4097 bytes", too_long.c_str(), true, 9, "path too long"},
      {"4096 bytes", longest.c_str(), true, 0, ""},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    if (!row.open) tarnu_close();
    // Sets up an earlier listing for the tested call to replace. With the backend closed, this
    // call already fails with 2 and leaves no entries.
    ASSERT_EQ(tarnu_list("/f"), row.open ? 0 : 2);
    ASSERT_EQ(tarnu_count(), row.open ? 3 : 0);
    // Set to another kind by hand, so the check below shows that tarnu_list switches to
    // RES_LISTING even when it fails.
    s_res_kind = RES_OWNED;
    b.reset_calls();
    EXPECT_EQ(tarnu_list(row.path), row.code);
    EXPECT_STREQ(tarnu_last_error(), row.msg);
    EXPECT_EQ(s_res_kind, RES_LISTING);
    if (row.code) {
      EXPECT_EQ(tarnu_count(), 0) << "the earlier listing is gone";
      EXPECT_STREQ(tarnu__listing_backend(), "");
      EXPECT_EQ(b.calls(SCRIPT_LIST), 0);
      EXPECT_EQ(tarnu_list_all(row.path), row.code);
    } else {
      ASSERT_EQ(b.list_calls.size(), 1u);
      EXPECT_EQ(b.list_calls[0].path, longest);
      EXPECT_EQ(tarnu_count(), 1);
    }
    if (!row.open) {
      ASSERT_EQ(b.open(), TARNU_OK);
    }
  }
}

TEST_F(Listing, AFolderFoundInTheListingCanBeListedByItsOwnPath) {
  // The host hands back an entry's own text, which the new listing replaces.
  b.folder("/f/e0000", {b.entry("/f/e0000", "inner")});
  for (int (*list)(const char *) : {tarnu_list, tarnu_list_all}) {
    ASSERT_EQ(tarnu_list("/f"), TARNU_OK);
    // The argument points into the listing that is about to go, so the path has to be copied
    // before the old entries are released, in both functions.
    ASSERT_EQ(list(tarnu_item_path(tarnu_item_at(0))), TARNU_OK) << tarnu_last_error();
    EXPECT_EQ(b.list_calls.back().path, "/f/e0000");
    EXPECT_EQ(listed_paths(), std::vector<std::string>{"/f/e0000/inner"});
  }
}

TEST_F(Listing, ItemAtBounds) {
  EXPECT_EQ(tarnu_item_at(0), nullptr);
  ASSERT_EQ(tarnu_list("/f"), TARNU_OK);
  // Three entries make 2 the last index and 3 the first one beyond it.
  for (int i : {-1, INT_MIN, 3, INT_MAX}) EXPECT_EQ(tarnu_item_at(i), nullptr) << i;
  for (int i : {0, 2}) EXPECT_NE(tarnu_item_at(i), nullptr) << i;
}

// In each case the entries, the rejected count and the more flag have to go together. They differ
// in what comes next: after a close or a reset no backend is open and the next page gives -2,
// while after an open there is just no listing, which gives 0.
TEST_F(Listing, CloseOpenAndResetEmptyTheListing) {
  struct Row {
    const char *what;
    void (*act)(ScriptBackend &);
    int next;
  };
  const Row rows[] = {
      {"close", [](ScriptBackend &) { tarnu_close(); }, -2},
      {"open", [](ScriptBackend &sb) { ASSERT_EQ(sb.open(), TARNU_OK); }, 0},
      {"reset", [](ScriptBackend &) { tarnu_reset(); }, -2},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    // A reset removes the registration, so a row that follows one has to register the backend
    // again before it can open it.
    if (tarnu_backend_count() == 0) {
      ASSERT_EQ(b.register_backend(), TARNU_OK);
    }
    ASSERT_EQ(b.open(), TARNU_OK);
    ASSERT_EQ(tarnu_set_page_size(1), TARNU_OK);
    // A rejected entry makes the count nonzero, so that its return to 0 can be seen.
    tarnu_item bad = b.entry("/f", "x");
    bad.is_folder = 2;
    b.page({bad, b.entry("/f", "a")}, 1, "c");
    ASSERT_EQ(tarnu_list("/f"), TARNU_OK);
    ASSERT_EQ(tarnu_rejected(), 1);
    row.act(b);
    EXPECT_EQ(tarnu_count(), 0);
    EXPECT_EQ(tarnu_rejected(), 0);
    EXPECT_EQ(tarnu_more(), 0);
    EXPECT_EQ(tarnu_item_at(0), nullptr);
    EXPECT_STREQ(tarnu__listing_backend(), "");
    EXPECT_EQ(tarnu_list_next(), row.next);
    if (row.next) {
      EXPECT_STREQ(tarnu_last_error(), "no open backend");
    }
  }
}

// The result is a positive code as from tarnu_list, even when the failure comes from a later page.
// The entries of the good pages stay, and tarnu_list_next can go on from there.
TEST_F(Listing, ListAllStopsAtTheFirstFailure) {
  ASSERT_EQ(tarnu_set_page_size(1), TARNU_OK);
  // The first page is answered from the folder's entries, with a cursor; the second one, queued
  // below, fails.
  b.page().from_folder = true;
  b.page().result = 5;
  EXPECT_EQ(tarnu_list_all("/f"), 5) << "a positive code";
  EXPECT_EQ(tarnu_count(), 1);
  EXPECT_EQ(tarnu_more(), 1) << "a later page's failure keeps more";
  // Lets the retry fetch the two remaining entries in one page.
  ASSERT_EQ(tarnu_set_page_size(65536), TARNU_OK);
  EXPECT_EQ(tarnu_list_next(), 0) << tarnu_last_error();
  EXPECT_EQ(tarnu_count(), 3);

  b.page().result = 3;
  EXPECT_EQ(tarnu_list_all("/f"), 3);
  EXPECT_EQ(tarnu_more(), 0);
  EXPECT_EQ(tarnu_count(), 0);
}

TEST_F(Listing, AllocationFailuresBeforeTheBackendIsCalled) {
  ASSERT_EQ(tarnu_set_page_size(4), TARNU_OK);
  b.folder("/f", numbered(b, "/f", 6));

  int rc;
  {
    // The argument is the number of allocations let through before the fault: 0 strikes the copy
    // of the path, and the 1 further down lets that pass and strikes the page buffer.
    AllocFault path_copy(0);
    rc = tarnu_list("/f");
  }
  EXPECT_EQ(rc, 10);
  EXPECT_STREQ(tarnu_last_error(), "out of memory");
  EXPECT_EQ(tarnu_list_next(), 0) << "no listing was started";
  {
    AllocFault first_page(1);
    rc = tarnu_list("/f");
  }
  EXPECT_EQ(rc, 10);
  EXPECT_STREQ(tarnu_last_error(), "out of memory (page of 4)");
  EXPECT_EQ(tarnu_more(), 0);
  EXPECT_EQ(b.calls(SCRIPT_LIST), 0);

  ASSERT_EQ(tarnu_list("/f"), TARNU_OK);
  {
    // A later page uses the path copied at the start, so its buffer is now the first allocation.
    AllocFault second_page(0);
    rc = tarnu_list_next();
  }
  EXPECT_EQ(rc, -10);
  EXPECT_STREQ(tarnu_last_error(), "out of memory (page of 4)");
  EXPECT_EQ(tarnu_count(), 4);
  EXPECT_EQ(tarnu_more(), 1);
  // Still the single call for the first page: the buffer is needed before the backend can be
  // asked.
  EXPECT_EQ(b.calls(SCRIPT_LIST), 1);
  EXPECT_EQ(tarnu_list_next(), 0);
  EXPECT_EQ(b.list_calls.back().cursor, "4");
  EXPECT_EQ(tarnu_count(), 6);
}

// Once the backend has answered, every allocation of the page (the cursor
// copy, the array growth, each new chunk of the entries' texts) is made to
// fail (or to raise the cancel flag) in turn. Whichever it is, the page leaves nothing behind: no
// entry twice when it is asked for again, the rejected count as before.
void take_page_with_faults(ScriptBackend &b, bool cancels) {
  // Large enough for the 62 records of the first page and the 6 of the second.
  ASSERT_EQ(tarnu_set_page_size(70), TARNU_OK);
  // Together with the five good entries of the second page this makes 67, which is more than 64.
  std::vector<tarnu_item> first = numbered(b, "/f", 62);
  b.page(first, 1, "p2");
  ASSERT_EQ(tarnu_list("/f"), TARNU_OK);

  // Second page: a rejected entry first, then enough entries to grow the
  // array past 64.
  tarnu_item bad = b.entry("/f", "x");
  bad.path = nullptr;
  std::vector<tarnu_item> second = {bad};
  for (const tarnu_item &it : numbered(b, "/g", 5)) second.push_back(it);
  // Titles longer than a chunk of texts: each of these entries takes a
  // chunk of its own, and the last one, short, a new chunk after them. The
  // first entry fits in the chunk the first page left room in.
  const std::string long_title(70000, 'T');
  // Index 0 is the rejected entry and 1 stays short, so 2, 3 and 4 get the long titles and the
  // last one, 5, is left for the short text.
  for (size_t i = 2; i + 1 < second.size(); ++i) {
    second[i].fields = F_TITLE;
    second[i].title = long_title.c_str();
  }
  second.back().fields = F_TITLE;
  second.back().title = "t";

  int rolled_back = 0;
  for (int k = 1;; ++k) {
    SCOPED_TRACE(k);
    // Ends the test if the page never succeeds, instead of looping forever.
    ASSERT_LT(k, 100);
    // Armed when the backend has answered, with k - 1 allocations let through. For k = 1 it
    // strikes the cursor copy, which has a message of its own; later ones strike while the entries
    // are copied.
    b.page(second, 1, "p3").after = [k, cancels](tarnu_list_request *) {
      g_fault.emplace(k - 1, false, cancels ? tarnu_cancel : nullptr);
    };
    const int rc = tarnu_list_next();
    g_fault.reset();
    // The page went through in spite of the fault, so the allocations it could strike have all
    // been tried.
    if (rc == 1) break;
    ++rolled_back;
    EXPECT_EQ(rc, cancels ? -7 : -10);
    const char *msg = cancels ? "cancelled during copy"
                      : k == 1 ? "out of memory"
                               : "out of memory copying entries";
    EXPECT_STREQ(tarnu_last_error(), msg);
    EXPECT_EQ(listed_paths(), paths_of(first));
    EXPECT_EQ(tarnu_rejected(), 0);
    EXPECT_EQ(tarnu_more(), 1);
    EXPECT_EQ(b.list_calls.back().cursor, "p2");
    // The flag would otherwise stay up, and the next round would fail before the backend is called
    // and its queued page used.
    tarnu__cancel_clear();
  }
  // The cursor, the array growth and the three long titles already make five.
  EXPECT_GE(rolled_back, cancels ? 4 : 5);
  std::vector<std::string> want = paths_of(first);
  for (size_t i = 1; i < second.size(); ++i) want.push_back(second[i].path);
  EXPECT_EQ(listed_paths(), want);
  EXPECT_EQ(tarnu_rejected(), 1);
  EXPECT_STREQ(tarnu_item_title(tarnu_item_at(tarnu_count() - 1)), "t");
}

TEST_F(Listing, OutOfMemoryWhileTakingAPageRollsThePageBack) { take_page_with_faults(b, false); }

TEST_F(Listing, CancelWhileTakingAPageRollsThePageBack) { take_page_with_faults(b, true); }

// Rejection has to come before any text is copied. If an entry were copied first and then dropped,
// the mixed page would need more allocations than the plain one.
TEST_F(Listing, RejectedEntriesCostNoAllocation) {
  // Allocation calls from the backend's answer to the end of the page.
  static long calls_before;
  auto allocations = [this](const std::vector<tarnu_item> &items) {
    // The count starts inside the backend's call, which leaves out the path copy and the page
    // buffer made before it.
    b.page(items).after = [](tarnu_list_request *) { calls_before = alloc_fault::calls(); };
    EXPECT_EQ(tarnu_list("/f"), TARNU_OK);
    return alloc_fault::calls() - calls_before;
  };
  std::vector<tarnu_item> good = numbered(b, "/f", 100);
  // Good and bad entries alternate, 200 records in all, which fit in one page of the default size
  // of 256.
  std::vector<tarnu_item> mixed;
  for (const tarnu_item &it : good) {
    mixed.push_back(it);
    tarnu_item bad = it;
    bad.name = "..";
    mixed.push_back(bad);
  }
  const long plain = allocations(good);
  EXPECT_EQ(allocations(mixed), plain);
  EXPECT_EQ(tarnu_rejected(), 100);
  EXPECT_LE(plain, 2 * 100 + 2) << "two texts per entry and the array growth";
}

}  // namespace

namespace {

// Texts that fill the first chunk of texts (4 KiB) exactly, and one byte
// more than it holds, with an entry after them: each entry keeps its own
// texts whole wherever the chunk ends.
TEST_F(Listing, TextsThatFillAChunkExactlyOrOneByteMore) {
  constexpr size_t k_first_chunk = 4096;
  for (size_t over : {size_t{0}, size_t{1}}) {
    SCOPED_TRACE(over ? "one byte more" : "exactly");
    // Entry 1: name and path; entry 2 the same with a title that takes the
    // texts to the chunk's end (or one past it); entry 3 small.
    const std::string n1(1000, 'a'), n2(1000, 'b');
    const size_t first = n1.size() + 1 + 3 + n1.size() + 1;
    const size_t second_plain = n2.size() + 1 + 3 + n2.size() + 1;
    const std::string title(k_first_chunk - first - second_plain - 1 + over, 't');
    std::vector<tarnu_item> items = {b.entry("/t", b.keep(n1)), b.entry("/t", b.keep(n2)),
                                     b.entry("/t", "c")};
    items[1].fields |= F_TITLE;
    items[1].title = b.keep(title);
    b.folder("/t", items);
    ASSERT_EQ(tarnu_list_all("/t"), TARNU_OK) << tarnu_last_error();
    ASSERT_EQ(tarnu_count(), 3);
    EXPECT_EQ(tarnu_item_name(tarnu_item_at(0)), n1);
    EXPECT_EQ(tarnu_item_path(tarnu_item_at(0)), "/t/" + n1);
    EXPECT_EQ(tarnu_item_name(tarnu_item_at(1)), n2);
    EXPECT_EQ(tarnu_item_path(tarnu_item_at(1)), "/t/" + n2);
    EXPECT_EQ(tarnu_item_title(tarnu_item_at(1)), title);
    EXPECT_STREQ(tarnu_item_name(tarnu_item_at(2)), "c");
    EXPECT_STREQ(tarnu_item_path(tarnu_item_at(2)), "/t/c");
    tarnu_reset();
    ASSERT_EQ(b.install(), TARNU_OK);
  }
}

}  // namespace
