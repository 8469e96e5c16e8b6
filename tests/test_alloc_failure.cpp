// SPDX-License-Identifier: MIT
// Running out of memory anywhere: every operation runs once for each
// k = 0, 1, 2, ... with the allocation after the first k failing (once, and
// then again with every later allocation failing too), until a run meets no
// failure at all. Each run must return success or the documented
// out-of-memory result, leave the state that its failure table gives, and
// leak nothing: the count of live blocks after the run's teardown equals the
// count before its setup.
#include <gtest/gtest.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <yyjson.h>

#include <algorithm>
#include <string>
#include <vector>

#include "alloc_fault.h"
#include "fake_tree.h"
#include "listing.h"
#include "lookup.h"
#include "open.h"
#include "result.h"
#include "script_backend.h"
#include "tarnu.h"
#include "tarnu_fake/tree.h"

namespace {

// A bound on the loop, far above what any operation here allocates.
constexpr long k_max_calls = 200000;

// What the runs found wrong. Notes are gathered into a fixed buffer, since
// an assertion would allocate inside the stretch whose blocks are counted,
// and reported once at the end.
class Findings {
 public:
  void mode(const char *m) { mode_ = m; }
  void note(long k, const char *fmt, ...) __attribute__((format(printf, 3, 4))) {
    if (len_ + 256 > sizeof buf_) {
      ++dropped_;
      return;
    }
    append("[%s k=%ld] ", mode_, k);
    va_list ap;
    va_start(ap, fmt);
    vappend(fmt, ap);
    va_end(ap);
    append("\n");
  }
  std::string text() const {
    return std::string(buf_) + (dropped_ ? std::to_string(dropped_) + " more\n" : "");
  }

 private:
  void append(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
    va_list ap;
    va_start(ap, fmt);
    vappend(fmt, ap);
    va_end(ap);
  }
  void vappend(const char *fmt, va_list ap) {
    const int n = vsnprintf(buf_ + len_, sizeof buf_ - len_, fmt, ap);
    if (n > 0) len_ = std::min(sizeof buf_ - 1, len_ + static_cast<size_t>(n));
  }

