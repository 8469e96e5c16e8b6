// SPDX-License-Identifier: MIT
// Stat lookup through the script backend: the refusals in their order, the
// mapping of backend results with the kept-message rule, relaxed validation,
// the deep copy and the caller's out record.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "alloc_fault.h"
#include "errors.h"
#include "fake_tree.h"
#include "lookup.h"
#include "open.h"
#include "result.h"
#include "script_backend.h"
#include "tarnu.h"

namespace {

// Texts the backend owns; the library must copy them, never keep these.
char g_name[] = "song.mp3";
char g_path[] = "/music/song.mp3";
char g_title[] = "Song";
char g_id[] = "id-7";
char g_loc[] = "rec://song";

tarnu_item song() {
  tarnu_item it{};
  it.struct_size = sizeof(tarnu_item);
  it.fields = F_SIZE | F_MTIME | F_TITLE | F_ID | F_LOCATOR;
  it.name = g_name;
  it.path = g_path;
  it.size = 1234;
  it.mtime_ms = 5678;
  it.title = g_title;
  it.id = g_id;
  it.locator = g_loc;
  return it;
}

// A stat answer whose hook writes its own message with the code it returns.
ScriptStat answer_with_message(int code, const char *msg) {
  ScriptStat s;
  s.hook = [code, msg](const char *, tarnu_item *) { return tarnu__fail(code, "%s", msg); };
  return s;
}

class Lookup : public ::testing::Test {
 protected:
  void SetUp() override { tarnu_reset(); }
  void TearDown() override { tarnu_reset(); }
};

TEST_F(Lookup, FailuresReleaseTheHeldItemAndLeaveOutUntouched) {
  enum Setup { NOT_OPEN, NO_STAT_CAP, OPEN };
  struct Row {
    const char *what;
    Setup setup;
    const char *path;
    int result;
    void (*edit)(tarnu_item &);
    int code;
    const char *msg;
    bool calls_backend;
  };
  const Row rows[] = {
      {"no backend open", NOT_OPEN, "/x", 0, nullptr, TARNU_NOT_OPEN, "no open backend", false},
      {"NULL path", OPEN, nullptr, 0, nullptr, TARNU_INVALID_ARG, "path is NULL", false},
      {"stat operation without CAP_STAT", NO_STAT_CAP, "/x", 0, nullptr, TARNU_UNSUPPORTED,
       "backend 'rec' cannot stat", false},
      {"not found", OPEN, "/x", 3, nullptr, TARNU_NOT_FOUND, "stat '/x': not_found", true},
      {"cancelled is no special case", OPEN, "/x", 7, nullptr, TARNU_CANCELLED,
       "stat '/x': cancelled", true},
      {"result 11", OPEN, "/x", 11, nullptr, TARNU_TRANSPORT,
       "backend stat returned out-of-taxonomy code 11", true},
      {"result -1", OPEN, "/x", -1, nullptr, TARNU_TRANSPORT,
       "backend stat returned out-of-taxonomy code -1", true},
      {"name ..", OPEN, "/x", 0, [](tarnu_item &it) { it.name = ".."; }, TARNU_TRANSPORT,
       "stat returned an invalid item: name is '.' or '..' (cycle)", true},
      {"name NULL", OPEN, "/x", 0, [](tarnu_item &it) { it.name = nullptr; }, TARNU_TRANSPORT,
       "stat returned an invalid item: name is NULL", true},
      {"path NULL", OPEN, "/x", 0, [](tarnu_item &it) { it.path = nullptr; }, TARNU_TRANSPORT,
       "stat returned an invalid item: path is empty", true},
      {"F_TITLE with bad UTF-8", OPEN, "/x", 0,
       [](tarnu_item &it) { it.title = "\xc0\x80"; }, TARNU_TRANSPORT,
       "stat returned an invalid item: title is not valid UTF-8", true},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    tarnu_reset();
    ScriptBackend b("rec", row.setup == NO_STAT_CAP ? 0 : CAP_STAT);
    b.stats["/before"] = ScriptStat{0, song(), nullptr};
    b.stats["/x"] = ScriptStat{row.result, song(), nullptr};
    if (row.edit) row.edit(b.stats["/x"].item);
    if (row.setup != NOT_OPEN) {
      ASSERT_EQ(b.install(), TARNU_OK) << tarnu_last_error();
    }
    if (row.setup == OPEN) {
      // A good lookup first, so the failing one has a held item to release.
      ASSERT_EQ(tarnu_get("/before", nullptr), TARNU_OK) << tarnu_last_error();
      ASSERT_NE(tarnu_got(), nullptr);
    }
    b.reset_calls();
    tarnu_cancel();
    s_res_kind = RES_LISTING;

    alignas(tarnu_item) unsigned char out[sizeof(tarnu_item)];
    memset(out, 0xAB, sizeof out);
    const int rc = tarnu_get(row.path, reinterpret_cast<tarnu_item *>(out));

    EXPECT_EQ(rc, row.code);
    EXPECT_EQ(tarnu_last_code(), row.code);
    EXPECT_STREQ(tarnu_last_error(), row.msg);
    EXPECT_EQ(tarnu_got(), nullptr);
    EXPECT_EQ(s_have_got, 0);
    EXPECT_EQ(b.calls(SCRIPT_STAT), row.calls_backend ? 1 : 0);
    EXPECT_EQ(s_res_kind, RES_GOT) << "the lookup document must show the failed lookup";
    EXPECT_EQ(tarnu__cancelled(), 0) << "the cancel flag is cleared before any check";
    unsigned char untouched[sizeof out];
    memset(untouched, 0xAB, sizeof untouched);
    EXPECT_EQ(memcmp(out, untouched, sizeof out), 0) << "a failed lookup wrote into out";
  }
}

TEST_F(Lookup, EachFailureHasItsOwnMessage) {
  ScriptBackend b("rec");
  ASSERT_EQ(b.install(), TARNU_OK) << tarnu_last_error();
  b.stats["/e"] = ScriptStat{TARNU_TRANSPORT, {}, nullptr};
  b.stats["/f"] = ScriptStat{42, {}, nullptr};

  // Two lookups failing with the same code: each names its own path. (Paths
  // the backend does not know answer not_found.)
  EXPECT_EQ(tarnu_get("/a", nullptr), TARNU_NOT_FOUND);
  EXPECT_STREQ(tarnu_last_error(), "stat '/a': not_found");
  EXPECT_EQ(tarnu_get("/b", nullptr), TARNU_NOT_FOUND);
  EXPECT_STREQ(tarnu_last_error(), "stat '/b': not_found");

  // A different code replaces it.
  b.stat_missing = TARNU_ACCESS;
  EXPECT_EQ(tarnu_get("/c", nullptr), TARNU_ACCESS);
  EXPECT_STREQ(tarnu_last_error(), "stat '/c': access");

  // A message the backend wrote itself with the code it returns survives.
  b.stats["/d"] = answer_with_message(TARNU_NOT_FOUND, "no such song on the disc");
  EXPECT_EQ(tarnu_get("/d", nullptr), TARNU_NOT_FOUND);
  EXPECT_STREQ(tarnu_last_error(), "no such song on the disc");

  // An out-of-taxonomy result always writes its own message, even over a 5.
  EXPECT_EQ(tarnu_get("/e", nullptr), TARNU_TRANSPORT);
  EXPECT_STREQ(tarnu_last_error(), "stat '/e': transport");
  EXPECT_EQ(tarnu_get("/f", nullptr), TARNU_TRANSPORT);
  EXPECT_STREQ(tarnu_last_error(), "backend stat returned out-of-taxonomy code 42");
}

TEST_F(Lookup, SuccessHoldsADeepCopyAndClearsTheSlot) {
  ScriptBackend b("rec");
  ASSERT_EQ(b.install(), TARNU_OK) << tarnu_last_error();
  // The path goes to the backend unchanged: no length limit, no UTF-8 check.
  const std::string path = "/x\xff" + std::string(5000, 'y');
  b.stats[path] = ScriptStat{0, song(), nullptr};
  tarnu__fail(TARNU_ACCESS, "earlier failure");
  tarnu_cancel();

  tarnu_item out{};
  ASSERT_EQ(tarnu_get(path.c_str(), &out), TARNU_OK) << tarnu_last_error();

  ASSERT_EQ(b.stat_paths.size(), 1u);
  EXPECT_EQ(b.stat_paths[0], path);
  const tarnu_item &in = b.stat_records[0];
  EXPECT_EQ(in.struct_size, 72u);
  EXPECT_EQ(in.fields, 0u);
  EXPECT_EQ(in.size, -1);
  EXPECT_EQ(in.mtime_ms, -1);
  EXPECT_EQ(in.is_folder, 0);
  EXPECT_EQ(in.year, 0);
  EXPECT_TRUE(!in.name && !in.path && !in.title && !in.id && !in.locator)
      << "the record must arrive with every text NULL";

  EXPECT_EQ(tarnu_last_code(), 0);
  EXPECT_STREQ(tarnu_last_error(), "");
  EXPECT_EQ(tarnu__cancelled(), 0);
  EXPECT_EQ(s_res_kind, RES_GOT);

  const tarnu_item *got = tarnu_got();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got, &s_got);
  EXPECT_NE(got->name, g_name) << "the held item must not keep the backend's texts";
  EXPECT_NE(got->path, g_path);
  EXPECT_NE(got->title, g_title);
  // The backend may reuse its texts once the call is over.
  g_name[0] = 'X';
  g_title[0] = 'X';
  EXPECT_STREQ(tarnu_item_name(got), "song.mp3");
  EXPECT_STREQ(tarnu_item_path(got), "/music/song.mp3");
  EXPECT_STREQ(tarnu_item_title(got), "Song");
  EXPECT_STREQ(tarnu_item_backend_id(got), "id-7");
  EXPECT_STREQ(tarnu_item_locator(got), "rec://song");
  EXPECT_EQ(tarnu_item_size(got), 1234);
  EXPECT_EQ(tarnu_item_mtime_ms(got), 5678);
  g_name[0] = 's';
  g_title[0] = 'S';

