// SPDX-License-Identifier: MIT
// Listing decode: root shapes, every entry rule, refusal notices, the listed
// folder, the round trip through the result document, the public JSON test
// corpus, and running out of memory.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "alloc_fault.h"
#include "corpus.h"
#include "errors.h"
#include "fake_tree.h"
#include "item.h"
#include "listing.h"
#include "lookup.h"
#include "open.h"
#include "require.h"
#include "result.h"
#include "tarnu.h"

namespace {

// Feeds JSON texts to tarnu_decode and checks the library-wide listing that each call leaves
// behind, read back through the count, item, error and result calls. Most tests run tables of
// cases; summary() and entries() flatten the listing to strings so that whole listings compare at
// once. The listing and the last-error slot outlive a call, so tests seed or clear them first to
// show what the decode itself changed. Later tests decode a document written from a live fake
// backend, run a corpus of JSON files, and make allocations fail during the decode. The constant
// here is the document expected after a failed decode.
constexpr const char k_empty_listing[] =
    R"({"backend":"","path":"","count":0,"more":false,"rejected":0,"items":[]})";

// Every field of an entry in one line; optional fields only with their bit.
std::string summary(const tarnu_item *it) {
  // snprintf cuts this part at 127 characters, so names and paths used in the tests have to stay
  // short. The optional fields are appended to the std::string below and have no such limit.
  char buf[128];
  snprintf(buf, sizeof buf, "%s %s folder=%d size=%lld mtime=%lld", tarnu_item_name(it),
           tarnu_item_path(it), tarnu_item_is_folder(it),
           static_cast<long long>(tarnu_item_size(it)),
           static_cast<long long>(tarnu_item_mtime_ms(it)));
  std::string s = buf;
  // The bit is tested rather than the value, so a present but empty title gives " title=" while an
  // absent one adds nothing.
  if (tarnu_item_has(it, F_YEAR)) s += " year=" + std::to_string(tarnu_item_year(it));
  if (tarnu_item_has(it, F_TITLE)) s += std::string(" title=") + tarnu_item_title(it);
  if (tarnu_item_has(it, F_ID)) s += std::string(" id=") + tarnu_item_backend_id(it);
  if (tarnu_item_has(it, F_LOCATOR)) s += std::string(" locator=") + tarnu_item_locator(it);
  return s;
}

// Flattens the current listing in order, so one EXPECT_EQ on the vector checks the count, the
// order and every field together.
std::vector<std::string> entries() {
  std::vector<std::string> out;
  for (int i = 0; i < tarnu_count(); i++) out.push_back(summary(tarnu_item_at(i)));
  return out;
}

class Decode : public FakeTest {};

// The root must be an array, or an object whose "items" is an array. The table also fixes that the
// first of two equal keys wins: with "/b" then "/c" the folder is "/b", and "items":7 ahead of
// "items":[] is refused although the second would do. A "path" that is not a string counts as
// absent and is no error.
TEST_F(Decode, RootShapes) {
  struct Case {
    const char *text;
    int code;
    const char *message;  // with code 9
    const char *path;     // with code 0: the listed folder afterwards
  };
  const Case cases[] = {
      {R"({"path":"/a","items":[]})", 0, nullptr, "/a"},
      {"[]", 0, nullptr, ""},
      {" \n[ ] ", 0, nullptr, ""},
      {R"({"items":[]})", 0, nullptr, ""},
      {R"({"path":7,"items":[]})", 0, nullptr, ""},
      {R"({"path":"/b","path":"/c","items":[],"items":7})", 0, nullptr, "/b"},
      {R"({"items":7,"items":[]})", 9, "decode: expected an items array", nullptr},
      {R"({"items":{}})", 9, "decode: expected an items array", nullptr},
      {"{}", 9, "decode: expected an items array", nullptr},
      {R"("x")", 9, "decode: expected an items array", nullptr},
      {"null", 9, "decode: expected an items array", nullptr},
      {R"({"backend":"fake","item":null})", 9, "decode: expected an items array", nullptr},
      {"", 9, "decode: not JSON", nullptr},
      {"[] []", 9, "decode: not JSON", nullptr},
      {"[1,]", 9, "decode: not JSON", nullptr},
      {"/*c*/[]", 9, "decode: not JSON", nullptr},
      {"\xef\xbb\xbf[]", 9, "decode: not JSON", nullptr},
      {"[NaN]", 9, "decode: not JSON", nullptr},
      {"[\"\xff\"]", 9, "decode: not JSON", nullptr},
      {nullptr, 9, "decode: NULL", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(null)");
    // One entry is put in place before each case, so the zero count below proves that the old
    // listing is dropped on failure as well as on success.
    ASSERT_EQ(tarnu_decode(R"([{"name":"old","path":"/old"}])"), 0);
    ASSERT_EQ(tarnu_count(), 1);
    EXPECT_EQ(tarnu_decode(c.text), c.code);
    EXPECT_EQ(tarnu_count(), 0);
    EXPECT_EQ(tarnu_rejected(), 0);
    EXPECT_EQ(tarnu_more(), 0);
    // A failed decode leaves an empty backend name in the result document; a successful one writes
    // "decoded", even for an empty listing.
    if (c.code) {
      EXPECT_EQ(tarnu_last_code(), c.code);
      EXPECT_STREQ(tarnu_last_error(), c.message);
      EXPECT_STREQ(tarnu_result_json(), k_empty_listing);
    } else {
      EXPECT_EQ(tarnu_result_json(), std::string(R"({"backend":"decoded","path":")") + c.path +
                                         R"(","count":0,"more":false,"rejected":0,"items":[]})");
    }
  }
}

// One entry, alone in a bare array (no listed folder), under each rule.
TEST_F(Decode, EntryRules) {
  // This notice carries the element's index and stands for a wrong JSON type or number form. The
  // other notices in the table have no index and concern values whose shape was acceptable.
  constexpr const char *shape = "rejected entry 0: bad JSON shape";
  struct Case {
    const char *entry;
    const char *taken;   // the entry's summary when it is taken
    const char *notice;  // else the notice of its refusal
  };
  const Case cases[] = {
      {R"({"name":"a","path":"/a"})", "a /a folder=0 size=-1 mtime=-1", nullptr},
      {R"({"name":"a","path":"/a","folder":true})", "a /a folder=1 size=-1 mtime=-1", nullptr},
      {R"({"name":"a","path":"/a","folder":false})", "a /a folder=0 size=-1 mtime=-1", nullptr},
      {R"({"name":"a","path":"/a","folder":null})", nullptr, shape},
      {R"({"name":"a","path":"/a","folder":1})", nullptr, shape},
      {R"({"name":7,"path":"/a"})", nullptr, shape},
      {R"({"name":null,"path":"/a"})", nullptr, "rejected entry: name is NULL"},
      {R"({"path":"/a"})", nullptr, "rejected entry: name is NULL"},
      {R"({"name":"","path":"/a"})", nullptr, "rejected entry: empty name"},
      {R"({"name":"a","path":["/a"]})", nullptr, shape},
      {R"({"name":"a","path":null})", nullptr, "rejected entry: path is empty"},
      {R"({"name":"a"})", nullptr, "rejected entry: path is empty"},
      {R"({"name":"a","path":"/a","size":0})", "a /a folder=0 size=0 mtime=-1", nullptr},
      {R"({"name":"a","path":"/a","size":9223372036854775807})",
       "a /a folder=0 size=9223372036854775807 mtime=-1", nullptr},
      {R"({"name":"a","path":"/a","size":9223372036854775808})", nullptr, shape},
      {R"({"name":"a","path":"/a","size":-1,"mtime_ms":null})", "a /a folder=0 size=-1 mtime=-1",
       nullptr},
      {R"({"name":"a","path":"/a","size":-2})", nullptr, shape},
      {R"({"name":"a","path":"/a","size":-9223372036854775808})", nullptr, shape},
      {R"({"name":"a","path":"/a","size":1.5})", nullptr, shape},
      {R"({"name":"a","path":"/a","size":1.0})", nullptr, shape},
      {R"({"name":"a","path":"/a","size":1e3})", nullptr, shape},
      {R"({"name":"a","path":"/a","size":"1"})", nullptr, shape},
      {R"({"name":"a","path":"/a","mtime_ms":5,"size":null})", "a /a folder=0 size=-1 mtime=5",
       nullptr},
      {R"({"name":"a","path":"/a","mtime_ms":-1})", "a /a folder=0 size=-1 mtime=-1", nullptr},
      {R"({"name":"a","path":"/a","mtime_ms":-2})", nullptr, shape},
      {R"({"name":"a","path":"/a","mtime_ms":true})", nullptr, shape},
      {R"({"name":"a","path":"/a","year":1999})", "a /a folder=0 size=-1 mtime=-1 year=1999",
       nullptr},
      {R"({"name":"a","path":"/a","year":null})", "a /a folder=0 size=-1 mtime=-1", nullptr},
      {R"({"name":"a","path":"/a","year":2147483647})", nullptr,
       "rejected entry: F_YEAR outside 1800..9999"},
      {R"({"name":"a","path":"/a","year":-2147483647})", nullptr,
       "rejected entry: F_YEAR outside 1800..9999"},
      {R"({"name":"a","path":"/a","year":2147483648})", nullptr, shape},
      {R"({"name":"a","path":"/a","year":-2147483648})", nullptr, shape},
      {R"({"name":"a","path":"/a","year":1999.0})", nullptr, shape},
      {R"({"name":"a","path":"/a","title":""})", "a /a folder=0 size=-1 mtime=-1 title=", nullptr},
      {R"({"name":"a","path":"/a","title":null,"id":null,"locator":null})",
       "a /a folder=0 size=-1 mtime=-1", nullptr},
      {R"({"name":"a","path":"/a","title":1})", nullptr, shape},
      {R"({"name":"a","path":"/a","id":"x","locator":"l://a"})",
       "a /a folder=0 size=-1 mtime=-1 id=x locator=l://a", nullptr},
      {R"({"name":"a","path":"/a","id":[]})", nullptr, shape},
      {R"({"name":"a","path":"/a","locator":{}})", nullptr, shape},
      {"{}", nullptr, "rejected entry: name is NULL"},
      {R"({"name":"a","name":7,"path":"/a"})", "a /a folder=0 size=-1 mtime=-1", nullptr},
      {R"({"name":7,"name":"a","path":"/a"})", nullptr, shape},
      {R"({"Name":5,"extra":[1,{}],"name":"a","path":"/a"})", "a /a folder=0 size=-1 mtime=-1",
       nullptr},
      // Keys of the entry keys' lengths that are none of them are ignored.
      {R"({"name":"a","path":"/a","ix":"x","folded":true,"locatex":"l","mtime_mx":5,"sizes":1,)"
       R"("titles":"t","yeah":1,"nam":1})",
       "a /a folder=0 size=-1 mtime=-1", nullptr},
      {R"({"name\u0000":5,"name":"a\u0000b","path":"/a\u0000/x"})",
       "a /a folder=0 size=-1 mtime=-1", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.entry);
    // Needed for each case: a decode that refuses nothing leaves the slot alone, so the previous
    // row's notice would still be there when a taken entry expects "".
    tarnu__clear_error();
    // A refused entry does not fail the decode: the call returns 0 and the code stays 0, and only
    // the rejected count and the message tell of it.
    ASSERT_EQ(tarnu_decode((std::string("[") + c.entry + "]").c_str()), 0) << tarnu_last_error();
    EXPECT_EQ(tarnu_last_code(), 0);
    if (c.taken) {
      EXPECT_EQ(tarnu_rejected(), 0);
      EXPECT_EQ(entries(), std::vector<std::string>{c.taken});
      EXPECT_STREQ(tarnu_last_error(), "");
    } else {
      EXPECT_EQ(tarnu_rejected(), 1);
      EXPECT_EQ(tarnu_count(), 0);
      EXPECT_STREQ(tarnu_last_error(), c.notice);
    }
  }
}

// The index in a notice counts every element of the array, taken or not. In the second text the
// elements 1, 2 and 3 are refused, which makes three, and the last notice names 3, the position of
// [], although only one entry was taken before it.
TEST_F(Decode, RefusalsCountEveryElementAndLeaveTheLastNotice) {
  ASSERT_EQ(tarnu_decode(R"({"items":[1,{"name":"a","path":"/a"}]})"), 0);
  EXPECT_EQ(tarnu_rejected(), 1);
  EXPECT_EQ(tarnu_count(), 1);
  EXPECT_STREQ(tarnu_last_error(), "rejected entry 0: bad JSON shape");

  ASSERT_EQ(tarnu_decode(R"([{"name":"a","path":"/a"},"x",{"name":"."},[],{"name":"b","path":"/b"}])"),
            0);
  EXPECT_EQ(tarnu_rejected(), 3);
  EXPECT_EQ(entries(), (std::vector<std::string>{"a /a folder=0 size=-1 mtime=-1",
                                                 "b /b folder=0 size=-1 mtime=-1"}));
  EXPECT_STREQ(tarnu_last_error(), "rejected entry 3: bad JSON shape");
  EXPECT_EQ(tarnu_last_code(), 0);

  // A decode with nothing refused leaves the slot as it was.
  tarnu__fail(TARNU_TRANSPORT, "earlier");
  ASSERT_EQ(tarnu_decode(R"([{"name":"a","path":"/a"}])"), 0);
  EXPECT_EQ(tarnu_last_code(), TARNU_TRANSPORT);
  EXPECT_STREQ(tarnu_last_error(), "earlier");
}

// Only a "path" string gives validation a listed folder; "" is one too.
TEST_F(Decode, ListedFolderAndSelfLoops) {
  constexpr const char *loop = "rejected entry: path equals the listed folder (self-loop)";
  struct Case {
    const char *text;
    int count;
    const char *notice;
  };
  // The comparison ignores a trailing slash, so the folder "/a/" equals the entry "/a", and the
  // folder "" equals the entry "/". Without a path string there is no folder to compare with, and
  // the same entry "/" is taken.
  const Case cases[] = {
      {R"({"path":"/a/","items":[{"name":"a","path":"/a"}]})", 0, loop},
      {R"([{"name":"a","path":"/a"}])", 1, ""},
      {R"({"path":"","items":[{"name":"x","path":"/"}]})", 0, loop},
      {R"({"items":[{"name":"x","path":"/"}]})", 1, ""},
      {R"({"path":null,"items":[{"name":"x","path":"/"}]})", 1, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    // The rows without a refusal expect "", which holds only if the loop notice of an earlier row
    // is gone.
    tarnu__clear_error();
    ASSERT_EQ(tarnu_decode(c.text), 0);
    EXPECT_EQ(tarnu_count(), c.count);
    EXPECT_STREQ(tarnu_last_error(), c.notice);
  }
}

// The decode replaces only the listing: the open backend, the looked-up item
// and the owned text stay, and nothing is left to page.
TEST_F(Decode, TouchesOnlyTheListing) {
  // With no backend open, a successful decode must not make the library look open: paging still
  // answers with the negated code.
  EXPECT_EQ(tarnu_decode("[]"), 0);
  EXPECT_EQ(tarnu_list_next(), -TARNU_NOT_OPEN);

  ASSERT_EQ(fake_install(R"({"name":"","children":[{"name":"a"}]})"), 0) << tarnu_last_error();
  ASSERT_EQ(tarnu_get("/a", nullptr), 0);
  // The text is handed over to the library, so the test does not free it. Reading it through this
  // pointer after the decode relies on the decode not having released it.
  char *report = tarnu__strdup(R"({"report":1})");
  tarnu__set_result_owned(report);
  int open_index = tarnu__open_index();

  ASSERT_EQ(tarnu_decode(R"({"path":"/","items":[{"name":"b","path":"/b"}]})"), 0);
  // The result now comes from the listing, although the owned report was the result before and
  // still exists.
  EXPECT_EQ(s_res_kind, RES_LISTING);
  EXPECT_EQ(tarnu__open_index(), open_index);
  ASSERT_NE(tarnu_got(), nullptr);
  EXPECT_STREQ(tarnu_item_path(tarnu_got()), "/a");
  EXPECT_STREQ(report, R"({"report":1})");
  EXPECT_EQ(tarnu_more(), 0);
  // With the backend open the answer is 0, nothing more, instead of an error. The count stays at 1
  // and the fake sees no list call, so the decoded folder "/" is not mistaken for one that can be
  // paged.
  EXPECT_EQ(tarnu_list_next(), 0);
  EXPECT_EQ(tarnu_count(), 1);
  EXPECT_EQ(tarnu_fake_calls(FAKE_OP_LIST), 0);
}

// A live listing's document decodes into the same entries and writes back
// the same text, apart from the members the reader ignores.
TEST_F(Decode, RoundTripOfALiveListing) {
  ASSERT_EQ(fake_install(R"({"name":"","children":[)"
                R"({"name":"d\"q\\b\tc","children":[]},)"
                R"({"name":"caf\u00e9 \u0001","size":0,"mtime_ms":1700000000000},)"
                R"({"name":"f","size":9,"title":"T \u2603","year":1999,"id":"id/1"},)"
                R"({"name":"old","year":1700},)"
                         R"({"name":"g","title":""},{"name":"h"},{"name":"i"}]})"),
            0)
      << tarnu_last_error();
  // Two pages of three cover six of the seven children. The one with year 1700 is refused, which
  // gives count 5 and rejected 1, and "i" stays unread, so more is true.
  ASSERT_EQ(tarnu_set_page_size(3), 0);
  ASSERT_EQ(tarnu_list("/"), 0) << tarnu_last_error();
  ASSERT_EQ(tarnu_list_next(), 1) << tarnu_last_error();
  ASSERT_EQ(tarnu_rejected(), 1);
  ASSERT_EQ(tarnu_more(), 1);
  const std::vector<std::string> live = entries();
  // Kept as a string of its own, because the decode below replaces the listing this text was
  // written from.
  const std::string written = tarnu_result_json();
  // Only these leading members may differ after the round trip; everything behind this prefix is
  // compared byte for byte.
  const std::string head = R"({"backend":"fake","path":"/","count":5,"more":true,"rejected":1,)";
  ASSERT_EQ(written.compare(0, head.size(), head), 0) << written;

