// SPDX-License-Identifier: MIT
// tarnu_cancel from another thread and from a signal handler while a
// listing, a lookup or a conformance run goes on in the first. Built and run
// under ThreadSanitizer by scripts/test-tsan.sh: no data race may be
// reported, and every call ends with TARNU_CANCELLED or success, never with
// part of a page taken.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "conformance_report.h"
#include "fake_tree.h"
#include "tarnu.h"
#include "tarnu_fake/backend.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto k_wait_limit = std::chrono::seconds(5);
constexpr int k_page = 16;
constexpr int k_files = 20000;

bool flag_raised(volatile int *flag) { return __atomic_load_n(flag, __ATOMIC_SEQ_CST) != 0; }

// A backend that serves full pages of numbered files and, from the third
// page on (or in stat), tells the test it is inside the operation and waits
// there until the cancel flag is raised. The flag is read atomically, as a
// backend that may be cancelled from another thread must read it.
struct Waiter {
  std::atomic<bool> inside{false};
  volatile int *flag = nullptr;       // the last list request's flag
  volatile int *stat_flag = nullptr;  // stat waits on it when set
  char names[k_page][16];
  char paths[k_page][16];

  static int open(void *, const char *) { return 0; }
  static void close(void *) {}
  static int locator(void *, const char *, char *, uint64_t) { return TARNU_INVALID_ARG; }

  static bool wait_for(volatile int *flag, Waiter *w) {
    w->inside = true;
    const auto end = Clock::now() + k_wait_limit;
    while (!flag_raised(flag) && Clock::now() < end) std::this_thread::yield();
    return flag_raised(flag);
  }

  static int list(void *ctx, const char *, tarnu_list_request *req) {
    auto *w = static_cast<Waiter *>(ctx);
    w->flag = req->cancel;
    const int page = req->cursor ? atoi(req->cursor) : 0;
    // A cancel that never comes fails the page: serving it would let the
    // listing run on for good.
    if (page >= 2) return wait_for(req->cancel, w) ? TARNU_CANCELLED : TARNU_TRANSPORT;
    for (uint64_t i = 0; i < req->cap && i < static_cast<uint64_t>(k_page); ++i) {
      tarnu_item &it = req->items[i];
      snprintf(w->names[i], sizeof w->names[i], "p%d-%d", page, static_cast<int>(i));
      snprintf(w->paths[i], sizeof w->paths[i], "/%s", w->names[i]);
      it.name = w->names[i];
      it.path = w->paths[i];
      req->count = i + 1;
    }
    static char cursors[8][16];
    snprintf(cursors[page % 8], sizeof cursors[0], "%d", page + 1);
    req->more = 1;
    req->next_cursor = cursors[page % 8];
    return TARNU_OK;
  }

  static int stat(void *ctx, const char *path, tarnu_item *out) {
    auto *w = static_cast<Waiter *>(ctx);
    // The stat slot has no flag of its own: the waiter watches the one a
    // list request carried.
    if (w->stat_flag) return wait_for(w->stat_flag, w) ? TARNU_CANCELLED : TARNU_TRANSPORT;
    out->name = "x";
    out->path = path;
    return TARNU_OK;
  }

  int install() {
    tarnu_backend b{};
    b.struct_size = sizeof b;
    b.id = "waiter";
    b.caps = CAP_STAT;
    b.ctx = this;
    b.open = open;
    b.list = list;
    b.stat = stat;
    b.locator = locator;
    b.close = close;
    const int rc = tarnu_register(&b);
    return rc ? rc : tarnu_open("waiter", nullptr);
  }
};

// Cancels once the waiter is inside its operation.
std::thread cancel_when_inside(Waiter &w) {
  return std::thread([&w] {
    const auto end = Clock::now() + k_wait_limit;
    while (!w.inside && Clock::now() < end) std::this_thread::yield();
    tarnu_cancel();
  });
}

class Threads : public FakeTest {};

TEST_F(Threads, CancelFromAnotherThreadStopsAListingBetweenWholePages) {
  Waiter w;
  ASSERT_EQ(w.install(), TARNU_OK);
  ASSERT_EQ(tarnu_set_page_size(k_page), TARNU_OK);
  std::thread t = cancel_when_inside(w);
  const int rc = tarnu_list_all("/");
  t.join();
  EXPECT_EQ(rc, TARNU_CANCELLED);
  EXPECT_EQ(tarnu_count(), 2 * k_page) << "the two pages before the cancelled one";
  EXPECT_EQ(tarnu_more(), 1) << "the cancelled page can be asked for again";
}

TEST_F(Threads, CancelFromAnotherThreadDuringALookup) {
  Waiter w;
  ASSERT_EQ(w.install(), TARNU_OK);
  // A list request names the one process-wide flag; the waiter's stat
  // watches it through that pointer.
  ASSERT_EQ(tarnu_list("/"), TARNU_OK);
  w.stat_flag = w.flag;
  std::thread t = cancel_when_inside(w);
  const int rc = tarnu_get("/x", nullptr);
  t.join();
  EXPECT_EQ(rc, TARNU_CANCELLED);
  EXPECT_EQ(tarnu_got(), nullptr);
  // The next lookup clears the flag and succeeds.
  w.stat_flag = nullptr;
  EXPECT_EQ(tarnu_get("/x", nullptr), TARNU_OK);
}

// The fake's own slots, except that a listing's last page waits for the
// cancel flag before it answers (bounded: without a cancel it fails the page
// as TRANSPORT). A cancel raised at any moment after the listing began
// therefore lands inside it, whatever the scheduler does: before the last
// page the fake or the library sees it; at the last page the wait does.
// With s_held_page_ok the held page is then served whole, as a backend that
// never looks at the flag would serve it: the library must still end the
// listing cancelled and take none of that page.
std::atomic<bool> s_held_page_ok{false};

