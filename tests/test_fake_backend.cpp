// SPDX-License-Identifier: MIT
// The fake backend end to end through the library, and its list operation
// called directly (as the conformance suite does) where the library never
// sends what is tested: cursors, small buffers, foreign requests.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "fake_tree.h"
#include "open.h"
#include "registry.h"
#include "tarnu.h"
#include "tarnu_fake/backend.h"
#include "tarnu_fake/tree.h"

namespace {

// The widest capability set these tests use. CapsMaskTheOptionalBits takes it as the case where no
// field bit is masked, and other tests set it again to undo a narrower set, so a capability added
// here must not hide a field of k_tree.
constexpr unsigned k_caps_all = CAP_RESERVED_01 | CAP_STAT | CAP_KNOWN_META | CAP_STABLE_ID;

// /d with 5 files, /e with 3, /ten with 10, the file /a/b.bin and /m, a file
// with every optional field.
const char *const k_tree = R"({"name":"","children":[
    {"name":"a","children":[{"name":"b.bin","size":3}]},
    {"name":"m","size":1,"mtime_ms":2,"title":"T","year":1999,"id":"i-1"}],
  "generate":[{"path":"/d","count":5},{"path":"/e","count":3},{"path":"/ten","count":10}]})";

// Tests that list through the library and tests that call the backend slot share this fixture. It
// adds nothing to FakeTest but the loaded k_tree.
class FakeBackend : public FakeTest {
 protected:
  // Leaves the fake registered, k_tree loaded and the backend open, which counts as one
  // FAKE_OP_OPEN call. The ASSERT returns from this helper alone, so a test body goes on after a
  // failed install. A null config opens without a page limit.
  void install(const char *config = nullptr) { ASSERT_EQ(fake_install(k_tree, config), TARNU_OK) << tarnu_last_error(); }
};

// One call of the registered list slot with a request of the test's own.
struct Page {
  // The raw code of the backend slot, before the library maps values outside its taxonomy.
  int rc;
  // Still 77 when the call wrote no count, which tells a refusal from an empty page with its count
  // of 0.
  uint64_t count;
  // Still 9 when the call did not write it; a real answer is 0 or 1.
  int more;
  std::string next;  // "(null)" when no cursor came back
  // Holds as many entries as the call reported, and is empty when the count was left at 77.
  std::vector<tarnu_item> items;
};

// A named array and not a literal at each use, so that a test can compare the pointer itself and
// see that the request's cursor was not replaced.
const char k_untouched[] = "untouched";

// Fills the request with marker values, calls the registered slot and copies the outcome into a
// Page. The library is bypassed, so its error slot, its item list and its page size play no part.
// The cancel pointer goes into the request as given, null included.
Page list_direct(const char *path, const char *cursor, uint64_t cap, volatile int *cancel = nullptr) {
  // With cap 0 there is still one element, so items.data() points at real storage and the cap is
  // the one odd thing about the request.
  std::vector<tarnu_item> items(cap ? cap : 1);
  tarnu_list_request req{};
  req.struct_size = sizeof req;
  req.cursor = cursor;
  req.items = items.data();
  req.cap = cap;
  // 77 and 9 are values no call in these tests produces: the largest folder in k_tree has 10
  // entries, and more is a flag. Finding them afterwards proves that the backend left the member
  // alone.
  req.count = 77;
  req.more = 9;
  req.next_cursor = k_untouched;
  req.cancel = cancel;
  const tarnu_backend *b = tarnu__find("fake");
  EXPECT_NE(b, nullptr);
  int rc = b->list(b->ctx, path, &req);
  // The vector was sized by cap and is cut to what was written: cap 8 with a count of 5 leaves 5
  // items. The marker 77 must become 0 here, or the result would grow to 77 blank entries.
  items.resize(req.count == 77 ? 0 : req.count);
  return {rc, req.count, req.more, req.next_cursor ? req.next_cursor : "(null)", items};
}

// Reads the library's current listing, so after tarnu_list_next it holds the names of the pages
// fetched so far, in order.
std::vector<std::string> listed_names() {
  std::vector<std::string> names;
  for (int i = 0; i < tarnu_count(); ++i) names.push_back(tarnu_item_name(tarnu_item_at(i)));
  return names;
}