  char buf_[16384] = {0};
  size_t len_ = 0;
  int dropped_ = 0;
  const char *mode_ = "";
};

struct Attempt {
  long k;         // allocations let through before the refused one
  bool injected;  // whether any allocation was refused
  int rc;
};

// The k loop. setup brings the state the test starts from to the state the
// operation runs in, act runs the operation (and only it) while the fault is
// armed, check judges the outcome, teardown goes back to the starting state.
// Returns the number of allocations one undisturbed run makes.
template <class Setup, class Act, class Check, class Teardown>
long fault_loop(Findings &f, Setup setup, Act act, Check check, Teardown teardown) {
  long calls = -1;
  for (bool sticky : {false, true}) {
    f.mode(sticky ? "from k on" : "once");
    for (long k = 0;; ++k) {
      if (k > k_max_calls) {
        f.note(k, "still failing: the operation never completes");
        break;
      }
      const long live = alloc_fault::live();
      setup();
      Attempt run{k, false, 0};
      {
        AllocFault fault(k, sticky);
        run.rc = act();
        run.injected = fault.failed() > 0;
      }
      check(f, run);
      teardown();
      if (alloc_fault::live() != live) f.note(k, "%ld blocks leaked", alloc_fault::live() - live);
      if (!run.injected) {
        if (calls >= 0 && calls != k) f.note(k, "the undisturbed run made %ld allocations before", calls);
        calls = k;
        break;
      }
    }
  }
  return calls;
}

void report(const char *operation, long calls) {
  printf("[ alloc    ] %s: %ld allocation%s, each failed in turn\n", operation, calls,
         calls == 1 ? "" : "s");
  ::testing::Test::RecordProperty(operation, static_cast<int>(calls));
}

bool last_is(int code, const char *message) {
  return tarnu_last_code() == code && strcmp(tarnu_last_error(), message) == 0;
}

// Every field of an entry in one line, optional ones only with their bit.
std::string line_of(const tarnu_item *it) {
  char buf[160];
  snprintf(buf, sizeof buf, "%s|%s|%d|%lld|%lld|%u|%d", tarnu_item_name(it), tarnu_item_path(it),
           tarnu_item_is_folder(it), static_cast<long long>(tarnu_item_size(it)),
           static_cast<long long>(tarnu_item_mtime_ms(it)), tarnu_item_fields(it), tarnu_item_year(it));
  return std::string(buf) + "|" + tarnu_item_title(it) + "|" + tarnu_item_backend_id(it) + "|" +
         tarnu_item_locator(it);
}

struct ListingState {
  int count;
  int rejected;
  int more;
  std::vector<std::string> lines;
};

ListingState listing_now() {
  ListingState s{tarnu_count(), tarnu_rejected(), tarnu_more(), {}};
  for (int i = 0; i < s.count; ++i) s.lines.push_back(line_of(tarnu_item_at(i)));
  return s;
}

bool same(const ListingState &a, const ListingState &b) {
  return a.count == b.count && a.rejected == b.rejected && a.more == b.more && a.lines == b.lines;
}

// A page that ran out of memory names what it could not allocate.
void check_page_oom_slot(Findings &f, long k) {
  const char *m = tarnu_last_error();
  if (tarnu_last_code() != TARNU_OOM ||
      (strcmp(m, "out of memory") != 0 && strcmp(m, "out of memory copying entries") != 0 &&
       strncmp(m, "out of memory (page of ", 23) != 0))
    f.note(k, "slot: %d %s", tarnu_last_code(), m);
}

// Fetches the pages left: the listing must then be the whole folder, each
// entry once.
void check_rest(Findings &f, long k, const ListingState &whole) {
  int r;
  while ((r = tarnu_list_next()) == 1) {
  }
  if (r != 0 || !same(listing_now(), whole)) f.note(k, "the rest gave %d and count %d", r, tarnu_count());
}

// The tree the listing operations run on. /music has twelve children, five
// of which the library must reject: a name with a slash, is_folder 2, a
// negative size marked present, a year out of range, a name that is not
// UTF-8. At page size 3 it comes in four pages.
const std::string k_tree = std::string(R"({"name":"","children":[
  {"name":"music","children":[
    {"name":"a.flac","size":100,"mtime_ms":5,"title":"A","year":1999,"id":"id-a"},
    {"name":"b/c"},
    {"name":"sub","children":[{"name":"x"}]},
    {"name":"bad","folder":2},
    {"name":"c.ogg","size":7,"id":"id-c"},
    {"name":"neg","size":-3,"raw_size":true},
    {"name":"d","title":"Ddd"},
    {"name":"old","year":1200},
    {"name":"e.txt","mtime_ms":42},
    {"name":"bad)") + "\xff" + R"("},
    {"name":"f"},
    {"name":"g","children":[]}]},
  {"name":"empty","children":[]}]})";
constexpr int k_page = 3;

// A tree that holds every assertion of a conformance run.
constexpr const char *k_clean_tree = R"({"name":"","children":[
  {"name":"docs","children":[{"name":"a.txt","size":3,"mtime_ms":9},{"name":"b","children":[]}]},
  {"name":"m.flac","size":10,"title":"M","year":2001,"id":"m1"},
  {"name":"z.bin","size":0}]})";

class AllocFailure : public FakeTest {
 protected:
  void SetUp() override {
    FakeTest::SetUp();
    ASSERT_EQ(tarnu_fake_load_tree(k_tree.c_str()), TARNU_OK) << tarnu_last_error();
  }
  void TearDown() override {
    EXPECT_EQ(findings.text(), "");
    FakeTest::TearDown();
  }

  // The fake registered and open, page size 3.
  static void open_fake() {
    tarnu_fake_register();
    tarnu_open("fake", "{}");
    tarnu_set_page_size(k_page);
  }

  // The listing of /music after each page, fetched undisturbed.
  static std::vector<ListingState> pages_of_music() {
    open_fake();
    std::vector<ListingState> pages;
    if (tarnu_list("/music") == TARNU_OK) pages.push_back(listing_now());
    while (tarnu_more() && tarnu_list_next() >= 0) pages.push_back(listing_now());
    tarnu_reset();
    return pages;
  }

  Findings findings;
};