int held_list(void *ctx, const char *path, tarnu_list_request *req) {
  const int rc = fake_list(ctx, path, req);
  if (rc != TARNU_OK || req->more) return rc;
  const auto end = Clock::now() + k_wait_limit;
  while (!flag_raised(req->cancel) && Clock::now() < end) std::this_thread::yield();
  if (!flag_raised(req->cancel)) return TARNU_TRANSPORT;
  return s_held_page_ok ? TARNU_OK : TARNU_CANCELLED;
}

int install_held_fake(const char *tree) {
  int rc = fake_install(tree);
  if (rc != TARNU_OK) return rc;
  tarnu_backend b{};
  b.struct_size = sizeof b;
  b.id = "held";
  b.caps = CAP_STAT;
  b.open = fake_open;
  b.list = held_list;
  b.stat = fake_stat;
  b.locator = fake_locator;
  b.close = fake_close;
  rc = tarnu_register(&b);
  return rc ? rc : tarnu_open("held", nullptr);
}

// Against the fake, whose list polls the flag before every entry, held at
// its last page: cancels raised at varying moments end every listing
// cancelled, with whole pages only, whether the held page reports the cancel
// itself or not; lookups in between succeed.
TEST_F(Threads, CancelsAtRandomMomentsAgainstTheFake) {
  ASSERT_EQ(install_held_fake(fake_folder_tree("/d", k_files).c_str()), TARNU_OK);
  ASSERT_EQ(tarnu_set_page_size(k_page), TARNU_OK);
  for (int round = 0; round < 20; ++round) {
    s_held_page_ok = round % 2 == 1;
    std::atomic<bool> go{false};
    std::thread t([&go, round] {
      while (!go) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::microseconds(50 * round));
      tarnu_cancel();
    });
    go = true;
    const int rc = tarnu_list_all("/d");
    t.join();
    ASSERT_EQ(rc, TARNU_CANCELLED) << "round " << round << ": " << tarnu_last_error();
    EXPECT_EQ(tarnu_count() % k_page, 0) << "a part of a page was taken";
    EXPECT_LT(tarnu_count(), k_files) << "the held last page was taken";
    std::thread c([] { tarnu_cancel(); });
    const int got = tarnu_get("/d/f000001.bin", nullptr);
    c.join();
    EXPECT_EQ(got, TARNU_OK) << "the fake's stat does not poll";
  }
}

// The conformance run lists through the held fake, so every listing that
// reaches its last page waits there for the cancel of the other thread.
TEST_F(Threads, CancelFromAnotherThreadDuringAConformanceRun) {
  ASSERT_EQ(install_held_fake(fake_folder_tree("/d", k_files).c_str()), TARNU_OK);
  int recorded = 0; // failed assertions whose detail says cancelled
  for (int round = 0; round < 4; ++round) {
    std::atomic<bool> done{false};
    std::thread t([&done, round] {
      std::this_thread::sleep_for(std::chrono::milliseconds(round));
      const auto end = Clock::now() + 6 * k_wait_limit;
      while (!done && Clock::now() < end) {
        tarnu_cancel();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
    const int rc = tarnu_conformance("held", nullptr, "/d");
    done = true;
    t.join();
    EXPECT_GE(rc, 0);
    const Report r = read_report(tarnu_result_json());
    ASSERT_TRUE(r.parsed);
    EXPECT_EQ(r.failed, rc);
    EXPECT_GT(r.assertions, 1);
    for (const auto &f : r.failures())
      if (f.second.find("cancelled") != std::string::npos) ++recorded;
  }
  // A run that ignored the flag would hold in every round.
  EXPECT_GT(recorded, 0) << "no round recorded the cancel";
  // Undisturbed, the same run holds against the fake itself.
  EXPECT_EQ(tarnu_conformance("fake", nullptr, "/d"), 0) << tarnu_last_error();
}

void on_signal(int) { tarnu_cancel(); }

// A signal handler that calls tarnu_cancel (as a command does on Ctrl-C),
// the signal sent to the listing thread while the backend waits inside.
TEST_F(Threads, CancelFromASignalHandler) {
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  struct sigaction old {};
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

  Waiter w;
  ASSERT_EQ(w.install(), TARNU_OK);
  ASSERT_EQ(tarnu_set_page_size(k_page), TARNU_OK);
  const pthread_t lister = pthread_self();
  std::thread t([&w, lister] {
    const auto end = Clock::now() + k_wait_limit;
    while (!w.inside && Clock::now() < end) std::this_thread::yield();
    pthread_kill(lister, SIGUSR1);
  });
  const int rc = tarnu_list_all("/");
  t.join();
  EXPECT_EQ(rc, TARNU_CANCELLED);
  EXPECT_EQ(tarnu_count(), 2 * k_page);

  // Against the fake, the signal at varying moments.
  ASSERT_EQ(fake_install(fake_folder_tree("/d", k_files).c_str()), TARNU_OK);
  for (int round = 0; round < 10; ++round) {
    std::thread s([lister, round] {
      std::this_thread::sleep_for(std::chrono::microseconds(100 * round));
      pthread_kill(lister, SIGUSR1);
    });
    const int r = tarnu_list_all("/d");
    s.join();
    ASSERT_TRUE(r == TARNU_OK || r == TARNU_CANCELLED) << r;
    if (r == TARNU_CANCELLED) {
      EXPECT_EQ(tarnu_count() % k_page, 0);
    }
  }
  sigaction(SIGUSR1, &old, nullptr);
}

}  // namespace