TEST_F(FakeBackend, OpenOnAnEmptyStoreLoadsTheDefaultTree) {
  // The text is valid JSON with a malformed children member, so the load gets past the parser,
  // drops whatever tree was there and then fails. That is how the test reaches an empty store.
  ASSERT_EQ(tarnu_fake_load_tree(R"({"name":"r","children":{}})"), TARNU_BAD_CONFIG);
  ASSERT_EQ(s_nn, 0u);
  ASSERT_EQ(tarnu_fake_register(), TARNU_OK);
  // Opening finds no nodes and puts the default tree in place. The listing below then succeeds
  // with nothing in it, where a store left empty would answer TARNU_NOT_FOUND.
  ASSERT_EQ(tarnu_open("fake", "{}"), TARNU_OK) << tarnu_last_error();
  EXPECT_EQ(tarnu_list("/"), TARNU_OK);
  EXPECT_EQ(tarnu_count(), 0);
  EXPECT_EQ(tarnu_more(), 0);
  // The same empty folder straight from the slot: the call must write 0, 0 and a null cursor over
  // the markers, since an empty folder is a normal last page.
  Page p = list_direct("/", nullptr, 4);
  EXPECT_EQ(p.rc, TARNU_OK);
  EXPECT_EQ(p.count, 0u);
  EXPECT_EQ(p.more, 0);
  EXPECT_EQ(p.next, "(null)");

  // The root of the default tree, through the stat lookup.
  ASSERT_EQ(tarnu_get("/", nullptr), TARNU_OK) << tarnu_last_error();
  const tarnu_item *root = tarnu_got();
  EXPECT_STREQ(tarnu_item_name(root), "");
  EXPECT_STREQ(tarnu_item_path(root), "/");
  EXPECT_EQ(tarnu_item_is_folder(root), 1);
  // No optional value is known for the default root, so no field bit is set.
  EXPECT_EQ(tarnu_item_fields(root), 0u);
}

TEST_F(FakeBackend, OpenKeepsALoadedTree) {
  install();
  // This is the second open, as install already did one. It must find the nodes of k_tree and
  // leave them, or /d would be missing.
  ASSERT_EQ(tarnu_open("fake", nullptr), TARNU_OK);
  EXPECT_EQ(tarnu_list_all("/d"), TARNU_OK);
  EXPECT_EQ(tarnu_count(), 5);
}

TEST_F(FakeBackend, PagesFollowTheLibraryPageSize) {
  install();
  // Two entries a page cuts the five of /d into 2, 2 and 1, which gives a first, a middle and a
  // short last page.
  ASSERT_EQ(tarnu_set_page_size(2), TARNU_OK);
  ASSERT_EQ(tarnu_list("/d"), TARNU_OK);
  EXPECT_EQ(tarnu_count(), 2);
  EXPECT_EQ(tarnu_more(), 1);
  // tarnu_list_next returns 1 while further pages remain and 0 once the last one is in. The
  // entries are appended, so the count goes 2, 4, 5 and an index such as 4 below counts across
  // pages.
  EXPECT_EQ(tarnu_list_next(), 1);
  EXPECT_EQ(tarnu_count(), 4);
  EXPECT_EQ(tarnu_list_next(), 0);
  EXPECT_EQ(listed_names(),
            (std::vector<std::string>{"f000000.bin", "f000001.bin", "f000002.bin", "f000003.bin", "f000004.bin"}));
  EXPECT_STREQ(tarnu_item_path(tarnu_item_at(4)), "/d/f000004.bin");

  // The cursors the library sends back are positions in the folder.
  struct Row {
    const char *cursor;
    uint64_t count;
    int more;
    const char *next;
  };
  // With a cap of 2, position 0 yields two entries and the cursor "2", then 2 + 2 gives "4". From
  // 4 one entry is left, 4 + 1 reaches the end, and so more is 0 and the cursor null.
  const Row rows[] = {{nullptr, 2, 1, "2"}, {"2", 2, 1, "4"}, {"4", 1, 0, "(null)"}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.cursor ? r.cursor : "(null)");
    Page p = list_direct("/d", r.cursor, 2);
    EXPECT_EQ(p.rc, TARNU_OK);
    EXPECT_EQ(p.count, r.count);
    EXPECT_EQ(p.more, r.more);
    EXPECT_EQ(p.next, r.next);
  }
}

TEST_F(FakeBackend, PageSizeConfigLimitsEveryPage) {
  // The unrelated member "other" must not get the config refused. The library's own page size is
  // larger than 3 here, so the limit of the fake decides.
  install(R"({"page_size":3,"other":[1]})");
  ASSERT_EQ(tarnu_list("/d"), TARNU_OK);
  EXPECT_EQ(tarnu_count(), 3);
  EXPECT_EQ(tarnu_more(), 1);
  // The second page starts at 3 and holds the last two entries, so it reports no more and the
  // total becomes 5.
  EXPECT_EQ(tarnu_list_next(), 0);
  EXPECT_EQ(tarnu_count(), 5);
  // A folder that fits the limit exactly comes in one page.
  ASSERT_EQ(tarnu_list("/e"), TARNU_OK);
  EXPECT_EQ(tarnu_count(), 3);
  EXPECT_EQ(tarnu_more(), 0);
  // A smaller cap still wins over the limit; a cap at it or one past it
  // gets the limit.
  EXPECT_EQ(list_direct("/d", nullptr, 2).count, 2u);
  // A page gets the smaller of cap and limit, so with a limit of 3 the caps 2, 3 and 4 give 2, 3
  // and 3 entries.
  EXPECT_EQ(list_direct("/d", nullptr, 3).count, 3u);
  EXPECT_EQ(list_direct("/d", nullptr, 4).count, 3u);

  // An open without "page_size" lifts the limit.
  ASSERT_EQ(tarnu_open("fake", "{}"), TARNU_OK);
  ASSERT_EQ(tarnu_list("/d"), TARNU_OK);
  EXPECT_EQ(tarnu_count(), 5);
  EXPECT_EQ(tarnu_more(), 0);
}