// A failed registration leaves the registry as it was; re-registering the
// fake has already removed (and closed) the old entry when its copy fails.
TEST_F(AllocFailure, Registration) {
  ScriptBackend alpha("alpha"), beta("beta");
  long calls = fault_loop(
      findings, [&] { alpha.register_backend(); }, [&] { return beta.register_backend(); },
      [](Findings &f, const Attempt &run) {
        if (run.rc == TARNU_OK) {
          if (tarnu_backend_count() != 2 || strcmp(tarnu_backend_id(1), "beta") != 0)
            f.note(run.k, "registered, but the registry holds %d entries", tarnu_backend_count());
        } else if (run.rc == TARNU_OOM) {
          if (!last_is(TARNU_OOM, "out of memory")) f.note(run.k, "slot: %s", tarnu_last_error());
          if (tarnu_backend_count() != 1 || strcmp(tarnu_backend_id(0), "alpha") != 0)
            f.note(run.k, "failed registration changed the registry");
        } else {
          f.note(run.k, "rc %d", run.rc);
        }
      },
      [] { tarnu_reset(); });
  EXPECT_GE(calls, 1);
  report("tarnu_register", calls);

  calls = fault_loop(
      findings,
      [] {
        open_fake();
        tarnu_list("/music");
      },
      [] { return tarnu_fake_register(); },
      [](Findings &f, const Attempt &run) {
        if (tarnu__open_backend()) f.note(run.k, "the fake stayed open across its re-registration");
        if (tarnu_count() != 0) f.note(run.k, "the listing survived closing");
        if (run.rc == TARNU_OK) {
          if (tarnu_backend_count() != 1) f.note(run.k, "count %d", tarnu_backend_count());
        } else if (run.rc == TARNU_OOM) {
          if (!last_is(TARNU_OOM, "out of memory")) f.note(run.k, "slot: %s", tarnu_last_error());
          if (tarnu_backend_count() != 0) f.note(run.k, "count %d", tarnu_backend_count());
        } else {
          f.note(run.k, "rc %d", run.rc);
        }
      },
      [] { tarnu_reset(); });
  report("tarnu_fake_register", calls);
}

// The configuration is read twice (by the library, then by the fake), and an
// empty store makes the fake load its default tree. A failed open leaves
// nothing open and the earlier listing gone.
TEST_F(AllocFailure, Open) {
  const char *config = R"({"page_size":2,"extra":[1,2.5,{"k":"v","n":null}],"s":"text"})";
  for (bool empty_store : {false, true}) {
    SCOPED_TRACE(empty_store ? "empty store" : "tree loaded");
    // A text that parses but does not load leaves the store empty.
    if (empty_store) {
      ASSERT_EQ(tarnu_fake_load_tree(R"({"name":"r","children":{}})"), TARNU_BAD_CONFIG);
    }
    long calls = fault_loop(
        findings,
        [&] {
          if (empty_store) {
            tarnu_fake_register();  // an open would load the default tree
            return;
          }
          open_fake();
          tarnu_list("/");
        },
        [&] { return tarnu_open("fake", config); },
        [&](Findings &f, const Attempt &run) {
          if (tarnu_count() != 0) f.note(run.k, "the earlier listing survived the open");
          if (run.rc == TARNU_OK) {
            if (!tarnu__open_backend()) f.note(run.k, "opened, but nothing is open");
            if (find_node("/") != 0) f.note(run.k, "opened without a tree");
          } else if (run.rc == TARNU_OOM) {
            if (!last_is(TARNU_OOM, "out of memory")) f.note(run.k, "slot: %s", tarnu_last_error());
            if (tarnu__open_backend()) f.note(run.k, "a failed open left a backend open");
            if (empty_store && s_nn != 0) f.note(run.k, "a failed default tree left %zu nodes", s_nn);
          } else {
            f.note(run.k, "rc %d: %s", run.rc, tarnu_last_error());
          }
        },
        [&] {
          tarnu_reset();
          if (empty_store) tarnu_fake_load_tree(R"({"name":"r","children":{}})");
        });
    EXPECT_GE(calls, 2);
    report(empty_store ? "tarnu_open (store empty: default tree)" : "tarnu_open", calls);
  }
}

