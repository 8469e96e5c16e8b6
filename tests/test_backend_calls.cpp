// SPDX-License-Identifier: MIT
// What a backend may call from inside its own operations: its own error text
// (tarnu_backend_error) and notice (tarnu_backend_notice), the cancel flag and the functions that only read.
// Every function that changes the library's state is refused there and
// changes nothing; the close operation, which runs after the backend stopped
// being the open one, finds no open backend.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "conformance_report.h"
#include "errors.h"
#include "fake_tree.h"
#include "item.h"
#include "script_backend.h"
#include "tarnu.h"

namespace {

constexpr const char k_refused[] = "called from inside a backend operation";

class BackendCalls : public FakeTest {
 protected:
  void SetUp() override {
    FakeTest::SetUp();
    b.folder("/f", {b.entry("/f", "a"), b.entry("/f", "b"), b.entry("/f", "c", 1)});
    ASSERT_EQ(b.install(), TARNU_OK) << tarnu_last_error();
  }
  ScriptBackend b{"script"};
};

// ---------------------------------------------------------------------------
// tarnu_backend_error

// Each operation of the backend leaves its own text with the code it
// returns; the host's call fails with that code and reads that text.
TEST_F(BackendCalls, OwnErrorTextIsKeptThroughEveryOperation) {
  static const char *const msg = "script: denied by the server (\xC3\xA9t\xC3\xA9)";
  struct Row {
    const char *what;
    ScriptOp op;
    int code;
    std::function<void()> before;  // runs before the backend starts calling
    std::function<int()> call;
  } rows[] = {
      {"open", SCRIPT_OPEN, TARNU_ACCESS, [this] { b.open_result = TARNU_ACCESS; },
       [] { return tarnu_open("script", nullptr); }},
      {"list", SCRIPT_LIST, TARNU_NOT_FOUND, [this] { b.page().result = TARNU_NOT_FOUND; },
       [] { return tarnu_list("/f"); }},
      {"list_all", SCRIPT_LIST, TARNU_TRANSPORT, [this] { b.page().result = TARNU_TRANSPORT; },
       [] { return tarnu_list_all("/f"); }},
      {"list_next", SCRIPT_LIST, TARNU_OOM,
       [this] {
         EXPECT_EQ(tarnu_set_page_size(1), TARNU_OK);
         EXPECT_EQ(tarnu_list("/f"), TARNU_OK);
         b.page().result = TARNU_OOM;
       },
       [] { return -tarnu_list_next(); }},
      {"stat", SCRIPT_STAT, TARNU_NOT_FOUND, [] {}, [] { return tarnu_get("/nope", nullptr); }},
      {"locator", SCRIPT_LOCATOR, TARNU_INVALID_ARG,
       [this] { b.locators["/f/c"].result = TARNU_INVALID_ARG; },
       [] { return tarnu_locator("/f/c") ? 0 : tarnu_last_code(); }},
  };
  for (Row &row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(b.open(), TARNU_OK);
    row.before();
    b.on_call = [&row](ScriptOp op) {
      if (op == row.op) {
        EXPECT_EQ(tarnu_backend_error(row.code, msg), row.code);
      }
    };
    EXPECT_EQ(row.call(), row.code);
    EXPECT_EQ(tarnu_last_code(), row.code);
    EXPECT_STREQ(tarnu_last_error(), msg);
    b.on_call = nullptr;
    b.open_result = TARNU_OK;
  }
}

// A failure without a message of its own never shows the text of an earlier
// one with the same code: after a failure with the backend's own message and
// after a silent one, the next silent failure names its own path.
TEST_F(BackendCalls, SilentFailuresInARowEachGetTheirOwnMessage) {
  b.folder("/g", {b.entry("/g", "x")});
  struct Row {
    const char *what;
    ScriptOp op;
    std::function<void(int)> fail;  // makes the next call of op fail with code
    std::function<int(const char *)> call;
    const char *first, *second, *third;  // the subjects of the three calls
  } rows[] = {
      {"open", SCRIPT_OPEN, [this](int code) { b.open_result = code; },
       [](const char *) { return tarnu_open("script", nullptr); }, "script", "script", "script"},
      {"list", SCRIPT_LIST, [this](int code) { b.page().result = code; },
       [](const char *p) { return tarnu_list(p); }, "/f", "/g", "/f"},
      {"stat", SCRIPT_STAT, [this](int code) { b.stat_missing = code; },
       [](const char *p) { return tarnu_get(p, nullptr); }, "/m1", "/m2", "/m3"},
      {"locator", SCRIPT_LOCATOR,
       [this](int code) {
         for (const char *p : {"/f/a", "/f/b", "/f/c"}) b.locators[p].result = code;
       },
       [](const char *p) { return tarnu_locator(p) ? 0 : tarnu_last_code(); }, "/f/a", "/f/b",
       "/f/c"},
  };
  const char *word[] = {"open", "list", "stat", "locator"};
  for (Row &row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(b.open(), TARNU_OK);
    bool own = true;
    b.on_call = [&](ScriptOp op) {
      if (op == row.op && own) tarnu_backend_error(TARNU_NOT_FOUND, "script: own words");
    };
    row.fail(TARNU_NOT_FOUND);
    EXPECT_EQ(row.call(row.first), TARNU_NOT_FOUND);
    EXPECT_STREQ(tarnu_last_error(), "script: own words");
    own = false;
    for (const char *subject : {row.second, row.third}) {
      row.fail(TARNU_NOT_FOUND);
      EXPECT_EQ(row.call(subject), TARNU_NOT_FOUND);
      EXPECT_EQ(tarnu_last_error(), std::string(word[row.op]) + " '" + subject + "': not_found");
    }
    b.on_call = nullptr;
    b.open_result = TARNU_OK;
  }
}

// Outside an operation, with a code outside 1..10 or without a message the
// call changes nothing, and the library's own message stands.
TEST_F(BackendCalls, OwnErrorTextRefusedOutsideAnOperationAndForBadArguments) {
  tarnu__fail(TARNU_ACCESS, "before");
  EXPECT_EQ(tarnu_backend_error(TARNU_NOT_FOUND, "host"), TARNU_INVALID_ARG);
  EXPECT_STREQ(tarnu_last_error(), "before");
  EXPECT_EQ(tarnu_last_code(), TARNU_ACCESS);

  struct Arg {
    int code;
    const char *message;
  } args[] = {{0, "zero"}, {11, "eleven"}, {-1, "minus one"}, {TARNU_ACCESS, nullptr}};
  b.on_call = [&](ScriptOp op) {
    if (op != SCRIPT_STAT) return;
    tarnu__fail(TARNU_TRANSPORT, "inside");
    for (const Arg &a : args) {
      EXPECT_EQ(tarnu_backend_error(a.code, a.message), TARNU_INVALID_ARG) << a.code;
      EXPECT_STREQ(tarnu_last_error(), "inside") << a.code;
      EXPECT_EQ(tarnu_last_code(), TARNU_TRANSPORT) << a.code;
    }
  };
  b.stats["/x"].result = TARNU_ACCESS;
  EXPECT_EQ(tarnu_get("/x", nullptr), TARNU_ACCESS);
  EXPECT_STREQ(tarnu_last_error(), "stat '/x': access");

  // The close operation runs outside: the backend is no longer the open one.
  int from_close = -1;
  b.on_call = [&](ScriptOp op) {
    if (op == SCRIPT_CLOSE) from_close = tarnu_backend_error(TARNU_TRANSPORT, "closing");
  };
  tarnu_close();
  EXPECT_EQ(from_close, TARNU_INVALID_ARG);
  EXPECT_STREQ(tarnu_last_error(), "stat '/x': access");
}

// ---------------------------------------------------------------------------
// tarnu_backend_notice

// A notice given during a call stands with code 0 when the call succeeds, is
// replaced by the failure message when it fails, and is gone after the next
// call that clears the slot.
TEST_F(BackendCalls, NoticeStandsOnSuccessYieldsToAFailureAndIsNotKept) {
  b.stats["/s"].item = b.entry("/", "s");
  struct Row {
    const char *what;
    ScriptOp op;
    std::function<void()> fail;  // makes the next call of op fail with TARNU_ACCESS
    std::function<int()> call;
    const char *failed;        // the failure's message
    bool second_page = false;  // the notice comes with the second list call only
  } rows[] = {
      {"open", SCRIPT_OPEN, [this] { b.open_result = TARNU_ACCESS; },
       [] { return tarnu_open("script", nullptr); }, "open 'script': access"},
      {"list", SCRIPT_LIST, [this] { b.page().result = TARNU_ACCESS; },
       [] { return tarnu_list("/f"); }, "list '/f': access"},
      {"list_next", SCRIPT_LIST,
       [this] {
         b.page().from_folder = true;
         b.page().result = TARNU_ACCESS;
       },
       [] {
         EXPECT_EQ(tarnu_set_page_size(1), TARNU_OK);
         EXPECT_EQ(tarnu_list("/f"), TARNU_OK);
         EXPECT_EQ(tarnu_last_error(), std::string()) << "only the second page gives it";
         const int r = tarnu_list_next();
         return r < 0 ? -r : 0;
       },
       "list '/f': access", true},
      {"stat", SCRIPT_STAT, [this] { b.stats["/s"].result = TARNU_ACCESS; },
       [] { return tarnu_get("/s", nullptr); }, "stat '/s': access"},
      {"locator", SCRIPT_LOCATOR, [this] { b.locators["/f/c"].result = TARNU_ACCESS; },
       [] { return tarnu_locator("/f/c") ? 0 : tarnu_last_code(); }, "locator '/f/c': access"},
  };
  for (Row &row : rows) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(b.open(), TARNU_OK);
    ASSERT_EQ(tarnu_set_page_size(256), TARNU_OK);
    bool give = true;
    int list_calls = 0;
    b.on_call = [&](ScriptOp op) {
      if (op != row.op || !give) return;
      if (row.second_page && ++list_calls != 2) return;
      EXPECT_EQ(tarnu_backend_notice("script: 3 lines skipped\n"), TARNU_OK);
    };
    EXPECT_EQ(row.call(), TARNU_OK);
    EXPECT_EQ(tarnu_last_code(), 0);
    EXPECT_STREQ(tarnu_last_error(), "script: 3 lines skipped\\x0A");

    list_calls = 0;
    row.fail();
    EXPECT_EQ(row.call(), TARNU_ACCESS);
    EXPECT_STREQ(tarnu_last_error(), row.failed);
    b.open_result = TARNU_OK;
    b.stats["/s"].result = TARNU_OK;
    b.locators.clear();

    ASSERT_EQ(b.open(), TARNU_OK);
    list_calls = 0;
    EXPECT_EQ(row.call(), TARNU_OK);
    give = false;
    EXPECT_EQ(row.op == SCRIPT_STAT ? tarnu_open("script", nullptr) : tarnu_get("/s", nullptr),
              TARNU_OK);
    EXPECT_STREQ(tarnu_last_error(), "") << "a later call that clears the slot keeps no notice";
    b.on_call = nullptr;
  }
}