TEST_F(FakeBackend, PageSizeConfigRefusals) {
  install();
  // The value must be a positive integer: zero, a fraction, other JSON types and a number past the
  // signed 64-bit range are refused. A member that is present but null is refused too, unlike a
  // missing one, which means no limit.
  const char *const configs[] = {
      R"({"page_size":0})",    R"({"page_size":-1})",   R"({"page_size":2.5})",
      R"({"page_size":"3"})",  R"({"page_size":null})", R"({"page_size":true})",
      R"({"page_size":[3]})",  R"({"page_size":18446744073709551615})",
  };
  for (const char *config : configs) {
    SCOPED_TRACE(config);
    // Read anew for each row because the counter keeps growing. A refused open must still raise it
    // by one, so it is counted before the config is judged.
    int opens = tarnu_fake_calls(FAKE_OP_OPEN);
    EXPECT_EQ(tarnu_open("fake", config), TARNU_BAD_CONFIG);
    EXPECT_STREQ(tarnu_last_error(), "open 'fake': bad_config");
    EXPECT_EQ(tarnu_fake_calls(FAKE_OP_OPEN), opens + 1);
    // A refused open leaves the fake closed.
    EXPECT_EQ(list_direct("/d", nullptr, 8).rc, TARNU_NOT_OPEN);
  }
  // 1 is the smallest accepted limit, and opening works again after the refusals.
  EXPECT_EQ(tarnu_open("fake", R"({"page_size":1})"), TARNU_OK);
}

TEST_F(FakeBackend, CursorsAreDecimalPositions) {
  install();
  struct Row {
    const char *cursor;
    int rc;
    uint64_t count;
    // True when the cursor parsed to a position above 0. "000" is still the first page, while "6"
    // counts as a later page although it is then refused, because counting comes before the check
    // against the folder's length.
    bool later_page;  // counted as FAKE_OP_LIST_NEXT
  };
  // /d has 5 entries, so "5" is the end and gives an empty page, and "6" lies past it. Digits
  // alone are accepted: no sign, no space, no point. The two long numbers that differ in
  // later_page both fit in 64 bits, whose maximum is 18446744073709551615, so the parser's bound
  // sits a little below the type's own limit.
  const Row rows[] = {
      {nullptr, TARNU_OK, 5, false},
      {"", TARNU_OK, 5, false},
      {"0", TARNU_OK, 5, false},
      {"000", TARNU_OK, 5, false},
      {"3", TARNU_OK, 2, true},
      {"5", TARNU_OK, 0, true},
      {"6", TARNU_INVALID_ARG, 77, true},
      {"abc", TARNU_INVALID_ARG, 77, false},
      {"-1", TARNU_INVALID_ARG, 77, false},
      {"1.0", TARNU_INVALID_ARG, 77, false},
      {" 1", TARNU_INVALID_ARG, 77, false},
      {"1 ", TARNU_INVALID_ARG, 77, false},
      {"+1", TARNU_INVALID_ARG, 77, false},
      // The last value that takes one more digit without wrapping, and the first that does not.
      {"18446744073709551519", TARNU_INVALID_ARG, 77, true},
      {"18446744073709551520", TARNU_INVALID_ARG, 77, false},
      {"18446744073709551616", TARNU_INVALID_ARG, 77, false},
      {"99999999999999999999999999", TARNU_INVALID_ARG, 77, false},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.cursor ? r.cursor : "(null)");
    int lists = tarnu_fake_calls(FAKE_OP_LIST), nexts = tarnu_fake_calls(FAKE_OP_LIST_NEXT);
    // The cap of 8 exceeds the folder, so each accepted cursor runs to the end and must report no
    // more and no cursor.
    Page p = list_direct("/d", r.cursor, 8);
    EXPECT_EQ(p.rc, r.rc);
    EXPECT_EQ(p.count, r.count);
    // A refused cursor leaves more at its marker 9 and the cursor text as it was.
    EXPECT_EQ(p.more, r.rc == TARNU_OK ? 0 : 9);
    EXPECT_EQ(p.next, r.rc == TARNU_OK ? "(null)" : k_untouched);
    EXPECT_EQ(tarnu_fake_calls(FAKE_OP_LIST), lists + 1);
    // A later page raises both counters, since FAKE_OP_LIST has already counted the call.
    EXPECT_EQ(tarnu_fake_calls(FAKE_OP_LIST_NEXT), nexts + (r.later_page ? 1 : 0));
  }
}

