// Locator resolution through a recording backend: the bounded buffer, the
// forced terminating NUL, the refusal of empty and non-UTF-8 texts, and what
// a call must leave alone.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "errors.h"
#include "lookup.h"
#include "open.h"
#include "result.h"
#include "tarnu.h"

namespace {

constexpr size_t k_buf = 8192;

// What the recording backend's locator operation writes and answers.
struct LocatorScript {
  int result = TARNU_OK;
  std::string text = "rec://a";  // written from byte 0, NUL added when it fits
  bool terminate = true;
  int own_code = 0;
  const char *own_msg = nullptr;
  int calls = 0;
  std::string path;
  uint64_t len = 0;
  char first_byte = 'x';  // the buffer's first byte when the call began
};

LocatorScript g_loc;

int rec_open(void *, const char *) { return TARNU_OK; }
int rec_list(void *, const char *, tarnu_list_request *) { return TARNU_OK; }
void rec_close(void *) {}

int rec_stat(void *, const char *path, tarnu_item *out) {
  out->name = "held";
  out->path = path;
  return TARNU_OK;
}

int rec_locator(void *, const char *path, char *out, uint64_t len) {
  ++g_loc.calls;
  g_loc.path = path;
  g_loc.len = len;
  g_loc.first_byte = out[0];
  const size_t n = g_loc.text.size() < len ? g_loc.text.size() : len;
  memcpy(out, g_loc.text.data(), n);
  if (g_loc.terminate && n < len) out[n] = '\0';
  if (g_loc.own_msg) tarnu__fail(g_loc.own_code, "%s", g_loc.own_msg);
  return g_loc.result;
}

class Locator : public ::testing::Test {
 protected:
  void SetUp() override {
    tarnu_reset();
    g_loc = LocatorScript{};
  }
  void TearDown() override { tarnu_reset(); }