// A rejected entry's notice replaces the backend's; outside an operation and
// with a NULL message the call changes nothing.
TEST_F(BackendCalls, NoticeGivesWayToARejectedEntryAndIsRefusedOutsideAnOperation) {
  b.page({b.entry("/f", "ok"), b.entry("/f", "..")});
  b.on_call = [](ScriptOp op) {
    if (op != SCRIPT_LIST) return;
    EXPECT_EQ(tarnu_backend_notice(nullptr), TARNU_INVALID_ARG);
    EXPECT_EQ(tarnu_backend_notice("script: skipped"), TARNU_OK);
  };
  EXPECT_EQ(tarnu_list("/f"), TARNU_OK);
  EXPECT_EQ(tarnu_rejected(), 1);
  EXPECT_EQ(tarnu_last_code(), 0);
  EXPECT_EQ(std::string(tarnu_last_error()).rfind("rejected entry: ", 0), 0u) << tarnu_last_error();

  tarnu__fail(TARNU_ACCESS, "before");
  EXPECT_EQ(tarnu_backend_notice("host"), TARNU_INVALID_ARG);
  EXPECT_STREQ(tarnu_last_error(), "before");
  EXPECT_EQ(tarnu_last_code(), TARNU_ACCESS);
}

// The copy is valid UTF-8 whatever the backend wrote: control bytes and
// bytes of no well-formed character are escaped, and a message too long for
// the slot is cut before the first character or escape that does not fit.
TEST_F(BackendCalls, OwnErrorTextIsEscapedAndCutAtACharacterBoundary) {
  const std::string a1020(1020, 'a');
  struct Row {
    std::string message;
    std::string slot;
  } rows[] = {
      {"plain \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x93\x81 text", "plain \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x93\x81 text"},
      {"tab\tnl\ndel\x7f" "esc\x1b", "tab\\x09nl\\x0Adel\\x7Fesc\\x1B"},
      {"bad \xFF byte", "bad \\xFF byte"},
      {"overlong \xC0\xAF slash", "overlong \\xC0\\xAF slash"},
      {"surrogate \xED\xA0\x80", "surrogate \\xED\\xA0\\x80"},
      {"cut \xE2\x82 short", "cut \\xE2\\x82 short"},
      {"lone continuation \x80", "lone continuation \\x80"},
      {"above U+10FFFF \xF4\x90\x80\x80", "above U+10FFFF \\xF4\\x90\\x80\\x80"},
      // 1023 bytes fit; a character or escape that would end past them is left out.
      {a1020 + "abc", a1020 + "abc"},
      {a1020 + "ab\xC3\xA9", a1020 + "ab"},
      {a1020 + "a\xE2\x82\xAC", a1020 + "a"},
      {a1020 + "\xF0\x9F\x93\x81", a1020},
      {a1020 + "\x01", a1020},
      {a1020.substr(1) + "\xFF", a1020.substr(1) + "\\xFF"},
      {std::string(3000, 'z'), std::string(1023, 'z')},
  };
  for (const Row &row : rows) {
    b.on_call = [&](ScriptOp op) {
      if (op == SCRIPT_LOCATOR) tarnu_backend_error(TARNU_ACCESS, row.message.c_str());
    };
    b.locators["/f/a"].result = TARNU_ACCESS;
    EXPECT_EQ(tarnu_locator("/f/a"), nullptr);
    EXPECT_EQ(tarnu_last_code(), TARNU_ACCESS);
    EXPECT_EQ(std::string(tarnu_last_error()), row.slot) << row.message.substr(0, 40);
    EXPECT_TRUE(tarnu__utf8_valid(tarnu_last_error()));
  }
}