TEST_F(FakeBackend, ListRefusalsLeaveTheRequestAlone) {
  install();
  const tarnu_backend *b = tarnu__find("fake");
  // One entry is enough for the rows, whose cap is at most 1.
  tarnu_item item{};
  struct Row {
    const char *what;
    const char *path;
    tarnu_item *items;
    uint64_t cap;
    bool null_request;
    int rc;
  };
  // A file exists but cannot be listed, so it gives TARNU_INVALID_ARG, whereas a path without a
  // node gives TARNU_NOT_FOUND.
  const Row rows[] = {
      {"a file", "/a/b.bin", &item, 1, false, TARNU_INVALID_ARG},
      {"not in the tree", "/nope", &item, 1, false, TARNU_NOT_FOUND},
      {"cap 0", "/d", &item, 0, false, TARNU_INVALID_ARG},
      {"items NULL", "/d", nullptr, 1, false, TARNU_INVALID_ARG},
      {"path NULL", nullptr, &item, 1, false, TARNU_INVALID_ARG},
      {"request NULL", "/d", &item, 1, true, TARNU_INVALID_ARG},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    tarnu_list_request req{};
    req.items = r.items;
    req.cap = r.cap;
    req.count = 77;
    req.next_cursor = k_untouched;
    int lists = tarnu_fake_calls(FAKE_OP_LIST);
    // The context is null on purpose: the fake keeps its state outside it, and the answers do not
    // depend on it.
    EXPECT_EQ(b->list(nullptr, r.path, r.null_request ? nullptr : &req), r.rc);
    EXPECT_EQ(req.count, 77u);
    // Both sides are pointers here, so this compares addresses and not text.
    EXPECT_EQ(req.next_cursor, k_untouched);
    // Even the call with a null request is counted, so the counter must be raised before the
    // arguments are looked at.
    EXPECT_EQ(tarnu_fake_calls(FAKE_OP_LIST), lists + 1);
  }
  // Through the library the refusals carry the library's messages.
  EXPECT_EQ(tarnu_list("/a/b.bin"), TARNU_INVALID_ARG);
  EXPECT_STREQ(tarnu_last_error(), "list '/a/b.bin': invalid_arg");
  EXPECT_EQ(tarnu_list("/nope"), TARNU_NOT_FOUND);
  // After close the fake itself refuses, and still counts the call.
  tarnu_close();
  int lists = tarnu_fake_calls(FAKE_OP_LIST);
  EXPECT_EQ(list_direct("/d", nullptr, 8).rc, TARNU_NOT_OPEN);
  EXPECT_EQ(tarnu_fake_calls(FAKE_OP_LIST), lists + 1);
}

TEST_F(FakeBackend, ListFaultsSplitFirstAndLaterPages) {
  install();
  ASSERT_EQ(tarnu_set_page_size(2), TARNU_OK);
  // Leaves the library with two of five entries and a cursor for the rest, which the next call
  // needs in order to be a later page.
  ASSERT_EQ(tarnu_list("/d"), TARNU_OK);
  // FAKE_OP_LIST fails first pages only.
  ASSERT_EQ(tarnu_fake_set_fault(FAKE_OP_LIST, TARNU_ACCESS), TARNU_OK);
  // The armed fault does not touch this call, as it continues from position 2. Four of five
  // entries are then in, so the answer is 1.
  EXPECT_EQ(tarnu_list_next(), 1);
  EXPECT_EQ(tarnu_list("/d"), TARNU_ACCESS);
  EXPECT_STREQ(tarnu_last_error(), "list '/d': access");
  // FAKE_OP_LIST_NEXT fails later pages only.
  ASSERT_EQ(tarnu_fake_set_fault(FAKE_OP_LIST, 0), TARNU_OK);
  ASSERT_EQ(tarnu_fake_set_fault(FAKE_OP_LIST_NEXT, TARNU_TRANSPORT), TARNU_OK);
  ASSERT_EQ(tarnu_list("/d"), TARNU_OK);
  // 0 and 1 already mean last page and more pages, so tarnu_list_next reports a failure as the
  // negated code. The two entries of the first page stay listed.
  EXPECT_EQ(tarnu_list_next(), -TARNU_TRANSPORT);
  EXPECT_EQ(tarnu_count(), 2);
  // A value outside the taxonomy reaches the library as it is.
  ASSERT_EQ(tarnu_fake_set_fault(FAKE_OP_LIST, 99), TARNU_OK);
  // The library turns an unknown code into TARNU_TRANSPORT and names the number in its message;
  // the direct call below sees the 99 itself.
  EXPECT_EQ(tarnu_list("/d"), TARNU_TRANSPORT);
  EXPECT_STREQ(tarnu_last_error(), "backend list returned out-of-taxonomy code 99");
  EXPECT_EQ(list_direct("/d", nullptr, 8).rc, 99);
}

