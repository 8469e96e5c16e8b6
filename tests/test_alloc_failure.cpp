// Running out of memory anywhere.
#include <gtest/gtest.h>
#include <string.h>
#include <yyjson.h>

#include "alloc_fault.h"
#include "fake_tree.h"
#include "tarnu.h"

namespace {

class AllocFailure : public FakeTest {};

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
    AllocFault fault(library_read, true);
    rc = tarnu_open("fake", config);
  }
  EXPECT_EQ(rc, TARNU_OOM);
  EXPECT_EQ(tarnu_last_code(), TARNU_OOM);
  EXPECT_STREQ(tarnu_last_error(), "out of memory");
  EXPECT_EQ(tarnu_fake_calls(FAKE_OP_OPEN), 1) << "the fake's open was not reached";
}

}  // namespace