  ASSERT_EQ(tarnu_decode(written.c_str()), 0) << tarnu_last_error();
  EXPECT_EQ(entries(), live);
  // The refused entry was never written to the document, so decoding it refuses nothing, and a
  // decoded listing has no further page. Hence rejected is 0 and more is false.
  EXPECT_EQ(tarnu_result_json(),
            R"({"backend":"decoded","path":"/","count":5,"more":false,"rejected":0,)" +
                written.substr(head.size()));
}

// Every text a strict reader must refuse is "not JSON"; no text it must accept
// is. Texts are read up to their first NUL.
TEST_F(Decode, CorpusNotJsonExactlyForRefusedTexts) {
  std::string dir = corpus_json_suite_dir();
  TEST_REQUIRE(!dir.empty(), "no json-test-suite corpus in " TARNU_CORPUS_DIR);
  for (const char *prefix : {"n_", "y_"}) {
    auto files = corpus_files(dir + "/test_parsing", prefix);
    // An empty file list would let the loop pass without checking anything.
    ASSERT_FALSE(files.empty()) << prefix;
    for (const auto &[name, text] : files) {
      SCOPED_TRACE(name);
      // The code alone is not enough: valid JSON such as 123 also fails, but with "expected an
      // items array". Testing the code first keeps a message left by an earlier file from
      // counting.
      bool not_json = tarnu_decode(text.c_str()) != 0 &&
                      strcmp(tarnu_last_error(), "decode: not JSON") == 0;
      // Up to its NUL, this one is the valid text 123.
      bool refused = prefix[0] == 'n' && name != "n_multidigit_number_then_00.json";
      EXPECT_EQ(not_json, refused) << tarnu_last_error();
    }
  }
}