TEST_F(FakeBackend, OtherFaultsAnswerTheirOperation) {
  struct Row {
    int op, value;
    int code;
    const char *msg;
  };
  // Each operation gets one code the library knows, which passes through, and one it does not,
  // which becomes TARNU_TRANSPORT.
  const Row rows[] = {
      {FAKE_OP_OPEN, TARNU_NOT_FOUND, TARNU_NOT_FOUND, "open 'fake': not_found"},
      {FAKE_OP_OPEN, 99, TARNU_TRANSPORT, "backend open returned out-of-taxonomy code 99"},
      {FAKE_OP_STAT, TARNU_ACCESS, TARNU_ACCESS, "stat '/m': access"},
      {FAKE_OP_STAT, -1, TARNU_TRANSPORT, "backend stat returned out-of-taxonomy code -1"},
      {FAKE_OP_LOCATOR, TARNU_ACCESS, TARNU_ACCESS, "locator '/m': access"},
      {FAKE_OP_LOCATOR, 99, TARNU_TRANSPORT, "backend locator returned out-of-taxonomy code 99"},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.msg);
    // Installing again for each row gives each one the same open backend and a fresh tree.
    install();
    ASSERT_EQ(tarnu_fake_set_fault(r.op, r.value), TARNU_OK);
    int code = 0;
    if (r.op == FAKE_OP_OPEN) code = tarnu_open("fake", nullptr);
    if (r.op == FAKE_OP_STAT) code = tarnu_get("/m", nullptr);
    // tarnu_locator returns a string or null, not a code, so the code is fetched from the error
    // slot when it fails.
    if (r.op == FAKE_OP_LOCATOR) code = tarnu_locator("/m") ? 0 : tarnu_last_code();
    EXPECT_EQ(code, r.code);
    EXPECT_STREQ(tarnu_last_error(), r.msg);
    // Set back to 0, the fault is disarmed.
    ASSERT_EQ(tarnu_fake_set_fault(r.op, 0), TARNU_OK);
    // After the faulted open there is no open backend to ask, so the rows share this open before
    // the lookups.
    ASSERT_EQ(tarnu_open("fake", nullptr), TARNU_OK);
    EXPECT_EQ(tarnu_get("/m", nullptr), TARNU_OK);
    EXPECT_STREQ(tarnu_locator("/m"), "fake:///m");
  }
}

TEST_F(FakeBackend, CountersAndFaultOps) {
  install();
  ASSERT_EQ(tarnu_set_page_size(2), TARNU_OK);
  ASSERT_EQ(tarnu_list_all("/d"), TARNU_OK);
  ASSERT_EQ(tarnu_get("/m", nullptr), TARNU_OK);
  ASSERT_NE(tarnu_locator("/m"), nullptr);
  EXPECT_EQ(tarnu_fake_calls(FAKE_OP_OPEN), 1);
  // /d in pages of 2 takes three calls, from positions 0, 2 and 4. All three count as
  // FAKE_OP_LIST, and the last two also as FAKE_OP_LIST_NEXT.
  EXPECT_EQ(tarnu_fake_calls(FAKE_OP_LIST), 3);
  EXPECT_EQ(tarnu_fake_calls(FAKE_OP_LIST_NEXT), 2);
  EXPECT_EQ(tarnu_fake_calls(FAKE_OP_STAT), 1);
  EXPECT_EQ(tarnu_fake_calls(FAKE_OP_LOCATOR), 1);
  EXPECT_EQ(tarnu_fake_calls(FAKE_OP_CANCEL_AFTER), 0);
  // -1 marks a number without a counter. 0 is among them although tarnu_fake_set_fault accepts it,
  // since there it means clearing and names no operation.
  for (int op : {0, 10, -1}) EXPECT_EQ(tarnu_fake_calls(op), -1) << op;

  // Unknown ops are refused; successful calls leave the slot alone.
  for (int op : {10, -1}) {
    EXPECT_EQ(tarnu_fake_set_fault(op, 1), TARNU_INVALID_ARG);
    EXPECT_EQ(tarnu_last_error(), "unknown fault op " + std::to_string(op));
  }
  ASSERT_EQ(tarnu_fake_set_fault(FAKE_OP_LIST, TARNU_ACCESS), TARNU_OK);
  // Arming faults succeeds without clearing the error slot, so the message of the last refused op,
  // -1, must still be there.
  ASSERT_EQ(tarnu_fake_set_fault(FAKE_OP_CANCEL_AFTER, 1), TARNU_OK);
  EXPECT_STREQ(tarnu_last_error(), "unknown fault op -1");
  EXPECT_EQ(tarnu_fake_calls(FAKE_OP_CANCEL_AFTER), 0);

  // Op 0 clears every fault and every counter, whatever the value.
  ASSERT_EQ(tarnu_fake_set_fault(0, 123), TARNU_OK);
  for (int op = FAKE_OP_OPEN; op <= FAKE_OP_CANCEL_AFTER; ++op) EXPECT_EQ(tarnu_fake_calls(op), 0) << op;
  // Ten entries in one page would trip either fault armed above: the list fault at once, the
  // cancel fault after one entry. A full listing shows that both are gone.
  ASSERT_EQ(tarnu_set_page_size(256), TARNU_OK);
  EXPECT_EQ(tarnu_list("/ten"), TARNU_OK);
  EXPECT_EQ(tarnu_count(), 10);
}