// ---------------------------------------------------------------------------
// Calls back into the library

// One call of every exported function that changes state, each with what it
// answers when refused.
struct Probe {
  const char *name;
  std::function<bool()> refused;  // the call, true when it answered as refused
};

std::vector<Probe> state_changing_calls() {
  static tarnu_backend other;
  other = tarnu_backend{};
  other.struct_size = sizeof other;
  other.id = "other";
  other.open = [](void *, const char *) { return 0; };
  other.list = [](void *, const char *, tarnu_list_request *) { return 0; };
  other.locator = [](void *, const char *, char *, uint64_t) { return 0; };
  other.close = [](void *) {};
  static tarnu_item valid;
  valid = tarnu_item{};
  valid.struct_size = sizeof valid;
  valid.name = "n";
  valid.path = "/n";
  return {
      {"register", [] { return tarnu_register(&other) == TARNU_INVALID_ARG; }},
      {"reset", [] { return tarnu_reset(), true; }},
      {"open", [] { return tarnu_open("script", "{}") == TARNU_INVALID_ARG; }},
      {"open fake", [] { return tarnu_open("fake", "{}") == TARNU_INVALID_ARG; }},
      {"close", [] { return tarnu_close(), true; }},
      {"set_page_size", [] { return tarnu_set_page_size(2) == TARNU_INVALID_ARG; }},
      {"list", [] { return tarnu_list("/f") == TARNU_INVALID_ARG; }},
      {"list_next", [] { return tarnu_list_next() == -TARNU_INVALID_ARG; }},
      {"list_all", [] { return tarnu_list_all("/f") == TARNU_INVALID_ARG; }},
      {"get",
       [] {
         tarnu_item out;
         memset(&out, 0x5a, sizeof out);
         const bool untouched_before = out.struct_size == 0x5a5a5a5au;
         return tarnu_get("/f/a", &out) == TARNU_INVALID_ARG && untouched_before &&
                out.struct_size == 0x5a5a5a5au;
       }},
      {"locator", [] { return tarnu_locator("/f/a") == nullptr; }},
      {"path_join", [] { return tarnu_path_join("/p", "q") == nullptr; }},
      {"validate_item", [] { return tarnu_validate_item(&valid, "/") == TARNU_INVALID_ARG; }},
      {"result_json", [] { return strcmp(tarnu_result_json(), "{}") == 0; }},
      {"decode", [] { return tarnu_decode("[]") == TARNU_INVALID_ARG; }},
      {"conformance", [] { return tarnu_conformance("script", nullptr, nullptr) == TARNU_INVALID_ARG; }},
      {"fake_load_tree", [] { return tarnu_fake_load_tree("{\"name\":\"\"}") == TARNU_INVALID_ARG; }},
      {"fake_register", [] { return tarnu_fake_register() == TARNU_INVALID_ARG; }},
      {"fake_set_caps", [] { return tarnu_fake_set_caps(1) == TARNU_INVALID_ARG; }},
      {"fake_set_fault", [] { return tarnu_fake_set_fault(0, 0) == TARNU_INVALID_ARG; }},
  };
}