// The fake reads the configuration after the library has: when only the
// fake's read runs out of memory, the open fails with "out of memory", not
// with the library's "open 'fake': oom" (nor as a bad configuration).
TEST_F(AllocFailure, FakeConfigReadOutOfMemory) {
  ASSERT_EQ(tarnu_fake_register(), TARNU_OK);
  const char *config = R"({"page_size":2})";
  const long before = alloc_fault::calls();
  yyjson_doc_free(yyjson_read(config, strlen(config), 0));
  const long library_read = alloc_fault::calls() - before;
  int rc;
  {
    // The open's copy of its arguments, then the library's own read.
    AllocFault fault(1 + library_read, true);
    rc = tarnu_open("fake", config);
  }
  EXPECT_EQ(rc, TARNU_OOM);
  EXPECT_EQ(tarnu_last_code(), TARNU_OOM);
  EXPECT_STREQ(tarnu_last_error(), "out of memory");
  EXPECT_EQ(tarnu_fake_calls(FAKE_OP_OPEN), 1) << "the fake's open was not reached";
}

// The first page: a failure leaves the listing empty with more 0.
TEST_F(AllocFailure, ListFirstPage) {
  const std::vector<ListingState> pages = pages_of_music();
  ASSERT_EQ(pages.size(), 4u);
  ASSERT_EQ(pages.back().count, 7);
  ASSERT_EQ(pages.back().rejected, 5);
  long calls = fault_loop(
      findings, [] { open_fake(); }, [] { return tarnu_list("/music"); },
      [&](Findings &f, const Attempt &run) {
        const ListingState now = listing_now();
        if (run.rc == TARNU_OK) {
          if (!same(now, pages[0])) f.note(run.k, "first page: count %d rejected %d", now.count, now.rejected);
        } else if (run.rc == TARNU_OOM) {
          check_page_oom_slot(f, run.k);
          if (now.count || now.rejected || now.more)
            f.note(run.k, "failed first page left count %d rejected %d more %d", now.count, now.rejected,
                   now.more);
        } else {
          f.note(run.k, "rc %d", run.rc);
        }
      },
      [] { tarnu_reset(); });
  EXPECT_GE(calls, 5);
  report("tarnu_list", calls);
}

// A later page: a failure keeps the listing as it was before the page, and
// asking again brings the rest of the folder exactly once.
TEST_F(AllocFailure, ListNextPage) {
  const std::vector<ListingState> pages = pages_of_music();
  ASSERT_EQ(pages.size(), 4u);
  long calls = fault_loop(
      findings,
      [] {
        open_fake();
        tarnu_list("/music");
      },
      [] { return tarnu_list_next(); },
      [&](Findings &f, const Attempt &run) {
        const ListingState now = listing_now();
        if (run.rc == 1) {
          if (!same(now, pages[1])) f.note(run.k, "second page: count %d", now.count);
        } else if (run.rc == -TARNU_OOM) {
          check_page_oom_slot(f, run.k);
          if (!same(now, pages[0]))
            f.note(run.k, "failed page left count %d rejected %d more %d", now.count, now.rejected, now.more);
        } else {
          f.note(run.k, "rc %d", run.rc);
          return;
        }
        check_rest(f, run.k, pages.back());
      },
      [] { tarnu_reset(); });
  // At least the page of records and the chunk of their texts.
  EXPECT_GE(calls, 2);
  report("tarnu_list_next", calls);
}

// The whole folder: a failure leaves the pages before it, whole; when more
// follow, the rest comes exactly once.
TEST_F(AllocFailure, ListAll) {
  const std::vector<ListingState> pages = pages_of_music();
  ASSERT_EQ(pages.size(), 4u);
  long calls = fault_loop(
      findings, [] { open_fake(); }, [] { return tarnu_list_all("/music"); },
      [&](Findings &f, const Attempt &run) {
        ListingState now = listing_now();
        if (run.rc == TARNU_OK) {
          if (!same(now, pages.back())) f.note(run.k, "whole folder: count %d", now.count);
          return;
        }
        if (run.rc != TARNU_OOM) {
          f.note(run.k, "rc %d", run.rc);
          return;
        }
        check_page_oom_slot(f, run.k);
        bool at_boundary = now.count == 0 && now.rejected == 0 && now.more == 0;
        for (const ListingState &p : pages) at_boundary |= same(now, p) && p.more;
        if (!at_boundary) {
          f.note(run.k, "left count %d rejected %d more %d, not a page boundary", now.count, now.rejected,
                 now.more);
          return;
        }
        if (now.more) check_rest(f, run.k, pages.back());
      },
      [] { tarnu_reset(); });
  EXPECT_GE(calls, 10);
  report("tarnu_list_all", calls);
}

