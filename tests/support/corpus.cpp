// SPDX-License-Identifier: MIT
#include "corpus.h"

#include <dirent.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>

// Locates the test data folder under TARNU_CORPUS_DIR and loads its files into memory as name and
// content pairs; a folder that cannot be opened yields an empty list.
std::string corpus_json_suite_dir() {
  std::string dir = std::string(TARNU_CORPUS_DIR) + "/json-test-suite";
  struct stat st;
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? dir : std::string();
}

std::vector<std::pair<std::string, std::string>> corpus_files(const std::string &dir,
                                                              const std::string &prefix) {
  std::vector<std::pair<std::string, std::string>> out;
  DIR *d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent *e = readdir(d)) {
    std::string name = e->d_name;
    // A name shorter than prefix compares unequal and is skipped as well.
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    FILE *f = fopen((dir + "/" + name).c_str(), "rb");
    if (!f) continue;
    std::string bytes;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    fclose(f);
    size_t nul = bytes.find('\0');
    if (nul != std::string::npos) bytes.resize(nul);
    out.emplace_back(name, bytes);
  }
  closedir(d);
  // readdir promises no order, so sorting the pairs by name keeps test runs repeatable.
  std::sort(out.begin(), out.end());
  return out;
}
