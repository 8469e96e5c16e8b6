// SPDX-License-Identifier: MIT
// Locator resolution through the script backend: the bounded buffer, the
// forced terminating NUL, the refusal of empty and non-UTF-8 texts, and what
// a call must leave alone.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "errors.h"
#include "fake_tree.h"
#include "lookup.h"
#include "open.h"
#include "result.h"
#include "script_backend.h"
#include "tarnu.h"

namespace {

// Length the backend must be given for the locator buffer. One byte goes to the forced NUL, so a
// locator holds at most 8191 bytes of text.
constexpr size_t k_buf = 8192;

// Text and result are set independently, so a failing answer can still carry text that must not
// reach the caller.
ScriptLocator answer(int result, std::string text) {
  ScriptLocator loc;
  loc.result = result;
  loc.text = std::move(text);
  return loc;
}

// Fills the whole buffer with bytes and no NUL: 8190 letters, then the first
// two bytes of a three-byte character, which the forced NUL cuts.
ScriptLocator cut_character() {
  ScriptLocator loc;
  loc.hook = [](const char *, char *out, uint64_t len) {
    memset(out, 'a', len);
    out[len - 2] = '\xe2';
    // With len 8192 the lead byte sits at 8190 and this one at 8191, where the NUL replaces it. A
    // lone lead byte remains, so the UTF-8 check only catches it by looking at the text after
    // termination.
    out[len - 1] = '\x82';
    return TARNU_OK;
  };
  return loc;
}

class Locator : public ::testing::Test {
 protected:
  // The error slot, cancel flag and result kind are library globals, so they are reset on both
  // sides of each test.
  void SetUp() override { tarnu_reset(); }
  void TearDown() override { tarnu_reset(); }
};

TEST_F(Locator, FailuresReturnNullAndEmptyTheBuffer) {
  struct Row {
    const char *what;
    bool open;
    const char *path;
    ScriptLocator answer;
    int code;
    const char *msg;
  };
  const Row rows[] = {
      {"no backend open", false, "/a", answer(0, "rec://a"), TARNU_NOT_OPEN, "no open backend"},
      {"NULL path", true, nullptr, answer(0, "rec://a"), TARNU_INVALID_ARG, "path is NULL"},
      {"not found, text left behind", true, "/a", answer(3, "rec://partial"), TARNU_NOT_FOUND,
       "locator '/a': not_found"},
      {"invalid arg", true, "/a", answer(9, ""), TARNU_INVALID_ARG,
       "locator '/a': invalid_arg"},
      {"result 99", true, "/a", answer(99, "rec://a"), TARNU_TRANSPORT,
       "backend locator returned out-of-taxonomy code 99"},
      {"result -1", true, "/a", answer(-1, "rec://a"), TARNU_TRANSPORT,
       "backend locator returned out-of-taxonomy code -1"},
      {"empty text", true, "/a", answer(0, ""), TARNU_TRANSPORT,
       "backend returned an empty or non-UTF-8 locator"},
      {"overlong encoding", true, "/a", answer(0, "rec://\xc0\x80"), TARNU_TRANSPORT,
       "backend returned an empty or non-UTF-8 locator"},
      {"character cut by the forced NUL", true, "/a", cut_character(), TARNU_TRANSPORT,
       "backend returned an empty or non-UTF-8 locator"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    tarnu_reset();
    ScriptBackend b("rec");
    b.locators["/a"] = row.answer;
    const char *earlier = nullptr;
    if (row.open) {
      ASSERT_EQ(b.install(), TARNU_OK) << tarnu_last_error();
      // Keeps a pointer into the library's buffer, through which the row can later see that the
      // failing call emptied it.
      earlier = tarnu_locator("/before");
      ASSERT_NE(earlier, nullptr) << tarnu_last_error();
    }
    // Something else with another code sits in the slot.
    tarnu__fail(TARNU_ACCESS, "earlier");
    // The "/before" call was counted too; without this the rows that reach the backend would show
    // 2 calls instead of 1.
    b.reset_calls();

    EXPECT_EQ(tarnu_locator(row.path), nullptr);
    EXPECT_EQ(tarnu_last_code(), row.code);
    EXPECT_STREQ(tarnu_last_error(), row.msg);
    // The two early refusals must not reach the backend at all; every other row fails only after
    // exactly one call.
    EXPECT_EQ(b.calls(SCRIPT_LOCATOR), row.open && row.path ? 1 : 0);
    if (earlier) {
      EXPECT_STREQ(earlier, "") << "a failure must empty the locator buffer";
    }
  }
}

TEST_F(Locator, EachFailureHasItsOwnMessage) {
  ScriptBackend b("rec");
  ASSERT_EQ(b.install(), TARNU_OK) << tarnu_last_error();
  // Both paths fail with the same code, so a matching code already in the slot must not make the
  // library keep the older message.
  b.locators["/a"] = answer(TARNU_NOT_FOUND, "");
  b.locators["/b"] = answer(TARNU_NOT_FOUND, "");
  EXPECT_EQ(tarnu_locator("/a"), nullptr);
  EXPECT_STREQ(tarnu_last_error(), "locator '/a': not_found");
  EXPECT_EQ(tarnu_locator("/b"), nullptr);
  EXPECT_STREQ(tarnu_last_error(), "locator '/b': not_found");

  // The hook writes the slot during the call and returns that same code, so its message stays
  // instead of the generic "locator '/c': ..." text.
  b.locators["/c"].hook = [](const char *, char *, uint64_t) {
    return tarnu__fail(TARNU_ACCESS, "locked by the backend");
  };
  EXPECT_EQ(tarnu_locator("/c"), nullptr);
  EXPECT_EQ(tarnu_last_code(), TARNU_ACCESS);
  EXPECT_STREQ(tarnu_last_error(), "locked by the backend");
}

TEST_F(Locator, SuccessUsesOneBufferAndClearsTheSlot) {
  ScriptBackend b("rec");
  ASSERT_EQ(b.install(), TARNU_OK) << tarnu_last_error();
  // The path goes to the backend unchanged.
  const std::string path = "/x\xff" + std::string(9000, 'y');
  // The key is 9003 bytes long and holds an invalid UTF-8 byte: neither the buffer size nor the
  // text check applies to the path.
  b.locators[path] = answer(0, "rec://first");
  b.locators["/b"] = answer(0, "rec://second");
  tarnu__fail(TARNU_NOT_FOUND, "earlier");

  const char *first = tarnu_locator(path.c_str());
  ASSERT_NE(first, nullptr) << tarnu_last_error();
  EXPECT_STREQ(first, "rec://first");
  EXPECT_EQ(b.locator_paths.at(0), path);
  EXPECT_EQ(b.locator_lens.at(0), k_buf);
  EXPECT_EQ(tarnu_last_code(), 0);
  EXPECT_STREQ(tarnu_last_error(), "");

  const char *second = tarnu_locator("/b");
  EXPECT_EQ(second, first) << "every locator lives in the same library buffer";
  EXPECT_TRUE(b.locator_preset_nul.at(1)) << "the buffer must be emptied before the backend runs";
  // The second call overwrote what the first returned, so a caller must copy a locator before
  // asking for another.
  EXPECT_STREQ(first, "rec://second");
}

TEST_F(Locator, ForcedNulBoundsAnUnterminatedAnswer) {
  ScriptBackend b("rec");
  ASSERT_EQ(b.install(), TARNU_OK) << tarnu_last_error();
  b.locators["/long"].fill_no_nul = true;
  const char *loc = tarnu_locator("/long");
  ASSERT_NE(loc, nullptr) << tarnu_last_error();
  EXPECT_EQ(std::string(loc), std::string(k_buf - 1, 'x'));

  // The NUL is forced before a failure's message quotes the path, which here
  // is the buffer itself (the host hands back the locator it was given).
  b.locators[""] = b.locators["/long"];
  // The library empties its buffer before the backend runs. Since loc points into that buffer, the
  // backend receives an empty path, hence the script under that key.
  b.locators[""].result = TARNU_NOT_FOUND;
  EXPECT_EQ(tarnu_locator(loc), nullptr);
  // The message is cut at 1023 characters: 9 for the opening "locator '", then 1014 of the x's.
  // The closing quote and the code name no longer fit.
  EXPECT_EQ(std::string(tarnu_last_error()),
            ("locator '" + std::string(k_buf - 1, 'x')).substr(0, 1023));
}

TEST_F(Locator, LeavesLookupResultKindAndCancelFlagAlone) {
  ScriptBackend b("rec");
  ASSERT_EQ(b.install(), TARNU_OK) << tarnu_last_error();
  b.stats["/held"] = ScriptStat{0, b.entry("/", "held"), nullptr};
  b.locators["/gone"] = answer(TARNU_NOT_FOUND, "");
  ASSERT_EQ(tarnu_get("/held", nullptr), TARNU_OK) << tarnu_last_error();
  const tarnu_item *held = tarnu_got();
  ASSERT_NE(held, nullptr);
  // Set after tarnu_get, which itself clears the cancel flag and switches the kind to RES_GOT.
  s_res_kind = RES_OWNED;
  tarnu_cancel();

  // One success and one failure, since neither outcome may disturb the held state.
  EXPECT_NE(tarnu_locator("/held"), nullptr);
  EXPECT_EQ(tarnu_locator("/gone"), nullptr);

  EXPECT_EQ(tarnu_got(), held);
  // The held item lives in a fixed record, so an equal pointer alone would not show that its texts
  // survived.
  EXPECT_STREQ(tarnu_item_path(held), "/held");
  EXPECT_EQ(s_res_kind, RES_OWNED);
  EXPECT_EQ(tarnu__cancelled(), 1);
}

using LocatorOnFake = FakeTest;

TEST_F(LocatorOnFake, FileResolvesAndFolderIsRefused) {
  ASSERT_EQ(fake_install(fake_folder_tree("/d", 2).c_str()), TARNU_OK) << tarnu_last_error();
  EXPECT_STREQ(tarnu_locator("/d/f000001.bin"), "fake:///d/f000001.bin");
  EXPECT_EQ(tarnu_locator("/d"), nullptr);
  EXPECT_EQ(tarnu_last_code(), TARNU_INVALID_ARG);
  EXPECT_STREQ(tarnu_last_error(), "locator '/d': invalid_arg");
}

}  // namespace