// A failed lookup holds no item and leaves the caller's record untouched.
TEST_F(AllocFailure, Get) {
  tarnu_item out;
  long calls = fault_loop(
      findings,
      [&] {
        open_fake();
        tarnu_get("/music/c.ogg", nullptr);  // held, released by the next lookup
        memset(&out, 0xab, sizeof out);
        out.struct_size = sizeof out;
      },
      [&] { return tarnu_get("/music/a.flac", &out); },
      [&](Findings &f, const Attempt &run) {
        if (run.rc == TARNU_OK) {
          const tarnu_item *got = tarnu_got();
          if (!got || line_of(got) != "a.flac|/music/a.flac|0|100|5|31|1999|A|id-a|" ||
              out.name != got->name || out.id != got->id)
            f.note(run.k, "looked-up item differs");
          return;
        }
        if (run.rc != TARNU_OOM) {
          f.note(run.k, "rc %d", run.rc);
          return;
        }
        if (!last_is(TARNU_OOM, "out of memory")) f.note(run.k, "slot: %s", tarnu_last_error());
        if (tarnu_got() || s_have_got) f.note(run.k, "a failed lookup holds an item");
        tarnu_item blank;
        memset(&blank, 0xab, sizeof blank);
        blank.struct_size = sizeof blank;
        if (memcmp(&out, &blank, sizeof out) != 0) f.note(run.k, "a failed lookup wrote the caller's record");
        if (strcmp(tarnu_result_json(), R"({"backend":"fake","item":null})") != 0)
          f.note(run.k, "lookup document: %s", tarnu_result_json());
      },
      [] { tarnu_reset(); });
  // The held copy's texts are one allocation.
  EXPECT_GE(calls, 1);
  report("tarnu_get", calls);
}

TEST_F(AllocFailure, Locator) {
  const char *loc = nullptr;
  long calls = fault_loop(
      findings, [] { open_fake(); },
      [&] {
        loc = tarnu_locator("/music/a.flac");
        return loc ? 0 : tarnu_last_code();
      },
      [&](Findings &f, const Attempt &run) {
        if (!loc || strcmp(loc, "fake:///music/a.flac") != 0) f.note(run.k, "rc %d", run.rc);
      },
      [] { tarnu_reset(); });
  EXPECT_EQ(calls, 0) << "the locator goes into a fixed buffer";
  report("tarnu_locator", calls);
}

// True when every member of a is in b with a matching value, and the
// elements of an array a are matching elements of b in b's order: what
// remains of a document whose members or items could not be allocated.
bool within(yyjson_val *a, yyjson_val *b) {
  if (yyjson_is_obj(a)) {
    if (!yyjson_is_obj(b)) return false;
    size_t i, n;
    yyjson_val *key, *val;
    yyjson_obj_foreach(a, i, n, key, val) {
      if (!within(val, yyjson_obj_getn(b, yyjson_get_str(key), yyjson_get_len(key)))) return false;
    }
    return true;
  }
  if (yyjson_is_arr(a)) {
    if (!yyjson_is_arr(b)) return false;
    size_t j = 0, nb = yyjson_arr_size(b);
    size_t i, n;
    yyjson_val *el;
    yyjson_arr_foreach(a, i, n, el) {
      while (j < nb && !within(el, yyjson_arr_get(b, j))) ++j;
      if (j++ >= nb) return false;
    }
    return true;
  }
  return b && yyjson_equals(a, b);
}

bool text_within(const char *text, const std::string &full) {
  yyjson_doc *a = yyjson_read(text, strlen(text), 0);
  yyjson_doc *b = yyjson_read(full.data(), full.size(), 0);
  bool ok = a && b && within(yyjson_doc_get_root(a), yyjson_doc_get_root(b));
  yyjson_doc_free(a);
  yyjson_doc_free(b);
  return ok;
}