  void open_rec() {
    tarnu_backend b{};
    b.struct_size = sizeof b;
    b.id = "rec";
    b.caps = CAP_STAT;
    b.open = rec_open;
    b.list = rec_list;
    b.stat = rec_stat;
    b.locator = rec_locator;
    b.close = rec_close;
    ASSERT_EQ(tarnu_register(&b), TARNU_OK) << tarnu_last_error();
    ASSERT_EQ(tarnu_open("rec", nullptr), TARNU_OK) << tarnu_last_error();
  }
};

TEST_F(Locator, FailuresReturnNullAndEmptyTheBuffer) {
  // 8190 letters, then the first two bytes of a three-byte character: the
  // forced NUL at the last byte cuts it.
  const std::string cut = std::string(k_buf - 2, 'a') + "\xe2\x82";
  struct Row {
    const char *what;
    bool open;
    const char *path;
    int result;
    std::string text;
    int code;
    const char *msg;
  };
  const Row rows[] = {
      {"no backend open", false, "/a", 0, "rec://a", TARNU_NOT_OPEN, "no open backend"},
      {"NULL path", true, nullptr, 0, "rec://a", TARNU_INVALID_ARG, "path is NULL"},
      {"not found, text left behind", true, "/a", 3, "rec://partial", TARNU_NOT_FOUND,
       "locator '/a': not_found"},
      {"invalid arg", true, "/a", 9, "", TARNU_INVALID_ARG, "locator '/a': invalid_arg"},
      {"result 99", true, "/a", 99, "rec://a", TARNU_TRANSPORT,
       "backend locator returned out-of-taxonomy code 99"},
      {"result -1", true, "/a", -1, "rec://a", TARNU_TRANSPORT,
       "backend locator returned out-of-taxonomy code -1"},
      {"empty text", true, "/a", 0, "", TARNU_TRANSPORT,
       "backend returned an empty or non-UTF-8 locator"},
      {"overlong encoding", true, "/a", 0, "rec://\xc0\x80", TARNU_TRANSPORT,
       "backend returned an empty or non-UTF-8 locator"},
      {"character cut by the forced NUL", true, "/a", 0, cut, TARNU_TRANSPORT,
       "backend returned an empty or non-UTF-8 locator"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.what);
    tarnu_reset();
    g_loc = LocatorScript{};
    const char *earlier = nullptr;
    if (row.open) {
      open_rec();
      earlier = tarnu_locator("/before");
      ASSERT_NE(earlier, nullptr) << tarnu_last_error();
    }
    // Something else with another code sits in the slot.
    tarnu__fail(TARNU_ACCESS, "earlier");
    g_loc.result = row.result;
    g_loc.text = row.text;
    g_loc.terminate = row.text.size() < k_buf;
    g_loc.calls = 0;

    EXPECT_EQ(tarnu_locator(row.path), nullptr);
    EXPECT_EQ(tarnu_last_code(), row.code);
    EXPECT_STREQ(tarnu_last_error(), row.msg);
    EXPECT_EQ(g_loc.calls, row.open && row.path ? 1 : 0);
    if (earlier) {
      EXPECT_STREQ(earlier, "") << "a failure must empty the locator buffer";
    }
  }
}

TEST_F(Locator, BackendCodeKeepsAMessageAlreadyHoldingIt) {
  open_rec();
  g_loc.result = TARNU_NOT_FOUND;
  EXPECT_EQ(tarnu_locator("/a"), nullptr);
  EXPECT_STREQ(tarnu_last_error(), "locator '/a': not_found");
  EXPECT_EQ(tarnu_locator("/b"), nullptr);
  EXPECT_STREQ(tarnu_last_error(), "locator '/a': not_found");

  g_loc.result = TARNU_ACCESS;
  g_loc.own_code = TARNU_ACCESS;
  g_loc.own_msg = "locked by the backend";
  EXPECT_EQ(tarnu_locator("/c"), nullptr);
  EXPECT_EQ(tarnu_last_code(), TARNU_ACCESS);
  EXPECT_STREQ(tarnu_last_error(), "locked by the backend");
}

TEST_F(Locator, SuccessUsesOneBufferAndClearsTheSlot) {
  open_rec();
  tarnu__fail(TARNU_NOT_FOUND, "earlier");
  // The path goes to the backend unchanged.
  const std::string path = "/x\xff" + std::string(9000, 'y');
  g_loc.text = "rec://first";
  const char *first = tarnu_locator(path.c_str());
  ASSERT_NE(first, nullptr) << tarnu_last_error();
  EXPECT_STREQ(first, "rec://first");
  EXPECT_EQ(g_loc.path, path);
  EXPECT_EQ(g_loc.len, k_buf);
  EXPECT_EQ(tarnu_last_code(), 0);
  EXPECT_STREQ(tarnu_last_error(), "");

  g_loc.text = "rec://second";
  const char *second = tarnu_locator("/b");
  EXPECT_EQ(second, first) << "every locator lives in the same library buffer";
  EXPECT_EQ(g_loc.first_byte, '\0') << "the buffer must be emptied before the backend runs";
  EXPECT_STREQ(first, "rec://second");
}

TEST_F(Locator, ForcedNulBoundsAnUnterminatedAnswer) {
  open_rec();
  g_loc.text = std::string(k_buf, 'z');
  g_loc.terminate = false;
  const char *loc = tarnu_locator("/long");
  ASSERT_NE(loc, nullptr) << tarnu_last_error();
  EXPECT_EQ(strlen(loc), k_buf - 1);
  EXPECT_EQ(std::string(loc), std::string(k_buf - 1, 'z'));
}

TEST_F(Locator, LeavesLookupResultKindAndCancelFlagAlone) {
  open_rec();
  ASSERT_EQ(tarnu_get("/held", nullptr), TARNU_OK) << tarnu_last_error();
  const tarnu_item *held = tarnu_got();
  ASSERT_NE(held, nullptr);
  s_res_kind = RES_OWNED;
  tarnu_cancel();

  EXPECT_NE(tarnu_locator("/a"), nullptr);
  g_loc.result = TARNU_NOT_FOUND;
  EXPECT_EQ(tarnu_locator("/a"), nullptr);

  EXPECT_EQ(tarnu_got(), held);
  EXPECT_STREQ(tarnu_item_path(held), "/held");
  EXPECT_EQ(s_res_kind, RES_OWNED);
  EXPECT_EQ(tarnu__cancelled(), 1);
}

}  // namespace