  // out shares the held item's texts.
  EXPECT_EQ(out.struct_size, 72u);
  EXPECT_EQ(out.name, got->name);
  EXPECT_EQ(out.path, got->path);
  EXPECT_EQ(out.locator, got->locator);

  // Looking the held item's own path up again: the old item is released,
  // but its path must still reach the backend intact.
  ASSERT_EQ(tarnu_get(path.c_str(), nullptr), TARNU_OK);
  ASSERT_EQ(b.stats.count("/music/song.mp3"), 0u);
  b.stats["/music/song.mp3"] = ScriptStat{0, song(), nullptr};
  ASSERT_EQ(tarnu_get(tarnu_item_path(tarnu_got()), nullptr), TARNU_OK) << tarnu_last_error();
  EXPECT_EQ(b.stat_paths.back(), "/music/song.mp3");

  tarnu_close();
  EXPECT_EQ(tarnu_got(), nullptr) << "closing must drop the looked-up item";
  EXPECT_EQ(s_have_got, 0);
}

TEST_F(Lookup, RelaxedValidationAndNormalisedCopy) {
  ScriptBackend b("rec");
  ASSERT_EQ(b.install(), TARNU_OK) << tarnu_last_error();
  // The root of a backend may have an empty name.
  tarnu_item root{};
  root.name = "";
  root.path = "/";
  root.is_folder = 1;
  b.stats["/"] = ScriptStat{0, root, nullptr};
  ASSERT_EQ(tarnu_get("/", nullptr), TARNU_OK) << tarnu_last_error();
  EXPECT_STREQ(tarnu_item_name(tarnu_got()), "");
  EXPECT_EQ(tarnu_item_is_folder(tarnu_got()), 1);

  // Optional values without their bit are dropped, and so are unknown bits.
  tarnu_item bare = song();
  bare.fields = F_ID | 0x40;
  bare.size = 99;
  bare.mtime_ms = 5;
  bare.year = 2000;
  b.stats["/bare"] = ScriptStat{0, bare, nullptr};
  ASSERT_EQ(tarnu_get("/bare", nullptr), TARNU_OK) << tarnu_last_error();
  const tarnu_item *got = tarnu_got();
  EXPECT_EQ(got->fields, F_ID);
  EXPECT_EQ(got->size, -1);
  EXPECT_EQ(got->mtime_ms, -1);
  EXPECT_EQ(got->year, 0);
  EXPECT_EQ(got->title, nullptr);
  EXPECT_EQ(got->locator, nullptr);
  EXPECT_STREQ(got->id, "id-7");
}

