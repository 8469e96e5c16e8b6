// SPDX-License-Identifier: MIT
// The result document: exact texts of the listing and lookup documents, the
// item object's member rules, escaping, the owned and built texts' lifetimes,
// and documents written while memory runs out.
#include <gtest/gtest.h>
#include <string.h>
#include <yyjson.h>

#include <string>

#include "alloc_fault.h"
#include "fake_tree.h"
#include "item.h"
#include "listing.h"
#include "lookup.h"
#include "result.h"
#include "items.h"
#include "tarnu.h"

namespace {

constexpr const char k_empty_listing[] =
    R"({"backend":"","path":"","count":0,"more":false,"rejected":0,"items":[]})";

// One folder without optional fields and one file with size, title, year
// and id, as the fake backend serves them.
constexpr const char k_two_item_tree[] =
    R"({"name":"","children":[{"name":"docs","children":[]},)"
    R"({"name":"a.mkv","size":1234,"title":"A film","year":1999,"id":"id-7"}]})";
constexpr const char k_docs_json[] =
    R"({"name":"docs","path":"/docs","folder":true,"size":-1,"mtime_ms":-1})";
constexpr const char k_film_json[] =
    R"({"name":"a.mkv","path":"/a.mkv","folder":false,"size":1234,"mtime_ms":-1,)"
    R"("title":"A film","year":1999,"id":"id-7"})";

std::string listing_doc(const std::string &items, int count, const char *backend = "",
                        const char *path = "") {
  return std::string(R"({"backend":")") + backend + R"(","path":")" + path +
         R"(","count":)" + std::to_string(count) + R"(,"more":false,"rejected":0,"items":[)" +
         items + "]}";
}

class ResultJson : public FakeTest {
 protected:

  void take(const tarnu_item &it) {
    ASSERT_EQ(tarnu__listing_take(&it, nullptr), 0);
    ASSERT_EQ(tarnu_rejected(), 0) << tarnu_last_error();
  }
  void open_fake(const char *tree) { ASSERT_EQ(fake_install(tree), 0) << tarnu_last_error(); }
};

TEST_F(ResultJson, EmptyListingWhenFreshClosedOrReset) {
  EXPECT_STREQ(tarnu_result_json(), k_empty_listing);
  take(preset_item("a", "/a"));
  tarnu_close();
  EXPECT_STREQ(tarnu_result_json(), k_empty_listing);
  take(preset_item("a", "/a"));
  tarnu_reset();
  EXPECT_STREQ(tarnu_result_json(), k_empty_listing);
}

TEST_F(ResultJson, LookupWithNoBackendShowsNullItem) {
  EXPECT_EQ(tarnu_get("/x", nullptr), TARNU_NOT_OPEN);
  EXPECT_STREQ(tarnu_result_json(), R"({"backend":"","item":null})");
}

TEST_F(ResultJson, TwoItemListingFromTheFake) {
  open_fake(k_two_item_tree);
  ASSERT_EQ(tarnu_list("/"), 0) << tarnu_last_error();
  EXPECT_EQ(tarnu_result_json(),
            listing_doc(std::string(k_docs_json) + "," + k_film_json, 2, "fake", "/"));
}

TEST_F(ResultJson, DocumentFollowsTheGrowingListing) {
  open_fake(k_two_item_tree);
  ASSERT_EQ(tarnu_set_page_size(1), 0);
  ASSERT_EQ(tarnu_list("/"), 0) << tarnu_last_error();
  EXPECT_EQ(tarnu_result_json(),
            std::string(R"({"backend":"fake","path":"/","count":1,"more":true,"rejected":0,)") +
                R"("items":[)" + k_docs_json + "]}");
  ASSERT_EQ(tarnu_list_next(), 0) << tarnu_last_error();
  EXPECT_EQ(tarnu_result_json(),
            listing_doc(std::string(k_docs_json) + "," + k_film_json, 2, "fake", "/"));
}

TEST_F(ResultJson, LookupDocumentNamesTheBackendAndTheItem) {
  open_fake(k_two_item_tree);
  ASSERT_EQ(tarnu_get("/a.mkv", nullptr), 0) << tarnu_last_error();
  EXPECT_EQ(tarnu_result_json(), std::string(R"({"backend":"fake","item":)") + k_film_json + "}");
  EXPECT_EQ(tarnu_get("/missing", nullptr), TARNU_NOT_FOUND);
  EXPECT_STREQ(tarnu_result_json(), R"({"backend":"fake","item":null})");
  tarnu_close();
  EXPECT_STREQ(tarnu_result_json(), k_empty_listing);
}

// The members of one item object: -1 for absent size and time, optional
// members only with their bit and a text, "year" between "title" and "id".
TEST_F(ResultJson, ItemObjectMembersAndOrder) {
  struct Case {
    const char *what;
    uint32_t fields;
    int folder;
    const char *title;
    const char *expected;  // the members after name and path
  };
  const Case cases[] = {
      {"no optional fields; stale size and time are not shown", 0, 1, nullptr,
       R"("folder":true,"size":-1,"mtime_ms":-1)"},
      {"every field", F_SIZE | F_MTIME | F_TITLE | F_YEAR | F_ID | F_LOCATOR, 0, "T",
       R"("folder":false,"size":77,"mtime_ms":88,"title":"T","year":1999,"id":"i","locator":"l")"},
      {"year without title stands before id", F_YEAR | F_ID, 0, nullptr,
       R"("folder":false,"size":-1,"mtime_ms":-1,"year":1999,"id":"i")"},
      {"empty title is written", F_TITLE, 0, "",
       R"("folder":false,"size":-1,"mtime_ms":-1,"title":"")"},
      {"texts without their bits are left out", F_SIZE, 0, "T",
       R"("folder":false,"size":77,"mtime_ms":-1)"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    tarnu__listing_clear();
    tarnu_item it = preset_item("n", "/n");
    it.fields = c.fields;
    it.is_folder = c.folder;
    it.size = 77;
    it.mtime_ms = 88;
    it.year = 1999;
    it.title = c.title;
    it.id = "i";
    it.locator = "l";
    take(it);
    EXPECT_EQ(tarnu_result_json(),
              listing_doc(std::string(R"({"name":"n","path":"/n",)") + c.expected + "}", 1));
  }
}

// Held records that no validation has seen: missing texts are written as ""
// or left out, never as null.
TEST_F(ResultJson, MissingTextsInAHeldItem) {
  memset(&s_got, 0, sizeof s_got);
  s_got.fields = F_TITLE | F_ID | F_LOCATOR;
  s_have_got = 1;
  s_res_kind = RES_GOT;
  EXPECT_STREQ(tarnu_result_json(),
               R"({"backend":"","item":{"name":"","path":"","folder":false,"size":-1,"mtime_ms":-1}})");
  s_have_got = 0;
}

TEST_F(ResultJson, EscapesOnlyQuoteBackslashAndControls) {
  struct Case {
    const char *raw;
    const char *written;
  };
  const Case cases[] = {
      {"q\"b\\s\tt\x01", R"(q\"b\\s\tt\u0001)"},
      {"\b\f\n\r", R"(\b\f\n\r)"},
      {"\x1f|\x7f", "\\u001F|\x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.written);
    tarnu__listing_clear();
    take(preset_item(c.raw, "/d\xc3\xa9j\xc3\xa0/x"));
    EXPECT_EQ(tarnu_result_json(),
              listing_doc(std::string(R"({"name":")") + c.written +
                              "\",\"path\":\"/d\xc3\xa9j\xc3\xa0/x\","
                              R"("folder":false,"size":-1,"mtime_ms":-1})",
                          1));
  }
}

// tarnu_list keeps its path unchecked, also when the page fails; such a path
// cannot be written.
TEST_F(ResultJson, NonUtf8ListedPathGivesEmptyObject) {
  open_fake(k_two_item_tree);
  tarnu_list("/nope");
  EXPECT_EQ(tarnu_result_json(), listing_doc("", 0, "fake", "/nope"));
  tarnu_list("/\xff");
  EXPECT_STREQ(tarnu_result_json(), "{}");
}

TEST_F(ResultJson, OwnedTextIsReturnedAsItIsAndOutlivesOtherKinds) {
  char *report = tarnu__strdup(R"({"report":1})");
  tarnu__set_result_owned(report);
  EXPECT_EQ(tarnu_result_json(), report);
  EXPECT_EQ(tarnu_result_json(), report);

  EXPECT_EQ(tarnu_list("/"), TARNU_NOT_OPEN);
  EXPECT_STREQ(tarnu_result_json(), k_empty_listing);
  EXPECT_STREQ(report, R"({"report":1})");  // hidden, not released

  char *next = tarnu__strdup(R"({"report":2})");
  tarnu__set_result_owned(next);
  EXPECT_EQ(tarnu_result_json(), next);

  tarnu__set_result_owned(nullptr);
  EXPECT_EQ(s_res_kind, RES_OWNED);
  EXPECT_STREQ(tarnu_result_json(), k_empty_listing);
}

// Each text is released when it is replaced: the built one by the next
// building call, the owned one by the next owned text or by reset.
TEST_F(ResultJson, ReplacedTextsAreReleased) {
  long start = alloc_fault::live();
  take(preset_item("a", "/a"));
  tarnu_result_json();
  long before = alloc_fault::live();
  for (int i = 0; i < 10; i++) tarnu_result_json();
  EXPECT_EQ(alloc_fault::live(), before) << "built texts are kept";

  for (int i = 0; i < 10; i++) tarnu__set_result_owned(tarnu__strdup("{}"));
  EXPECT_EQ(alloc_fault::live(), before + 1) << "replaced owned texts are kept";
  tarnu_reset();
  EXPECT_EQ(alloc_fault::live(), start) << "reset keeps a text";
  EXPECT_EQ(s_res_kind, RES_LISTING);
}

// With allocations failing one at a time, every document is still whole JSON
// ("{}" when none could be written), only ever missing members or items.
TEST_F(ResultJson, FailedAllocationsLeaveOutMembersNotTheDocument) {
  static char names[300][8];
  for (int i = 0; i < 300; i++) {
    snprintf(names[i], sizeof names[i], "n%03d", i);
    take(preset_item(names[i], "/p"));
  }
  const std::string full = tarnu_result_json();
  int partial = 0;
  for (long n = 0;; n++) {
    AllocFault fault(n);
    const char *text = tarnu_result_json();
    fault.disarm();
    if (fault.failed() == 0) {
      EXPECT_EQ(text, full);
      break;
    }
    SCOPED_TRACE("allocation " + std::to_string(n) + " failed");
    if (strcmp(text, "{}") == 0) continue;
    yyjson_doc *doc = yyjson_read(text, strlen(text), 0);
    ASSERT_NE(doc, nullptr) << text;
    yyjson_val *root = yyjson_doc_get_root(doc);
    EXPECT_TRUE(yyjson_is_obj(root));
    yyjson_val *items = yyjson_obj_get(root, "items");
    if (items) {
      EXPECT_LE(yyjson_arr_size(items), 300u);
    }
    partial += text != full;
    yyjson_doc_free(doc);
  }
  EXPECT_GT(partial, 0) << "no failure left a document with members missing";
}

}  // namespace
