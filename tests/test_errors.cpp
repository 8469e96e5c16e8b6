// SPDX-License-Identifier: MIT
// Status names, the last-error slot and the mapping of backend results.
#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>

#include <string>

#include "errors.h"
#include "tarnu.h"

namespace {

TEST(Errors, SlotIsClearAtLoad) {
  EXPECT_STREQ(tarnu_last_error(), "");
  EXPECT_EQ(tarnu_last_code(), 0);
}

TEST(Errors, StrerrorNamesEveryCodeByAbsoluteValue) {
  const struct {
    int code;
    const char *name;
  } cases[] = {
      {0, "ok"},           {1, "no_backend"},   {2, "not_open"},     {3, "not_found"},
      {4, "access"},       {5, "transport"},    {6, "unsupported"},  {7, "cancelled"},
      {8, "bad_config"},   {9, "invalid_arg"},  {10, "oom"},         {-3, "not_found"},
      {-10, "oom"},        {11, "unknown"},     {-11, "unknown"},    {INT_MAX, "unknown"},
      {INT_MIN, "unknown"},
  };
  for (const auto &c : cases) EXPECT_STREQ(tarnu_strerror(c.code), c.name) << c.code;
}

// The run-time text, the header's macros and the number made of them agree.
TEST(Errors, VersionText) {
  EXPECT_STREQ(tarnu_version(), "1.1.0");
  EXPECT_STREQ(tarnu_version(), TARNU_VERSION_STRING);
  char made[32];
  snprintf(made, sizeof made, "%d.%d.%d", TARNU_VERSION_MAJOR, TARNU_VERSION_MINOR, TARNU_VERSION_PATCH);
  EXPECT_STREQ(made, TARNU_VERSION_STRING);
  static_assert(TARNU_VERSION_NUMBER == 10100, "1.1.0 compares as 10100");
}

TEST(Errors, FailStoresCodeAndCutsLongMessages) {
  std::string big(2000, 'x');
  EXPECT_EQ(tarnu__fail(42, "%s", big.c_str()), 42);
  EXPECT_EQ(tarnu_last_code(), 42);
  EXPECT_EQ(std::string(tarnu_last_error()), big.substr(0, 1023));
  EXPECT_EQ(tarnu__fail(0, "notice %d", 7), 0);
  EXPECT_STREQ(tarnu_last_error(), "notice 7");
  tarnu__clear_error();
  EXPECT_STREQ(tarnu_last_error(), "");
  EXPECT_EQ(tarnu_last_code(), 0);
}

// The slot holds valid UTF-8 whatever the message quotes: bytes of no
// well-formed character are escaped (control bytes are not: a valid text is
// kept byte for byte), and a message cut at 1023 bytes loses the character it
// would end inside instead of keeping its first bytes.
TEST(Errors, FailKeepsTheSlotValidUtf8) {
  const std::string emoji = "\xF0\x9F\x93\x81";
  struct Row {
    std::string quoted;
    std::string slot;
  } rows[] = {
      {"/a\tb\x7F\xC3\xA9", "'/a\tb\x7F\xC3\xA9'"},
      {"/bad\xFF", "'/bad\\xFF'"},
      {"/\xC0\xAF\xED\xA0\x80\xE2\x82", "'/\\xC0\\xAF\\xED\\xA0\\x80\\xE2\\x82'"},
      // Cut 3, 2 and 1 bytes into a 4-byte character; then the character
      // fits and the closing quote does not; then both fit.
      {std::string(1019, 'a') + emoji, "'" + std::string(1019, 'a')},
      {std::string(1020, 'a') + emoji, "'" + std::string(1020, 'a')},
      {std::string(1021, 'a') + emoji, "'" + std::string(1021, 'a')},
      {std::string(1018, 'a') + emoji, "'" + std::string(1018, 'a') + emoji},
      {std::string(1017, 'a') + emoji, "'" + std::string(1017, 'a') + emoji + "'"},
      // A bad byte in the last places is escaped while the escape fits.
      {std::string(1018, 'a') + "\xFF", "'" + std::string(1018, 'a') + "\\xFF"},
      {std::string(1019, 'a') + "\xFF", "'" + std::string(1019, 'a')},
      // A long message with a bad byte early on: escaped, and the cut at the
      // end still falls between whole characters.
      {"\xFF" + std::string(2000, 'b'), "'\\xFF" + std::string(1018, 'b')},
      // A byte at the cut that starts no character at all.
      {std::string(1021, 'a') + "\xFF" + "bbbb", "'" + std::string(1021, 'a')},
  };
  for (const Row &row : rows) {
    tarnu__fail(TARNU_ACCESS, "'%s'", row.quoted.c_str());
    const std::string slot = tarnu_last_error();
    EXPECT_EQ(slot.size(), row.slot.size());
    EXPECT_EQ(slot, row.slot);
    EXPECT_LT(slot.size(), 1024u);
  }
}

TEST(Errors, BackendResultMapping) {
  // Out of taxonomy, as unsigned: every negative value and 11 upwards.
  for (int r : {11, 42, -1, INT_MIN}) {
    tarnu__clear_error();
    EXPECT_EQ(tarnu__backend_result(r, "list", "/a"), TARNU_TRANSPORT);
    EXPECT_EQ(tarnu_last_code(), TARNU_TRANSPORT);
    EXPECT_EQ(std::string(tarnu_last_error()),
              "backend list returned out-of-taxonomy code " + std::to_string(r));
  }
  tarnu__clear_error();
  EXPECT_EQ(tarnu__backend_result(3, "open", "x"), 3);
  EXPECT_STREQ(tarnu_last_error(), "open 'x': not_found");
  // A message written during the backend's call with the code it returns
  // stands; one held from before the call, or given with another code, is
  // replaced.
  tarnu__op_enter();
  tarnu__fail(3, "backend's own words");
  tarnu__op_leave();
  EXPECT_EQ(tarnu__backend_result(3, "stat", "/y"), 3);
  EXPECT_STREQ(tarnu_last_error(), "backend's own words");
  tarnu__op_enter();
  tarnu__op_leave();
  EXPECT_EQ(tarnu__backend_result(3, "stat", "/z"), 3);
  EXPECT_STREQ(tarnu_last_error(), "stat '/z': not_found");
  tarnu__op_enter();
  tarnu__fail(4, "denied");
  tarnu__op_leave();
  EXPECT_EQ(tarnu__backend_result(3, "stat", "/w"), 3);
  EXPECT_STREQ(tarnu_last_error(), "stat '/w': not_found");
  // Another code replaces it; success leaves the slot alone.
  EXPECT_EQ(tarnu__backend_result(9, "locator", "/a"), 9);
  EXPECT_STREQ(tarnu_last_error(), "locator '/a': invalid_arg");
  EXPECT_EQ(tarnu__backend_result(0, "locator", "/a"), 0);
  EXPECT_EQ(tarnu_last_code(), 9);
}

}  // namespace