TEST_F(Lookup, OutRecordReceivesWhatItsStructSizeAllows) {
  struct Row {
    uint32_t given, copied;
  };
  // 40 bytes reach up to and including the size field.
  const Row rows[] = {{0, 72}, {40, 40}, {72, 72}, {100, 72}, {16, 16}};
  ScriptBackend b("rec");
  ASSERT_EQ(b.install(), TARNU_OK) << tarnu_last_error();
  b.stats["/s"] = ScriptStat{0, song(), nullptr};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.given);
    alignas(tarnu_item) unsigned char buf[128];
    memset(buf, 0xAB, sizeof buf);
    memcpy(buf, &row.given, sizeof row.given);
    ASSERT_EQ(tarnu_get("/s", reinterpret_cast<tarnu_item *>(buf)), TARNU_OK);

    uint32_t stored;
    memcpy(&stored, buf, sizeof stored);
    EXPECT_EQ(stored, row.copied);
    const unsigned char *held = reinterpret_cast<const unsigned char *>(&s_got);
    EXPECT_EQ(memcmp(buf + 4, held + 4, row.copied - 4), 0) << "copied part differs";
    for (size_t i = row.copied; i < sizeof buf; ++i)
      ASSERT_EQ(buf[i], 0xAB) << "byte " << i << " lies beyond the copied part";
  }
}