// Runs every probe; each must be refused with the refusal in the slot.
void expect_every_call_refused(const char *where) {
  for (const Probe &p : state_changing_calls()) {
    tarnu__fail(TARNU_OK, "marker");
    EXPECT_TRUE(p.refused()) << where << ": " << p.name;
    EXPECT_EQ(tarnu_last_code(), TARNU_INVALID_ARG) << where << ": " << p.name;
    EXPECT_STREQ(tarnu_last_error(), k_refused) << where << ": " << p.name;
  }
}

std::vector<std::string> listed_paths() {
  std::vector<std::string> out;
  for (int i = 0; i < tarnu_count(); ++i) out.push_back(tarnu_item_path(tarnu_item_at(i)));
  return out;
}

// The library's state as a host sees it, with the texts a host may hold.
struct Seen {
  int backends, caps_fake, fake_opens;
  std::vector<std::string> listing;
  int more;
  std::string got, locator, join, doc;
  bool operator==(const Seen &o) const {
    return backends == o.backends && caps_fake == o.caps_fake && fake_opens == o.fake_opens &&
           listing == o.listing && more == o.more && got == o.got && locator == o.locator &&
           join == o.join && doc == o.doc;
  }
};

// The trial's fault and its relatives: a backend calling any state-changing
// function from inside its open, list (first and later pages), stat or
// locator gets TARNU_INVALID_ARG, and the host's call goes on over state
// that nothing changed.
TEST_F(BackendCalls, StateChangingCallsFromInsideAnOperationAreRefusedAndChangeNothing) {
  ASSERT_EQ(tarnu_fake_register(), TARNU_OK);
  ASSERT_EQ(tarnu_fake_load_tree("{\"name\":\"\",\"children\":[{\"name\":\"kept\"}]}"), TARNU_OK);
  ASSERT_EQ(tarnu_open("fake", nullptr), TARNU_OK);
  ASSERT_EQ(b.open(), TARNU_OK);
  ASSERT_EQ(tarnu_set_page_size(2), TARNU_OK);

  // Texts the host holds across the calls: they must stay readable and equal.
  const char *join = tarnu_path_join("/held", "join");
  ASSERT_EQ(tarnu_get("/f/a", nullptr), TARNU_OK);
  const char *doc = tarnu_result_json();
  const char *loc = tarnu_locator("/f/b");
  ASSERT_NE(loc, nullptr);
  ASSERT_EQ(tarnu_list("/f"), TARNU_OK);
  auto seen = [&] {
    return Seen{tarnu_backend_count(), tarnu_backend_caps(1), tarnu_fake_calls(FAKE_OP_OPEN),
                listed_paths(), tarnu_more(), tarnu_item_path(tarnu_got()), loc, join, doc};
  };
  const Seen before = seen();
  ASSERT_EQ(before.listing, (std::vector<std::string>{"/f/a", "/f/b"}));

  const char *where = "";
  b.on_call = [&](ScriptOp op) {
    if (op != SCRIPT_CLOSE) expect_every_call_refused(where);
  };
  where = "list_next";
  EXPECT_EQ(tarnu_list_next(), 0);
  EXPECT_EQ(b.list_calls.back().cap, 2u) << "the page size stays";
  Seen after = seen();
  EXPECT_EQ(after.listing, (std::vector<std::string>{"/f/a", "/f/b", "/f/c"}));
  after.listing = before.listing;
  after.more = before.more;
  EXPECT_TRUE(after == before);

  where = "stat";
  tarnu_item out{};
  EXPECT_EQ(tarnu_get("/f/c", &out), TARNU_OK);
  EXPECT_STREQ(tarnu_item_path(&out), "/f/c");
  where = "locator";
  const char *loc2 = tarnu_locator("/f/c");
  ASSERT_NE(loc2, nullptr);
  EXPECT_STREQ(loc2, "script:///f/c");
  where = "list";
  EXPECT_EQ(tarnu_list_all("/f"), TARNU_OK);
  EXPECT_EQ(listed_paths(), (std::vector<std::string>{"/f/a", "/f/b", "/f/c"}));
  const char *listing_doc = tarnu_result_json();
  EXPECT_NE(strstr(listing_doc, "\"backend\":\"script\",\"path\":\"/f\",\"count\":3"), nullptr)
      << listing_doc;
  where = "open";
  EXPECT_EQ(b.open(), TARNU_OK);
  EXPECT_EQ(tarnu_list_all("/f"), TARNU_OK);
  EXPECT_EQ(tarnu_count(), 3);
  EXPECT_EQ(tarnu_set_page_size(2), TARNU_OK) << "outside an operation it works";

  // The fake kept its registration, caps, counters and tree.
  b.on_call = nullptr;
  EXPECT_EQ(tarnu_backend_count(), 2);
  EXPECT_STREQ(tarnu_backend_id(1), "fake");
  EXPECT_EQ(tarnu_backend_caps(1), 0x0f);
  EXPECT_EQ(tarnu_fake_calls(FAKE_OP_OPEN), 1);
  ASSERT_EQ(tarnu_open("fake", nullptr), TARNU_OK);
  EXPECT_EQ(tarnu_list_all("/"), TARNU_OK);
  EXPECT_EQ(listed_paths(), std::vector<std::string>{"/kept"});
}

