// SPDX-License-Identifier: MIT
// Where the shared public test data lives, when it is there at all.
#pragma once

#include <string>
#include <vector>

// The json-test-suite folder, or "" when the corpus is absent.
std::string corpus_json_suite_dir();
// The bytes of every file in the folder whose name starts with prefix,
// cut at the first NUL (the library reads NUL-terminated texts), by name.
std::vector<std::pair<std::string, std::string>> corpus_files(const std::string &dir,
                                                              const std::string &prefix);
