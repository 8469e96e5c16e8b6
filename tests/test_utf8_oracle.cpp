// SPDX-License-Identifier: MIT
// The strict UTF-8 check against Python's strict decoder, over the corpus
// that fuzz/utf8_oracle.py writes: every string of one and two bytes, the
// boundaries of longer sequences, and random mixtures.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "item.h"
#include "require.h"

namespace {

std::string oracle_script() {
  std::string here = __FILE__;
  return here.substr(0, here.find_last_of('/')) + "/../fuzz/utf8_oracle.py";
}

int hex_digit(char c) { return c <= '9' ? c - '0' : c - 'a' + 10; }

TEST(Utf8Oracle, AgreesWithPythonsStrictDecoder) {
  TEST_REQUIRE(system("python3 -c pass >/dev/null 2>&1") == 0, "python3 is not available");
  const std::string command = "python3 '" + oracle_script() + "'";
  FILE *corpus = popen(command.c_str(), "r");
  ASSERT_NE(corpus, nullptr);
  char line[128];
  long strings = 0, valid = 0, disagreements = 0;
  while (fgets(line, sizeof line, corpus)) {
    const char *blank = strchr(line, ' ');
    ASSERT_NE(blank, nullptr) << line;
    std::string bytes;
    for (const char *p = line; p + 1 < blank; p += 2)
      bytes += static_cast<char>(hex_digit(p[0]) * 16 + hex_digit(p[1]));
    const int python = blank[1] == '1';
    ++strings;
    valid += python;
    if (tarnu__utf8_valid(bytes.c_str()) != python && ++disagreements <= 20)
      ADD_FAILURE() << "bytes " << std::string(line, static_cast<size_t>(blank - line)) << ": python says " << python;
  }
  ASSERT_EQ(pclose(corpus), 0) << "the oracle script failed";
  EXPECT_EQ(disagreements, 0);
  EXPECT_GT(strings, 200000);
  EXPECT_GT(valid, 30000);
}

}  // namespace
