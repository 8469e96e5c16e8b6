// SPDX-License-Identifier: MIT
// What a test needs that the machine may lack (a server, a tool, a user, a
// data folder): without it the test is skipped on a developer's machine
// and fails in CI, where a missing piece is a broken setup that a skip
// would hide. CI is any value of the environment variable CI but "", "0"
// and "false"; .ci/run sets it. (TEST_REQUIRE is for files that include
// gtest; this header includes nothing of it, so that helpers shared with
// the benchmarks can use it.)
#pragma once

#include <stdlib.h>
#include <string.h>

inline bool tarnu_test_in_ci() {
  const char *ci = getenv("CI");
  return ci && *ci && strcmp(ci, "0") != 0 && strcmp(ci, "false") != 0;
}

// Skips the test outside CI and fails it in CI, with why.
#define TEST_REQUIRE(cond, why)                                                                    \
  do {                                                                                             \
    if (!(cond)) {                                                                                 \
      if (tarnu_test_in_ci()) FAIL() << "required in CI: " << (why);                               \
      GTEST_SKIP() << (why);                                                                       \
    }                                                                                              \
  } while (0)
