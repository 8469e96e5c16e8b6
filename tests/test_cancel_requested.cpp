// SPDX-License-Identifier: MIT
// tarnu_cancel_requested: what a backend sees of the cancel flag inside each
// of its operations. A flag left raised by an earlier call never reads as a
// cancel of the call under way; a cancel during the call always does, from
// the backend's own thread and from another one.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "conformance_report.h"
#include "fake_tree.h"
#include "open.h"
#include "script_backend.h"
#include "tarnu.h"

namespace {

class CancelRequested : public FakeTest {
 protected:
  void SetUp() override {
    FakeTest::SetUp();
    b.folder("/f", {b.entry("/f", "a"), b.entry("/f", "b")});
    ASSERT_EQ(b.install(), TARNU_OK) << tarnu_last_error();
  }
  // Leaves the flag raised the way a host's Ctrl-C during a listing does.
  void cancelled_listing() {
    ASSERT_EQ(tarnu_set_page_size(1), TARNU_OK);
    ASSERT_EQ(tarnu_list("/f"), TARNU_OK);
    tarnu_cancel();
    ASSERT_EQ(tarnu_list_next(), -TARNU_CANCELLED);
    ASSERT_EQ(tarnu__cancelled(), 1);
  }
  ScriptBackend b{"script"};
};

struct Row {
  const char *what;
  ScriptOp op;
  std::function<int()> call;  // the host's call: its status code
};

const Row k_rows[] = {
    {"open", SCRIPT_OPEN, [] { return tarnu_open("script", nullptr); }},
    {"list", SCRIPT_LIST, [] { return tarnu_list("/f"); }},
    {"stat", SCRIPT_STAT, [] { return tarnu_get("/f/a", nullptr); }},
    {"locator", SCRIPT_LOCATOR, [] { return tarnu_locator("/f/a") ? 0 : tarnu_last_code(); }},
};

// Before every call the flag is left raised by a cancelled listing. Inside
// the operation the backend sees no cancel until it raises one itself, and
// then sees it at once; the host's call then fails with TARNU_CANCELLED.
TEST_F(CancelRequested, StaleFlagIsNotSeenAndACancelDuringTheCallIs) {
  for (const Row &row : k_rows) {
    SCOPED_TRACE(row.what);
    ASSERT_EQ(b.open(), TARNU_OK);
    cancelled_listing();
    int before = -1, after = -1;
    b.on_call = [&](ScriptOp op) {
      if (op != row.op) return;
      before = tarnu_cancel_requested();
      tarnu_cancel();
      after = tarnu_cancel_requested();
    };
    b.on_open = [](const char *) { return tarnu_cancel_requested() ? TARNU_CANCELLED : 0; };
    b.stats["/f/a"].hook = [](const char *, tarnu_item *) {
      return tarnu_cancel_requested() ? TARNU_CANCELLED : TARNU_OK;
    };
    b.locators["/f/a"].hook = [](const char *, char *out, uint64_t) {
      out[0] = 'x', out[1] = '\0';
      return tarnu_cancel_requested() ? TARNU_CANCELLED : TARNU_OK;
    };
    EXPECT_EQ(row.call(), TARNU_CANCELLED) << tarnu_last_error();
    EXPECT_EQ(before, 0);
    EXPECT_EQ(after, 1);
    b.on_call = nullptr;
    b.on_open = nullptr;
    b.stats.clear();
    b.locators.clear();
  }
}

// The case the locator's rule exists for: a backend that polls the flag in
// every wait resolves a locator after a cancelled listing, and outside any
// operation the flag reads as it stands.
TEST_F(CancelRequested, LocatorAfterCancelledListingSucceeds) {
  cancelled_listing();
  EXPECT_EQ(tarnu_cancel_requested(), 1);
  b.locators["/f/a"].hook = [](const char *, char *out, uint64_t) {
    if (tarnu_cancel_requested()) return TARNU_CANCELLED;
    out[0] = 'x', out[1] = '\0';
    return TARNU_OK;
  };
  const char *loc = tarnu_locator("/f/a");
  ASSERT_NE(loc, nullptr) << tarnu_last_error();
  EXPECT_STREQ(loc, "x");
  EXPECT_EQ(tarnu__cancelled(), 1) << "the locator leaves the flag alone";
  EXPECT_EQ(tarnu_cancel_requested(), 1);
  tarnu_close();
  EXPECT_EQ(tarnu_cancel_requested(), 1);
}

// A host cancels from another thread while the backend waits, polling from
// its own thread; every wait ends with TARNU_CANCELLED well inside the bound.
TEST_F(CancelRequested, CancelFromAnotherThreadEndsAWait) {
  using Clock = std::chrono::steady_clock;
  const auto wait = [](std::atomic<bool> *inside) {
    inside->store(true);
    const auto end = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < end) {
      if (tarnu_cancel_requested()) return TARNU_CANCELLED;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return TARNU_TRANSPORT;
  };
  for (const Row &row : k_rows) {
    if (row.op == SCRIPT_LIST) continue;  // a list request carries its flag
    SCOPED_TRACE(row.what);
    ASSERT_EQ(b.open(), TARNU_OK);
    cancelled_listing();
    std::atomic<bool> inside{false};
    b.on_open = [&](const char *) { return wait(&inside); };
    b.stats["/f/a"].hook = [&](const char *, tarnu_item *) { return wait(&inside); };
    b.locators["/f/a"].hook = [&](const char *, char *, uint64_t) { return wait(&inside); };
    std::thread host([&] {
      const auto end = Clock::now() + std::chrono::seconds(5);
      while (!inside.load() && Clock::now() < end) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      tarnu_cancel();
    });
    const auto start = Clock::now();
    EXPECT_EQ(row.call(), TARNU_CANCELLED) << tarnu_last_error();
    host.join();
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
    b.on_open = nullptr;
    b.stats.clear();
    b.locators.clear();
  }
}

// The conformance suite's direct list call raises its own flag: a backend
// that polls tarnu_cancel_requested instead of the request's flag sees it.
int poll_only_list(void *, const char *, tarnu_list_request *req) {
  if (tarnu_cancel_requested()) return TARNU_CANCELLED;
  static const char *const names[] = {"a", "b", "c"};
  static const char *const paths[] = {"/a", "/b", "/c"};
  for (uint64_t i = 0; i < 3 && i < req->cap; ++i) {
    req->items[i].name = names[i];
    req->items[i].path = paths[i];
    req->count = i + 1;
  }
  return TARNU_OK;
}

TEST_F(CancelRequested, ConformanceDirectCallFlagIsSeen) {
  tarnu_backend d = b.desc;
  d.id = "poller";
  d.caps = 0;
  d.list = poll_only_list;
  ASSERT_EQ(tarnu_register(&d), TARNU_OK);
  tarnu_conformance("poller", nullptr, nullptr);
  const Report rep = read_report(tarnu_result_json());
  const ReportCheck *c = rep.find("cancel.backend_polls_flag");
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(c->ok) << c->detail.value_or("");
}

}  // namespace