// A document that cannot be built whole leaves out what could not be
// allocated, or is "{}"; the state it describes is not touched, and the next
// call builds the whole document again.
TEST_F(AllocFailure, ResultJson) {
  struct Case {
    const char *name;
    void (*setup)();
  };
  const Case cases[] = {
      {"tarnu_result_json (listing)",
       [] {
         open_fake();
         tarnu_list_all("/music");
       }},
      {"tarnu_result_json (lookup)",
       [] {
         open_fake();
         tarnu_get("/music/a.flac", nullptr);
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    const std::string full = tarnu_result_json();
    const ListingState state = listing_now();
    tarnu_reset();
    ASSERT_GT(full.size(), 50u);
    const char *text = nullptr;
    long calls = fault_loop(
        findings, c.setup,
        [&] {
          text = tarnu_result_json();
          return 0;
        },
        [&](Findings &f, const Attempt &run) {
          if (!text) {
            f.note(run.k, "NULL document");
            return;
          }
          if (!run.injected ? full != text : strcmp(text, "{}") != 0 && !text_within(text, full))
            f.note(run.k, "document: %s", text);
          if (!same(listing_now(), state)) f.note(run.k, "building the document changed the listing");
          if (full != tarnu_result_json()) f.note(run.k, "the next document is not whole");
        },
        [] { tarnu_reset(); });
    EXPECT_GE(calls, 2);
    report(c.name, calls);
  }
}

// The listing document of /music read back, with refusals of both kinds and
// enough entries to grow the entry array past its first 64.
std::string decode_text() {
  std::string items = R"({"name":"a.flac","path":"/music/a.flac","folder":false,"size":100,)"
                      R"("mtime_ms":5,"title":"A","year":1999,"id":"id-a","locator":"fake:///music/a.flac"},)"
                      R"(1,{"name":"","path":"/music/x"},{"name":"c","path":"/music/c","size":1.5},)"
                      R"({"name":"self","path":"/music/"})";
  // Every tenth entry has a title of 20,000 bytes, so that the entries'
  // texts take new chunks all along the listing.
  const std::string long_title(20000, 'T');
  for (int i = 0; i < 70; ++i)
    items += R"(,{"name":"n)" + std::to_string(i) + R"(","path":"/music/n)" + std::to_string(i) +
             R"(","folder":)" + (i % 2 ? "true" : "false") + (i % 10 == 5 ? R"(,"title":")" + long_title + "\"" : "") +
             "}";
  return R"({"backend":"fake","path":"/music","count":71,"more":false,"rejected":0,"items":[)" + items + "]}";
}

// A read that runs out of memory is no malformed text: it fails with
// "out of memory" and an empty listing. Later, the entries taken so far
// stay; a path that cannot be copied reads as "".
TEST_F(AllocFailure, Decode) {
  const std::string text = decode_text();
  ASSERT_EQ(tarnu_decode(text.c_str()), TARNU_OK) << tarnu_last_error();
  const ListingState full = listing_now();
  ASSERT_EQ(full.count, 71);
  ASSERT_EQ(full.rejected, 4);
  tarnu_reset();
  const long before = alloc_fault::calls();
  yyjson_doc_free(yyjson_read(text.c_str(), text.size(), 0));
  const long read_calls = alloc_fault::calls() - before;

  long calls = fault_loop(
      findings, [] {}, [&] { return tarnu_decode(text.c_str()); },
      [&](Findings &f, const Attempt &run) {
        const ListingState now = listing_now();
        const bool in_reader = run.injected && run.k < read_calls;
        if (run.rc == TARNU_OK) {
          if (in_reader) f.note(run.k, "the reader failed, yet the decode succeeded");
          if (now.count != full.count || now.rejected != full.rejected || now.lines != full.lines)
            f.note(run.k, "decoded count %d rejected %d", now.count, now.rejected);
          if (tarnu__listing_path() && strcmp(tarnu__listing_path(), "/music") != 0) f.note(run.k, "path %s", tarnu__listing_path());
          if (!run.injected && !tarnu__listing_path()) f.note(run.k, "path lost without a failure");
          return;
        }
        if (run.rc != TARNU_OOM) {
          f.note(run.k, "rc %d: %s", run.rc, tarnu_last_error());
          return;
        }
        if (!last_is(TARNU_OOM, "out of memory")) f.note(run.k, "slot: %s", tarnu_last_error());
        if (in_reader) {
          if (now.count || now.rejected || strcmp(tarnu__listing_backend(), "") != 0)
            f.note(run.k, "the reader failed, yet the listing is not empty");
          return;
        }
        if (strcmp(tarnu__listing_backend(), "decoded") != 0) f.note(run.k, "backend word '%s'", tarnu__listing_backend());
        bool prefix = now.count < full.count && now.rejected <= full.rejected;
        for (int i = 0; prefix && i < now.count; ++i) prefix = now.lines[i] == full.lines[i];
        if (!prefix) f.note(run.k, "left count %d rejected %d, not a prefix", now.count, now.rejected);
      },
      [] { tarnu_reset(); });
  EXPECT_GT(calls, read_calls + 6);
  report("tarnu_decode", calls);
}

