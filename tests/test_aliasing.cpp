// SPDX-License-Identifier: MIT
// Arguments that are the library's own texts. A host may hand a call a text
// the library gave it (an entry's path or title, the looked-up item's path,
// a document it wrote) although the call frees or rewrites that text on its
// way; the call must read what it needs first. Freed blocks are scribbled
// over here, so a late read sees the scribble instead of the old bytes (and
// a sanitized build reports it).
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "alloc_fault.h"
#include "fake_tree.h"
#include "tarnu.h"

namespace {

// /docs carries a listing document as its title and the fake's id as its
// own id; /b an open configuration as its title.
constexpr const char *k_tree = R"({"name":"","children":[
  {"name":"docs","id":"fake","title":"[{\"name\":\"x\",\"path\":\"/x\"}]","children":[{"name":"a","size":1}]},
  {"name":"b","size":2,"title":"{\"page_size\":1}"}]})";

class Aliasing : public FakeTest {
 protected:
  void TearDown() override {
    alloc_fault::s_scribble = false;
    FakeTest::TearDown();
  }
};

// The state every case starts from: the fake open on the tree, /docs looked
// up, / listed, and freed blocks scribbled over.
void start() {
  alloc_fault::s_scribble = false;
  tarnu_reset();
  ASSERT_EQ(fake_install(k_tree), TARNU_OK) << tarnu_last_error();
  ASSERT_EQ(tarnu_get("/docs", nullptr), TARNU_OK);
  ASSERT_EQ(tarnu_list("/"), TARNU_OK);
  ASSERT_STREQ(tarnu_item_path(tarnu_item_at(0)), "/docs");
  alloc_fault::s_scribble = true;
}

const tarnu_item *docs() { return tarnu_item_at(0); }

// A call's code, then the first entry's path and the count.
std::string listed(int rc) {
  return std::to_string(rc) + " " + tarnu_item_path(tarnu_item_at(0)) + " " + std::to_string(tarnu_count());
}

TEST_F(Aliasing, CallsReadTheirArgumentsBeforeFreeingThem) {
  struct Case {
    const char *what;
    std::string (*run)();
    const char *expected;
  };
  const Case cases[] = {
      {"list an entry's own path", [] { return listed(tarnu_list(tarnu_item_path(docs()))); }, "0 /docs/a 1"},
      {"list all of an entry's own path", [] { return listed(tarnu_list_all(tarnu_item_path(docs()))); },
       "0 /docs/a 1"},
      {"decode a document kept in an entry", [] { return listed(tarnu_decode(tarnu_item_title(docs()))); },
       "0 /x 1"},
      {"decode the listing's own document", [] { return listed(tarnu_decode(tarnu_result_json())); },
       "0 /docs 2"},
      {"look up the looked-up item's own path",
       [] {
         const int rc = tarnu_get(tarnu_item_path(tarnu_got()), nullptr);
         return std::to_string(rc) + " " + tarnu_item_path(tarnu_got());
       },
       "0 /docs"},
      {"open with an entry's own id and configuration",
       [] {
         const int rc = tarnu_open(tarnu_item_backend_id(docs()), tarnu_item_title(tarnu_item_at(1)));
         return std::to_string(rc) + " " + listed(tarnu_list("/"));
       },
       "0 0 /docs 1"},
      {"check conformance from an entry's own path as the root",
       [] {
         const int rc = tarnu_conformance(tarnu_item_backend_id(docs()), nullptr, tarnu_item_path(docs()));
         const std::string report = tarnu_result_json();
         return std::to_string(rc) + " " + report.substr(0, report.find(",\"failed\""));
       },
       "0 {\"backend\":\"fake\",\"assertions\":24"},
      {"join onto the previous join",
       [] {
         const char *r = tarnu_path_join(tarnu_path_join("/docs", "a"), "b");
         return std::string(r ? r : "NULL");
       },
       "/docs/a/b"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    start();
    EXPECT_EQ(c.run(), c.expected) << tarnu_last_error();
  }
}

}  // namespace