// A parser that runs out of memory yields no document, just as it does for malformed text. The two
// must be told apart, and the old listing is dropped here too.
TEST_F(Decode, ParserOutOfMemoryIsNotANotJsonText) {
  ASSERT_EQ(tarnu_decode(R"([{"name":"old","path":"/old"}])"), 0);
  int rc;
  {
    // The block ends the fault before the checks, so that they and the result document can
    // allocate again.
    AllocFault fault(0, true);
    rc = tarnu_decode(R"({"path":"/","items":[{"name":"a","path":"/a"}]})");
  }
  EXPECT_EQ(rc, TARNU_OOM);
  EXPECT_EQ(tarnu_last_code(), TARNU_OOM);
  EXPECT_STREQ(tarnu_last_error(), "out of memory");
  EXPECT_EQ(tarnu_count(), 0);
  EXPECT_STREQ(tarnu_result_json(), k_empty_listing);
}

// Failing each allocation of a decode in turn: a path that cannot be copied
// reads as "" and the decode goes on; an entry that cannot be copied ends it
// with the entries taken so far.
TEST_F(Decode, OutOfMemoryWhileTakingEntries) {
  // The last title is longer than the first chunk of texts, so that its
  // entry needs an allocation of its own.
  const std::string doc = R"({"path":"/","items":[{"name":"a","path":"/a"},{"name":"b","path":"/b"},)"
                          R"({"name":"c","path":"/c","title":")" +
                          std::string(5000, 'T') + R"("}]})";
  // The document is built before any fault is active, so its own allocations do not take up
  // numbers meant for the decode.
  const char *text = doc.c_str();
  bool path_lost = false, partial = false;
  // Has no upper bound: it ends with the first run in which no allocation failed. If a decode made
  // five allocations, n from 0 to 4 would each fail one, and n = 5 would be the clean run that
  // must take all three entries.
  for (long n = 0;; n++) {
    int rc;
    long failed;
    {
      AllocFault fault(n);
      rc = tarnu_decode(text);
      // Read while the fault still exists; it tells a run that survived a failed allocation from
      // one that never reached the n-th.
      failed = fault.failed();
    }
    SCOPED_TRACE("allocation " + std::to_string(n) + " failed");
    if (failed == 0) {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(tarnu_count(), 3);
      break;
    }
    // Success in spite of a failed allocation still has to give all three entries; a null listing
    // path then shows that the path copy was what failed.
    if (rc == 0) {
      EXPECT_EQ(tarnu_count(), 3);
      if (tarnu__listing_path() == nullptr) path_lost = true;
    } else {
      ASSERT_EQ(rc, TARNU_OOM);
      EXPECT_STREQ(tarnu_last_error(), "out of memory");
      EXPECT_LT(tarnu_count(), 3);
      // One or two entries left after the failure show that those already taken are kept and not
      // rolled back.
      if (tarnu_count() > 0) partial = true;
    }
  }
  // The checks in the loop accept either outcome, so these two make sure that both really occurred
  // in some run.
  EXPECT_TRUE(path_lost) << "no run lost the path copy";
  EXPECT_TRUE(partial) << "no run kept the entries taken before the failure";
}

}  // namespace
