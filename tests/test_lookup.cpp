// Stat lookup through a recording backend: the refusals in their order, the
// mapping of backend results with the kept-message rule, relaxed validation,
// the deep copy and the caller's out record.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "errors.h"
#include "lookup.h"
#include "open.h"
#include "result.h"
#include "tarnu.h"

namespace {

// What the recording backend's stat operation answers, and what it saw.
struct StatScript {
  int result = TARNU_OK;
  tarnu_item answer{};            // copied whole into the record on every call
  int own_code = 0;               // with own_msg: a message the backend leaves
  const char *own_msg = nullptr;  // in the slot itself before it returns
  int calls = 0;
  std::string path;
  tarnu_item arrived{};  // the record as the library handed it over
};

StatScript g_stat;

// Backend-owned texts; the library must copy them, never keep these pointers.
char g_name[] = "song.mp3";
char g_path[] = "/music/song.mp3";
char g_title[] = "Song";
char g_id[] = "id-7";
char g_loc[] = "rec://song";

tarnu_item file_answer() {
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

int rec_open(void *, const char *) { return TARNU_OK; }
int rec_list(void *, const char *, tarnu_list_request *) { return TARNU_OK; }
int rec_locator(void *, const char *, char *out, uint64_t) {
  out[0] = 'x';
  out[1] = '\0';
  return TARNU_OK;
}
void rec_close(void *) {}

int rec_stat(void *, const char *path, tarnu_item *out) {
  ++g_stat.calls;
  g_stat.path = path;
  g_stat.arrived = *out;
  if (g_stat.own_msg) tarnu__fail(g_stat.own_code, "%s", g_stat.own_msg);
  *out = g_stat.answer;
  return g_stat.result;
}

void register_rec(unsigned caps) {
  tarnu_backend b{};
  b.struct_size = sizeof b;
  b.id = "rec";
  b.caps = caps;
  b.open = rec_open;
  b.list = rec_list;
  b.stat = rec_stat;
  b.locator = rec_locator;
  b.close = rec_close;
  ASSERT_EQ(tarnu_register(&b), TARNU_OK) << tarnu_last_error();
}

class Lookup : public ::testing::Test {
 protected:
  void SetUp() override {
    tarnu_reset();
    g_stat = StatScript{};
    g_stat.answer = file_answer();
  }
  void TearDown() override { tarnu_reset(); }

  void open_rec(unsigned caps = CAP_STAT) {
    register_rec(caps);
    ASSERT_EQ(tarnu_open("rec", nullptr), TARNU_OK) << tarnu_last_error();
  }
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
      {"stat slot without CAP_STAT", NO_STAT_CAP, "/x", 0, nullptr, TARNU_UNSUPPORTED,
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
    g_stat = StatScript{};
    g_stat.answer = file_answer();
    if (row.setup != NOT_OPEN) open_rec(row.setup == OPEN ? CAP_STAT : 0);
    if (row.setup == OPEN) {
      // A good lookup first, so the failing one has a held item to release.
      ASSERT_EQ(tarnu_get("/before", nullptr), TARNU_OK) << tarnu_last_error();
      ASSERT_NE(tarnu_got(), nullptr);
    }
    g_stat.calls = 0;
    g_stat.result = row.result;
    if (row.edit) row.edit(g_stat.answer);
    tarnu_cancel();
    s_res_kind = RES_LISTING;

    alignas(tarnu_item) unsigned char out[sizeof(tarnu_item)];
    memset(out, 0xAB, sizeof out);
    tarnu_item *out_rec = reinterpret_cast<tarnu_item *>(out);
    const int rc = tarnu_get(row.path, out_rec);

    EXPECT_EQ(rc, row.code);
    EXPECT_EQ(tarnu_last_code(), row.code);
    EXPECT_STREQ(tarnu_last_error(), row.msg);
    EXPECT_EQ(tarnu_got(), nullptr);
    EXPECT_EQ(s_have_got, 0);
    EXPECT_EQ(g_stat.calls, row.calls_backend ? 1 : 0);
    EXPECT_EQ(s_res_kind, RES_GOT) << "the lookup document must show the failed lookup";
    EXPECT_EQ(tarnu__cancelled(), 0) << "the cancel flag is cleared before any check";
    unsigned char untouched[sizeof out];
    memset(untouched, 0xAB, sizeof untouched);
    EXPECT_EQ(memcmp(out, untouched, sizeof out), 0) << "a failed lookup wrote into out";
  }
}

TEST_F(Lookup, BackendCodeKeepsAMessageAlreadyHoldingIt) {
  open_rec();

  // Two lookups failing with the same code: the first text stands.
  g_stat.result = TARNU_NOT_FOUND;
  EXPECT_EQ(tarnu_get("/a", nullptr), TARNU_NOT_FOUND);
  EXPECT_STREQ(tarnu_last_error(), "stat '/a': not_found");
  EXPECT_EQ(tarnu_get("/b", nullptr), TARNU_NOT_FOUND);
  EXPECT_STREQ(tarnu_last_error(), "stat '/a': not_found");

  // A different code replaces it.
  g_stat.result = TARNU_ACCESS;
  EXPECT_EQ(tarnu_get("/c", nullptr), TARNU_ACCESS);
  EXPECT_STREQ(tarnu_last_error(), "stat '/c': access");

  // A message the backend wrote itself with the code it returns survives.
  g_stat.result = TARNU_NOT_FOUND;
  g_stat.own_code = TARNU_NOT_FOUND;
  g_stat.own_msg = "no such song on the disc";
  EXPECT_EQ(tarnu_get("/d", nullptr), TARNU_NOT_FOUND);
  EXPECT_STREQ(tarnu_last_error(), "no such song on the disc");

  // An out-of-taxonomy result always writes its own message, even over a 5.
  g_stat.own_msg = nullptr;
  g_stat.result = TARNU_TRANSPORT;
  EXPECT_EQ(tarnu_get("/e", nullptr), TARNU_TRANSPORT);
  EXPECT_STREQ(tarnu_last_error(), "stat '/e': transport");
  g_stat.result = 42;
  EXPECT_EQ(tarnu_get("/f", nullptr), TARNU_TRANSPORT);
  EXPECT_STREQ(tarnu_last_error(), "backend stat returned out-of-taxonomy code 42");
}

TEST_F(Lookup, SuccessHoldsADeepCopyAndClearsTheSlot) {
  open_rec();
  tarnu__fail(TARNU_ACCESS, "earlier failure");
  tarnu_cancel();
  // The path goes to the backend unchanged: no length limit, no UTF-8 check.
  const std::string path = "/x\xff" + std::string(5000, 'y');
  tarnu_item out{};
  ASSERT_EQ(tarnu_get(path.c_str(), &out), TARNU_OK) << tarnu_last_error();

  EXPECT_EQ(g_stat.path, path);
  const tarnu_item &in = g_stat.arrived;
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

  tarnu_close();
  EXPECT_EQ(tarnu_got(), nullptr) << "closing must drop the looked-up item";
  EXPECT_EQ(s_have_got, 0);
}

TEST_F(Lookup, RelaxedValidationAndNormalisedCopy) {
  open_rec();
  // The root of a backend may have an empty name.
  g_stat.answer = tarnu_item{};
  g_stat.answer.name = "";
  g_stat.answer.path = "/";
  g_stat.answer.is_folder = 1;
  ASSERT_EQ(tarnu_get("/", nullptr), TARNU_OK) << tarnu_last_error();
  EXPECT_STREQ(tarnu_item_name(tarnu_got()), "");
  EXPECT_EQ(tarnu_item_is_folder(tarnu_got()), 1);

  // Optional values without their bit are dropped, and so are unknown bits.
  g_stat.answer = file_answer();
  g_stat.answer.fields = F_ID | 0x40;
  g_stat.answer.size = 99;
  g_stat.answer.mtime_ms = 5;
  g_stat.answer.year = 2000;
  ASSERT_EQ(tarnu_get("/music/song.mp3", nullptr), TARNU_OK) << tarnu_last_error();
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
  open_rec();
  for (const Row &row : rows) {
    SCOPED_TRACE(row.given);
    alignas(tarnu_item) unsigned char buf[128];
    memset(buf, 0xAB, sizeof buf);
    memcpy(buf, &row.given, sizeof row.given);
    ASSERT_EQ(tarnu_get("/music/song.mp3", reinterpret_cast<tarnu_item *>(buf)), TARNU_OK);

    uint32_t stored;
    memcpy(&stored, buf, sizeof stored);
    EXPECT_EQ(stored, row.copied);
    const unsigned char *held = reinterpret_cast<const unsigned char *>(&s_got);
    EXPECT_EQ(memcmp(buf + 4, held + 4, row.copied - 4), 0) << "copied part differs";
    for (size_t i = row.copied; i < sizeof buf; ++i)
      ASSERT_EQ(buf[i], 0xAB) << "byte " << i << " lies beyond the copied part";
  }
}

}  // namespace
