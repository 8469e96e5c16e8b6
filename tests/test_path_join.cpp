// SPDX-License-Identifier: MIT
// Joining a folder path and one name: the four rules, their order, the
// result bound and what a call leaves behind.
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "tarnu.h"

namespace {

class PathJoin : public ::testing::Test {
 protected:
  // The reset empties the error slot before each test, which the first test relies on when it
  // expects code 0 and an empty message after its joins.
  void SetUp() override { tarnu_reset(); }
};

constexpr const char *k_segment_msg = "join: name must be one segment, not '.', '..' or empty";

TEST_F(PathJoin, JoinsWithExactlyOneSlash) {
  struct Case {
    const char *folder, *name, *want;
  };
  // Only slashes at the end of the folder are dropped: "/music//" becomes "/music" and then
  // "/music/b.txt", while "/a//b" and "//lead" keep their double slashes. A folder that is empty
  // or all slashes trims to nothing, so the added slash alone gives "/a". Dots in the folder are
  // not resolved.
  const Case cases[] = {
      {"/", "a", "/a"},
      {"", "a", "/a"},
      {"///", "a", "/a"},
      {"/music", "b.txt", "/music/b.txt"},
      {"/music/", "b.txt", "/music/b.txt"},
      {"/music//", "b.txt", "/music/b.txt"},
      {"music", "a", "music/a"},
      {"/a//b", "x", "/a//b/x"},
      {"/a/./../b", "x", "/a/./../b/x"},
      {"//lead", "x", "//lead/x"},
      {"/", "...", "/..."},
      {"/", ".a", "/.a"},
      {"/", "a b\\c", "/a b\\c"},
      {"/caf\xc3\xa9", "\xf0\x9f\x98\x80", "/caf\xc3\xa9/\xf0\x9f\x98\x80"},
  };
  for (const Case &c : cases) {
    const char *got = tarnu_path_join(c.folder, c.name);
    ASSERT_NE(got, nullptr) << "folder '" << c.folder << "' name '" << c.name << "'";
    EXPECT_STREQ(got, c.want) << "folder '" << c.folder << "' name '" << c.name << "'";
  }
  // No backend is registered or open: a join needs none and writes no slot.
  EXPECT_EQ(tarnu_last_code(), 0);
  EXPECT_STREQ(tarnu_last_error(), "");
}

TEST_F(PathJoin, RefusesBadArgumentsInRuleOrder) {
  struct Case {
    const char *folder, *name, *msg;
  };
  // Rows with two faults fix the order: a NULL folder is reported before the bad name "..".
  const Case cases[] = {
      {nullptr, "a", "join: NULL argument"},
      {"/", nullptr, "join: NULL argument"},
      {nullptr, "..", "join: NULL argument"},
      {"/", "", k_segment_msg},
      {"/", ".", k_segment_msg},
      {"/", "..", k_segment_msg},
      {"/", "b/x", k_segment_msg},
      {"/", "/", k_segment_msg},
      {"/", "a/", k_segment_msg},
      // A bad name is reported before a folder that is not UTF-8.
      {"/\xc0\x80", "", k_segment_msg},
      {"/", "\xc0\x80", "join: not valid UTF-8"},
      {"/\xed\xa0\x80", "a", "join: not valid UTF-8"},
      {"/", "\xe2\x82", "join: not valid UTF-8"},
  };
  for (const Case &c : cases) {
    // Neighbouring rows expect the same code and message, so without a reset a leftover from the
    // row before could pass for this row's answer.
    tarnu_reset();
    const char *got = tarnu_path_join(c.folder, c.name);
    // Building a std::string from a null pointer is undefined, so NULL is spelled out first.
    const std::string what = std::string("folder ") + (c.folder ? c.folder : "(null)") +
                             " name " + (c.name ? c.name : "(null)");
    EXPECT_EQ(got, nullptr) << what;
    EXPECT_EQ(tarnu_last_code(), TARNU_INVALID_ARG) << what;
    EXPECT_STREQ(tarnu_last_error(), c.msg) << what;
  }
}

TEST_F(PathJoin, ResultIsBoundedAfterTrailingSlashesGo) {
  // 1 + 4093 is 4094 bytes, and "/n" adds 2, which gives exactly 4096, the longest result allowed.
  // The terminator is not counted.
  const std::string folder_4094 = "/" + std::string(4093, 'f');
  const char *got = tarnu_path_join(folder_4094.c_str(), "n");
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(std::string(got), folder_4094 + "/n");
  EXPECT_EQ(strlen(got), 4096u);

  // The trailing slash is dropped first, so it does not count.
  got = tarnu_path_join((folder_4094 + "/").c_str(), "n");
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(strlen(got), 4096u);

  // One byte more: 4095 + 2 is 4097, the shortest length refused.
  const std::string folder_4095 = "/" + std::string(4094, 'f');
  EXPECT_EQ(tarnu_path_join(folder_4095.c_str(), "n"), nullptr);
  EXPECT_EQ(tarnu_last_code(), TARNU_INVALID_ARG);
  EXPECT_STREQ(tarnu_last_error(), "join: result longer than 4096");

  // The root trims to nothing, so the result is one slash plus the name: 4095 letters make 4096
  // and pass, 4096 make 4097 and fail.
  EXPECT_NE(tarnu_path_join("/", std::string(4095, 'n').c_str()), nullptr);
  EXPECT_EQ(tarnu_path_join("/", std::string(4096, 'n').c_str()), nullptr);

  // The bound is on the result, not on the folder as given: these 5000 slashes all go before
  // anything is measured.
  got = tarnu_path_join(std::string(5000, '/').c_str(), "a");
  ASSERT_NE(got, nullptr);
  EXPECT_STREQ(got, "/a");
}

TEST_F(PathJoin, FailureKeepsBufferAndSuccessLeavesSlot) {
  const char *first = tarnu_path_join("/music", "a");
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(tarnu_path_join("/music", ".."), nullptr);
  EXPECT_STREQ(first, "/music/a") << "a failed join must not write the result buffer";
  EXPECT_EQ(tarnu_path_join(std::string(5000, 'x').c_str(), "a"), nullptr);
  EXPECT_STREQ(first, "/music/a") << "a too-long join must not write the result buffer";

  const char *second = tarnu_path_join("/video", "b");
  EXPECT_EQ(second, first) << "every result lives in the same library buffer";
  EXPECT_STREQ(second, "/video/b");
  // The code here still comes from the 5000-letter join, so a caller must judge a join by the
  // returned pointer and not by the slot.
  EXPECT_EQ(tarnu_last_code(), TARNU_INVALID_ARG) << "a successful join must leave the slot";
  EXPECT_STREQ(tarnu_last_error(), "join: result longer than 4096");
}

TEST_F(PathJoin, PreviousResultCanBeAnArgument) {
  const char *p = tarnu_path_join("/a", "b");
  p = tarnu_path_join(p, "c");
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p, "/a/b/c");
  EXPECT_STREQ(tarnu_path_join(tarnu_path_join("/", "x"), "y"), "/x/y");
  // The name taken from the previous result: its last segment.
  p = tarnu_path_join("/a", "bc");
  // The name sits at offset 3 of the buffer that is about to be written. Copying the 6 bytes of
  // "/other" there first would destroy "bc", so the name has to be moved or saved before the
  // folder goes in.
  EXPECT_STREQ(tarnu_path_join("/other", strrchr(p, '/') + 1), "/other/bc");
  p = tarnu_path_join("/a", "bc");
  // Here both arguments share the buffer and its one terminator, at offset 5, which is where the
  // new slash goes. Both lengths must be known before that byte is overwritten.
  EXPECT_STREQ(tarnu_path_join(p, strrchr(p, '/') + 1), "/a/bc/bc");
}

}  // namespace