TEST_F(Lookup, FailedCopyHoldsNothing) {
  ScriptBackend b("rec");
  ASSERT_EQ(b.install(), TARNU_OK) << tarnu_last_error();
  b.stats["/s"] = ScriptStat{0, song(), nullptr};
  // The backend records each call; room made now keeps it from allocating.
  b.stat_paths.reserve(64);
  b.stat_records.reserve(64);

  // Fail the first allocation of the lookup, then the second, and so on
  // until the lookup no longer allocates enough to fail.
  int failures = 0;
  for (long k = 0;; ++k) {
    ASSERT_LT(k, 32) << "the lookup kept failing";
    tarnu_item out{};
    out.struct_size = 0xAB;
    AllocFault fault(k);
    const int rc = tarnu_get("/s", &out);
    fault.disarm();
    if (rc == TARNU_OK) break;
    SCOPED_TRACE(k);
    ++failures;
    EXPECT_EQ(rc, TARNU_OOM);
    EXPECT_STREQ(tarnu_last_error(), "out of memory");
    EXPECT_EQ(tarnu_got(), nullptr);
    EXPECT_EQ(out.struct_size, 0xABu) << "a failed lookup wrote into out";
    const tarnu_item zero{};
    EXPECT_EQ(memcmp(&s_got, &zero, sizeof zero), 0) << "a failed copy must leave nothing held";
  }
  EXPECT_GT(failures, 0);
  EXPECT_STREQ(tarnu_item_locator(tarnu_got()), "rec://song");
}

using LookupOnFake = FakeTest;

TEST_F(LookupOnFake, RootOfTheDefaultTreeAndStatSwitchedOff) {
  ASSERT_EQ(fake_install(k_fake_default_tree), TARNU_OK) << tarnu_last_error();
  tarnu_item out{};
  ASSERT_EQ(tarnu_get("/", &out), TARNU_OK) << tarnu_last_error();
  EXPECT_STREQ(tarnu_item_name(&out), "");
  EXPECT_STREQ(tarnu_item_path(&out), "/");
  EXPECT_EQ(tarnu_item_is_folder(&out), 1);
  EXPECT_EQ(tarnu_fake_calls(FAKE_OP_STAT), 1);

  // Without CAP_STAT the library refuses before the fake is asked.
  ASSERT_EQ(tarnu_fake_set_caps(CAP_RESERVED_01 | CAP_KNOWN_META | CAP_STABLE_ID), TARNU_OK);
  ASSERT_EQ(tarnu_open("fake", nullptr), TARNU_OK) << tarnu_last_error();
  EXPECT_EQ(tarnu_get("/", nullptr), TARNU_UNSUPPORTED);
  EXPECT_STREQ(tarnu_last_error(), "backend 'fake' cannot stat");
  EXPECT_EQ(tarnu_fake_calls(FAKE_OP_STAT), 1);
}

}  // namespace