// A tree load that fails in the reader keeps the old tree; once the text
// has parsed, any failure leaves the store empty.
TEST_F(AllocFailure, FakeLoadTreeWithGenerator) {
  const std::string text = R"({"name":"","children":[
      {"name":"a","title":"T","id":"i","children":[{"name":"b","size":1},{"name":"c","path":"/else"}]},
      {"name":"long-name-to-fill-a-text-block-of-its-own)" +
                           std::string(5000, 'x') + R"("}],
    "generate":[{"path":"/gen","count":600,"folders":3,"size":9},{"path":"/a/new","count":20},
                {"path":"/gen/d000001","count":1}]})";
  ASSERT_EQ(tarnu_fake_load_tree(text.c_str()), TARNU_OK) << tarnu_last_error();
  const size_t loaded_nodes = s_nn;
  ASSERT_EQ(loaded_nodes, 1u + 4 + 1 + 600 + 1 + 20 + 1);
  ASSERT_EQ(tarnu_fake_load_tree(k_tree.c_str()), TARNU_OK);
  const size_t old_nodes = s_nn;
  const long before = alloc_fault::calls();
  yyjson_doc_free(yyjson_read_opts(const_cast<char *>(text.c_str()), text.size(),
                                   YYJSON_READ_ALLOW_INVALID_UNICODE, nullptr, nullptr));
  const long read_calls = alloc_fault::calls() - before;

  long calls = fault_loop(
      findings, [] {}, [&] { return tarnu_fake_load_tree(text.c_str()); },
      [&](Findings &f, const Attempt &run) {
        if (run.rc == TARNU_OK) {
          if (s_nn != loaded_nodes || find_node("/gen/f000599.bin") < 0 || find_node("/a/new/f000019.bin") < 0 ||
              find_node("/gen/d000001/f000000.bin") < 0)
            f.note(run.k, "loaded %zu nodes", s_nn);
          if (tarnu_last_code() != 0) f.note(run.k, "slot not cleared");
          return;
        }
        if (run.rc != TARNU_OOM) {
          f.note(run.k, "rc %d: %s", run.rc, tarnu_last_error());
          return;
        }
        if (!last_is(TARNU_OOM, "out of memory")) f.note(run.k, "slot: %s", tarnu_last_error());
        if (run.k < read_calls) {
          if (s_nn != old_nodes || find_node("/music/a.flac") < 0) f.note(run.k, "the old tree is gone");
        } else if (s_nn != 0 || find_node("/") != -1) {
          f.note(run.k, "a failed load left %zu nodes", s_nn);
        }
      },
      [] { tarnu_fake_load_tree(k_tree.c_str()); });
  EXPECT_GT(calls, read_calls + 10);
  report("tarnu_fake_load_tree (generator)", calls);
}