TEST_F(FakeBackend, CancelAfterFaultCancelsFromInsideList) {
  install();
  // The fake raises the library's cancel flag itself after three entries of a single call, which
  // lets a test cancel in the middle of a page without a second thread.
  ASSERT_EQ(tarnu_fake_set_fault(FAKE_OP_CANCEL_AFTER, 3), TARNU_OK);
  EXPECT_EQ(tarnu_list("/ten"), TARNU_CANCELLED);
  EXPECT_STREQ(tarnu_last_error(), "cancelled (backend)");
  // The library drops the entries of a cancelled page, though the backend had written three.
  EXPECT_EQ(tarnu_count(), 0);
  // The fault cleared itself when it fired.
  EXPECT_EQ(tarnu_list("/ten"), TARNU_OK);
  EXPECT_EQ(tarnu_count(), 10);

  // The list call wrote three entries before it saw the flag it raised.
  ASSERT_EQ(tarnu_fake_set_fault(FAKE_OP_CANCEL_AFTER, 3), TARNU_OK);
  // The flag must be down before the direct call. If it were still up, the call would stop before
  // its first entry with a count of 0 and the fault would not be reached.
  tarnu__cancel_clear();
  Page p = list_direct("/ten", nullptr, 256, tarnu__cancel_flag());
  EXPECT_EQ(p.rc, TARNU_CANCELLED);
  // On a cancel the count says how many entries were written, but more and the cursor are left at
  // their markers, so there is no position to resume from.
  EXPECT_EQ(p.count, 3u);
  EXPECT_EQ(p.more, 9);
  EXPECT_EQ(p.next, k_untouched);
  EXPECT_EQ(tarnu__cancelled(), 1);

  // Pages of 3 never reach a fourth entry: the fault stays armed.
  ASSERT_EQ(tarnu_fake_set_fault(FAKE_OP_CANCEL_AFTER, 3), TARNU_OK);
  ASSERT_EQ(tarnu_set_page_size(3), TARNU_OK);
  // The fault counts entries within one call. Pages of 3, 3, 3 and 1 each end before a fourth
  // entry is begun, and nothing carries over to the next page.
  EXPECT_EQ(tarnu_list_all("/ten"), TARNU_OK);
  EXPECT_EQ(tarnu_count(), 10);
  ASSERT_EQ(tarnu_set_page_size(256), TARNU_OK);
  EXPECT_EQ(tarnu_list("/ten"), TARNU_CANCELLED);
  EXPECT_EQ(tarnu_fake_calls(FAKE_OP_CANCEL_AFTER), 0);
}

TEST_F(FakeBackend, AHostCancelStopsTheListCall) {
  install();
  // A flag of the test's own, not the library's, so the fake must look at the pointer in the
  // request.
  volatile int flag = 1;
  Page p = list_direct("/ten", nullptr, 256, &flag);
  EXPECT_EQ(p.rc, TARNU_CANCELLED);
  // The flag is checked before each entry, the first included, so nothing is written.
  EXPECT_EQ(p.count, 0u);
  // A page with nothing left to write still answers the flag.
  EXPECT_EQ(list_direct("/ten", "10", 256, &flag).rc, TARNU_CANCELLED);
}