// What only reads keeps working inside an operation, and so do the cancel
// flag and tarnu_backend_error.
TEST_F(BackendCalls, ReadingFunctionsAndCancelWorkFromInsideAnOperation) {
  ASSERT_EQ(tarnu_set_page_size(2), TARNU_OK);
  ASSERT_EQ(tarnu_get("/f/a", nullptr), TARNU_OK);
  ASSERT_EQ(tarnu_list("/f"), TARNU_OK);
  int checked = 0;
  b.on_call = [&](ScriptOp op) {
    if (op == SCRIPT_CLOSE) return;
    EXPECT_EQ(tarnu_count(), 2);
    EXPECT_STREQ(tarnu_item_path(tarnu_item_at(1)), "/f/b");
    EXPECT_STREQ(tarnu_item_name(tarnu_item_at(0)), "a");
    EXPECT_EQ(tarnu_item_is_folder(tarnu_item_at(0)), 0);
    EXPECT_EQ(tarnu_item_size(tarnu_item_at(0)), -1);
    EXPECT_EQ(tarnu_item_at(2), nullptr);
    EXPECT_EQ(tarnu_more(), 1);
    EXPECT_EQ(tarnu_rejected(), 0);
    EXPECT_STREQ(tarnu_item_path(tarnu_got()), "/f/a");
    EXPECT_EQ(tarnu_backend_count(), 1);
    EXPECT_STREQ(tarnu_backend_id(0), "script");
    EXPECT_EQ(tarnu_backend_caps(0), static_cast<int>(CAP_STAT));
    EXPECT_STREQ(tarnu_strerror(TARNU_ACCESS), "access");
    EXPECT_STREQ(tarnu_version(), "1.1.0");
    EXPECT_EQ(tarnu_conformance_assertions(), 0);
    EXPECT_EQ(tarnu_fake_calls(FAKE_OP_LIST), 0);
    EXPECT_EQ(tarnu_last_code(), 0);
    EXPECT_STREQ(tarnu_last_error(), "");
    tarnu_cancel();
    ++checked;
  };
  EXPECT_EQ(tarnu_list_next(), -TARNU_CANCELLED);
  EXPECT_EQ(checked, 1);
  EXPECT_EQ(tarnu_count(), 2) << "the cancelled page left nothing";
}