// A whole run: out of memory for the report document is TARNU_OOM and
// nothing else happens; anywhere later the run goes on to its end, counts
// what failed, closes the backend and hands over a report (or, when the
// report cannot be written, none).
// Reading goes straight into the host's buffer: nothing is allocated, and a
// read between failing allocations elsewhere is whole.
TEST_F(AllocFailure, Read) {
  ASSERT_EQ(tarnu_fake_set_caps(0x0f | CAP_READ), TARNU_OK);
  unsigned char buf[128], want[128];
  uint64_t got = 0;
  open_fake();
  ASSERT_EQ(tarnu_read("/music/a.flac", 0, want, sizeof want, &got), TARNU_OK);
  ASSERT_EQ(got, 100u);
  tarnu_reset();
  long calls = fault_loop(
      findings, [] { open_fake(); },
      [&] { return tarnu_read("/music/a.flac", 0, buf, sizeof buf, &got); },
      [&](Findings &f, const Attempt &run) {
        if (run.rc != TARNU_OK || got != 100 || memcmp(buf, want, 100) != 0) f.note(run.k, "rc %d", run.rc);
      },
      [] { tarnu_reset(); });
  EXPECT_EQ(calls, 0);
  report("tarnu_read", calls);
}

// The conformance run with and without reading: the read assertions' own
// buffers fail like every other allocation of the run.
TEST_F(AllocFailure, ConformanceRun) {
  for (unsigned caps : {0x0fu, 0x0fu | CAP_READ}) {
    SCOPED_TRACE(caps);
    tarnu_reset();
    ASSERT_EQ(tarnu_fake_set_caps(caps), TARNU_OK);
    ASSERT_EQ(tarnu_fake_load_tree(k_clean_tree), TARNU_OK);
    tarnu_fake_register();
    ASSERT_EQ(tarnu_conformance("fake", "{}", "/"), 0) << tarnu_result_json();
    const int assertions = tarnu_conformance_assertions();
    const std::string full = tarnu_result_json();
    tarnu_reset();

    int last_run = 0;
    long calls = fault_loop(
        findings,
        [&] {
          tarnu_fake_register();
          tarnu_open("fake", "{}");
          tarnu_list("/docs");
          last_run = tarnu_conformance_assertions();
        },
        [] { return tarnu_conformance("fake", "{}", "/"); },
        [&](Findings &f, const Attempt &run) {
          if (tarnu_last_code() == TARNU_OOM) {
            if (run.rc != TARNU_OOM || strcmp(tarnu_last_error(), "out of memory") != 0)
              f.note(run.k, "rc %d slot %s", run.rc, tarnu_last_error());
            if (!tarnu__open_backend() || tarnu_count() != 2 || s_res_kind != RES_LISTING ||
                tarnu_conformance_assertions() != last_run)
              f.note(run.k, "a run that did not start changed the state");
            return;
          }
          const int n = tarnu_conformance_assertions();
          if (tarnu_last_code() != 0 || run.rc < 0 || run.rc > n) f.note(run.k, "rc %d of %d", run.rc, n);
          char notice[96] = "";
          if (run.rc) snprintf(notice, sizeof notice, "conformance: %d of %d assertions failed", run.rc, n);
          if (strcmp(tarnu_last_error(), notice) != 0) f.note(run.k, "slot: %s", tarnu_last_error());
          if (tarnu__open_backend() || tarnu_count() != 0) f.note(run.k, "the run left the backend open");
          if (s_res_kind != RES_OWNED) f.note(run.k, "result kind %d", s_res_kind);
          const char *text = tarnu_result_json();
          if (!run.injected) {
            if (run.rc != 0 || n != assertions || full != text) f.note(run.k, "undisturbed run differs");
            return;
          }
          yyjson_doc *doc = yyjson_read(text, strlen(text), 0);
          yyjson_val *root = yyjson_doc_get_root(doc);
          yyjson_val *failed = yyjson_obj_get(root, "failed");
          yyjson_val *counted = yyjson_obj_get(root, "assertions");
          if (!yyjson_is_obj(root) || (failed && yyjson_get_int(failed) != run.rc) ||
              (counted && yyjson_get_int(counted) != n))
            f.note(run.k, "report: %.200s", text);
          yyjson_doc_free(doc);
        },
        [] { tarnu_reset(); });
    EXPECT_GT(calls, 50);
    report(caps & CAP_READ ? "tarnu_conformance (reading)" : "tarnu_conformance", calls);
  }
}

}  // namespace