TEST_F(FakeBackend, CapsMaskTheOptionalBits) {
  struct Row {
    unsigned caps;
    unsigned fields;
  };
  const unsigned all = F_SIZE | F_MTIME | F_TITLE | F_YEAR | F_ID;
  // Title and year go together with one capability and the id with another, while size and time
  // stay even with no capability at all. 0x0b and 0x07 each lack one of the two.
  const Row rows[] = {
      {k_caps_all, all},
      {0x03, F_SIZE | F_MTIME},
      {0x0b, F_SIZE | F_MTIME | F_ID},
      {0x07, F_SIZE | F_MTIME | F_TITLE | F_YEAR},
      {0x00, F_SIZE | F_MTIME},
  };
  install();
  for (const Row &r : rows) {
    SCOPED_TRACE(r.caps);
    // Setting the caps registers the fake again and closes it, hence the open that follows in each
    // round.
    ASSERT_EQ(tarnu_fake_set_caps(r.caps), TARNU_OK);
    ASSERT_EQ(tarnu_open("fake", nullptr), TARNU_OK);
    // The record the fake fills keeps every value; only the bits go.
    Page p = list_direct("/", "1", 8);
    // The root lists a, m and then the generated d, e and ten. Starting at position 1 skips a,
    // which leaves four entries with m in front.
    ASSERT_EQ(p.count, 4u);
    const tarnu_item &m = p.items[0];
    EXPECT_STREQ(m.name, "m");
    EXPECT_EQ(m.fields, r.fields);
    EXPECT_STREQ(m.title, "T");
    EXPECT_EQ(m.year, 1999);
    EXPECT_STREQ(m.id, "i-1");
    EXPECT_EQ(m.size, 1);
    EXPECT_EQ(m.mtime_ms, 2);
    // The library's copy carries only what the bits say.
    ASSERT_EQ(tarnu_list("/"), TARNU_OK);
    // This listing starts at position 0, so m is at index 1 here and not at 0.
    const tarnu_item *copy = tarnu_item_at(1);
    EXPECT_EQ(tarnu_item_fields(copy), r.fields);
    // Without its bit the title reads as an empty string, although the backend's record still held
    // "T".
    EXPECT_STREQ(tarnu_item_title(copy), r.fields & F_TITLE ? "T" : "");
  }
}

TEST_F(FakeBackend, SetCapsReregistersAndClosesTheOpenFake) {
  // Not registered: only the caps change, and the slot stays.
  tarnu_fake_set_fault(-1, 0);
  // The message left by the refused op above works as a marker: an unregistered fake takes the new
  // caps without touching the error slot.
  ASSERT_EQ(tarnu_fake_set_caps(0x0d), TARNU_OK);
  EXPECT_EQ(tarnu_backend_count(), 0);
  EXPECT_STREQ(tarnu_last_error(), "unknown fault op -1");

  install();
  EXPECT_EQ(tarnu_backend_caps(0), 0x0d);
  // 0x0d leaves out CAP_STAT, so the entry is registered with a null stat slot and the library
  // answers TARNU_UNSUPPORTED.
  EXPECT_EQ(tarnu__find("fake")->stat, nullptr);
  EXPECT_EQ(tarnu_get("/m", nullptr), TARNU_UNSUPPORTED);
  tarnu_item out{};
  // Called past the slot, the function checks the caps itself and gives the same answer.
  EXPECT_EQ(fake_stat(nullptr, "/m", &out), TARNU_UNSUPPORTED);

  // A set with an unknown bit is refused as a whole, and the caps in force stay.
  EXPECT_EQ(tarnu_fake_set_caps(64), TARNU_INVALID_ARG);
  EXPECT_STREQ(tarnu_last_error(), "unknown capability bits");
  EXPECT_EQ(tarnu_backend_caps(0), 0x0d);

  // Registered and open: the entry is replaced, which closes the fake.
  ASSERT_EQ(tarnu_fake_set_caps(k_caps_all), TARNU_OK);
  // Here the error slot is cleared, unlike in the unregistered case, because the change goes
  // through a new registration.
  EXPECT_STREQ(tarnu_last_error(), "");
  EXPECT_EQ(tarnu_backend_count(), 1);
  EXPECT_EQ(tarnu_backend_caps(0), static_cast<int>(k_caps_all));
  EXPECT_EQ(tarnu_list("/d"), TARNU_NOT_OPEN);
  // Both sides must agree that the backend is closed: the library refuses above, and the fake's
  // own state refuses here.
  EXPECT_EQ(list_direct("/d", nullptr, 8).rc, TARNU_NOT_OPEN);

  // So does registering again.
  ASSERT_EQ(tarnu_open("fake", nullptr), TARNU_OK);
  ASSERT_EQ(tarnu_fake_register(), TARNU_OK);
  EXPECT_EQ(tarnu_backend_count(), 1);
  EXPECT_EQ(tarnu_list("/d"), TARNU_NOT_OPEN);
}

TEST_F(FakeBackend, LocatorNeedsRoomForPrefixPathAndNul) {
  install();
  const tarnu_backend *b = tarnu__find("fake");
  struct Row {
    const char *path;
    uint64_t out_len;
    int rc;
  };
  const Row rows[] = {
      {"/a/b.bin", 16, TARNU_OK},          {"/a/b.bin///", 16, TARNU_OK},  {"/a/b.bin", 15, TARNU_INVALID_ARG},
      {"/a", 64, TARNU_INVALID_ARG},       {"/", 64, TARNU_INVALID_ARG},   {"/a/c.bin", 64, TARNU_NOT_FOUND},
      {nullptr, 64, TARNU_INVALID_ARG},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.path ? r.path : "(null)");
    char buf[64];
    // The filling shows whether a refused call wrote anything: the first byte must still be 'x'.
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(b->locator(nullptr, r.path, buf, r.out_len), r.rc);
    if (r.rc == TARNU_OK)
      EXPECT_STREQ(buf, "fake:///a/b.bin");
    else
      EXPECT_EQ(buf[0], 'x');
  }
  EXPECT_EQ(b->locator(nullptr, "/a/b.bin", nullptr, 64), TARNU_INVALID_ARG);
  // Through the library: the stored path, not the asked one.
  EXPECT_STREQ(tarnu_locator("/a/b.bin/"), "fake:///a/b.bin");
  EXPECT_EQ(tarnu_locator("/a"), nullptr);
  EXPECT_EQ(tarnu_last_code(), TARNU_INVALID_ARG);
}