// The close operation runs once the backend is no longer the open one: a
// close that calls back into the library finds no open backend, as before.
TEST_F(BackendCalls, CloseRunsAfterTheBackendStoppedBeingOpen) {
  int list_rc = -1, count = -1;
  b.on_call = [&](ScriptOp op) {
    if (op != SCRIPT_CLOSE) return;
    list_rc = tarnu_list("/f");
    count = tarnu_count();
  };
  ASSERT_EQ(tarnu_list_all("/f"), TARNU_OK);
  tarnu_close();
  EXPECT_EQ(list_rc, TARNU_NOT_OPEN);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(b.calls(SCRIPT_CLOSE), 1);
  EXPECT_EQ(tarnu_list("/f"), TARNU_NOT_OPEN);
}

// The conformance suite's own direct calls of list and locator count as
// operations too: the same run with a backend that calls back everywhere
// records the same assertions with the same verdicts.
TEST_F(BackendCalls, CallsFromInsideTheSuitesDirectCallsAreRefused) {
  b.folder("/", {b.entry("/", "f", 1), b.entry("/", "x"), b.entry("/", "y"), b.entry("/", "z")});
  b.folder("", {b.entry("/", "f", 1), b.entry("/", "x"), b.entry("/", "y"), b.entry("/", "z")});
  auto verdicts = [] {
    std::vector<std::pair<std::string, bool>> v;
    for (const ReportCheck &c : read_report(tarnu_result_json()).checks) v.emplace_back(c.name, c.ok);
    return v;
  };
  tarnu_conformance("script", nullptr, nullptr);
  const auto plain = verdicts();
  ASSERT_GT(plain.size(), 20u);

  b.on_call = [&](ScriptOp op) {
    if (op != SCRIPT_CLOSE) expect_every_call_refused("conformance");
  };
  b.reset_calls();
  tarnu_conformance("script", nullptr, nullptr);
  b.on_call = nullptr;
  EXPECT_EQ(verdicts(), plain);
  bool direct_cap2 = false, direct_cap4 = false;
  for (const ScriptListCall &c : b.list_calls) {
    direct_cap2 |= c.cap == 2;
    direct_cap4 |= c.cap == 4;
  }
  EXPECT_TRUE(direct_cap2 && direct_cap4) << "the suite's direct list calls ran";
  EXPECT_GT(b.calls(SCRIPT_LOCATOR), 1);
}

// ---------------------------------------------------------------------------
// The last-error slot through the host's calls

// A caller's path that is not valid UTF-8 is quoted with its bad bytes
// escaped; a message cut at the slot's size ends on a whole character.
TEST_F(BackendCalls, MessagesQuotingACallersPathStayValidUtf8) {
  b.page().result = TARNU_ACCESS;
  EXPECT_EQ(tarnu_list("/bad\xFF\xC3("), TARNU_ACCESS);
  EXPECT_STREQ(tarnu_last_error(), "list '/bad\\xFF\\xC3(': access");

  std::string long_path = "/x";
  for (int i = 0; i < 1500; ++i) long_path += "\xC3\xA9";  // 2 bytes each
  EXPECT_EQ(tarnu_get(long_path.c_str(), nullptr), TARNU_NOT_FOUND);
  const std::string slot = tarnu_last_error();
  EXPECT_TRUE(tarnu__utf8_valid(slot.c_str()));
  // "stat '/x" is 8 bytes: the 508th character would end at byte 1024.
  EXPECT_EQ(slot, "stat '" + long_path.substr(0, 2 + 2 * 507));

  // Valid texts, control bytes included, are kept byte for byte.
  b.page().result = TARNU_NOT_FOUND;
  EXPECT_EQ(tarnu_list("/tab\there \xE2\x82\xAC"), TARNU_NOT_FOUND);
  EXPECT_STREQ(tarnu_last_error(), "list '/tab\there \xE2\x82\xAC': not_found");
}

}  // namespace