TEST_F(FakeBackend, StatFillsFromTheNode) {
  install();
  tarnu_item out{};
  // Two members with opposite rules: struct_size belongs to the caller and is kept, while a stale
  // locator must be reset to null, since stat supplies none.
  out.struct_size = 999;
  out.locator = "stale";
  ASSERT_EQ(fake_stat(nullptr, "/m/", &out), TARNU_OK);
  EXPECT_EQ(out.struct_size, 999u);  // not written
  EXPECT_EQ(out.locator, nullptr);
  EXPECT_STREQ(out.path, "/m");
  EXPECT_EQ(out.fields, F_SIZE | F_MTIME | F_TITLE | F_YEAR | F_ID);

  // Folders are answered like files.
  ASSERT_EQ(tarnu_get("/d", nullptr), TARNU_OK);
  EXPECT_EQ(tarnu_item_is_folder(tarnu_got()), 1);
  EXPECT_EQ(tarnu_get("/none", nullptr), TARNU_NOT_FOUND);
  EXPECT_EQ(fake_stat(nullptr, nullptr, &out), TARNU_INVALID_ARG);
  EXPECT_EQ(fake_stat(nullptr, "/m", nullptr), TARNU_INVALID_ARG);
  tarnu_close();
  EXPECT_EQ(fake_stat(nullptr, "/m", &out), TARNU_NOT_OPEN);
  // Two answered calls, the missing path, the two null arguments and the call after the close add
  // up to 6, so refused calls are counted as well.
  EXPECT_EQ(tarnu_fake_calls(FAKE_OP_STAT), 6);
}

TEST_F(FakeBackend, SettingsAndTreeSurviveResetAndClose) {
  install(R"({"page_size":2})");
  ASSERT_EQ(tarnu_fake_set_caps(0x03), TARNU_OK);
  ASSERT_EQ(tarnu_fake_set_fault(FAKE_OP_STAT, TARNU_ACCESS), TARNU_OK);
  // Removes the registration from the library. The fake's tree, caps, faults and counters live
  // outside the library and must come through.
  tarnu_reset();
  EXPECT_EQ(tarnu_backend_count(), 0);
  ASSERT_EQ(tarnu_fake_register(), TARNU_OK);
  EXPECT_EQ(tarnu_backend_caps(0), 0x03);
  // The open done by install is still counted, and registering again adds none.
  EXPECT_EQ(tarnu_fake_calls(FAKE_OP_OPEN), 1);
  // The tree is still there; the new open, without "page_size", has no limit.
  ASSERT_EQ(tarnu_open("fake", nullptr), TARNU_OK);
  ASSERT_EQ(tarnu_list("/d"), TARNU_OK);
  EXPECT_EQ(tarnu_count(), 5);
  ASSERT_EQ(tarnu_fake_set_caps(k_caps_all), TARNU_OK);
  ASSERT_EQ(tarnu_open("fake", nullptr), TARNU_OK);
  // The fault armed before the reset still answers, after two more registrations and two opens.
  EXPECT_EQ(tarnu_get("/m", nullptr), TARNU_ACCESS);
}

TEST_F(FakeBackend, ALoadWhileOpenReplacesTheTreeUnderIt) {
  install();
  // The backend stays open across the load, so the next listing reads the new nodes without
  // another open.
  ASSERT_EQ(tarnu_fake_load_tree(R"({"name":"","children":[{"name":"new"}]})"), TARNU_OK);
  ASSERT_EQ(tarnu_list("/"), TARNU_OK);
  EXPECT_EQ(listed_names(), (std::vector<std::string>{"new"}));
  // After a failed load nothing is found, the root included.
  ASSERT_EQ(tarnu_fake_load_tree("[]"), TARNU_BAD_CONFIG);
  // The answer is not found and not "not open": the backend is still open over an empty store, and
  // the default tree is put in place by an open, not by a lookup.
  EXPECT_EQ(tarnu_list("/"), TARNU_NOT_FOUND);
  EXPECT_EQ(tarnu_get("/", nullptr), TARNU_NOT_FOUND);
}

}  // namespace
