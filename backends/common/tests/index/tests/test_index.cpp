// SPDX-License-Identifier: MIT
// The index backend: what every backend's tests get from the common test
// helpers (conformance, listings against a model, the command on the
// plugin), and the stat and locator rules of the common skeleton as a host
// sees them, messages included.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend_testing.h"
#include "tarnu.h"
#include "tarnu_backend_index.h"

namespace {

// Each line sets up a case of its own: "/docs" exists only through the paths below it, "\xe9" is
// not valid UTF-8, "%41" is literal text in a raw name, "/empty/" is a folder by its last slash,
// and "//b.txt" lies in the root despite the doubled slash.
const char k_index[] =
    "12 1680000000000 /docs/notes.txt\n"
    "- - /docs/deep/x.bin\n"
    "3 5000 /caf\xe9.txt\n"
    "4 - /a%41\n"
    "- - /empty/\n"
    "1 1 //b.txt\n";

// The registry and the backend's state are process-wide, so every test starts and ends with a
// reset. A failed assertion in SetUp keeps the test body from running.
class IndexBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    tarnu_reset();
    ASSERT_EQ(tarnu_register(tarnu_backend_index()), 0) << tarnu_last_error();
    file = tmp.file("index.txt", k_index);
    config = "{\"index\":" + bk_testing::json_quote(file) + "}";
  }
  void TearDown() override { tarnu_reset(); }

  bk_testing::temp_dir tmp;
  std::string file, config;
};

TEST_F(IndexBackend, ConformanceHoldsAndListingsEqualTheModel) {
  EXPECT_EQ(bk_testing::conformance_failures("index", config.c_str()), "");
  // Names are in shown form: raw "a%41" looks escaped, so its "%" becomes "%25", giving "a%2541".
  // A size of -1 stands for folders and for "-" in the index.
  const std::vector<bk_testing::model_folder> model = {
      {"/", {{"a%2541", false, 4}, {"b.txt", false, 1}, {"caf%E9.txt", false, 3}, {"docs", true, -1}, {"empty", true, -1}}},
      {"/docs", {{"deep", true, -1}, {"notes.txt", false, 12}}},
      {"/docs/deep", {{"x.bin", false, -1}}},
      {"/empty", {}},
  };
  ASSERT_EQ(tarnu_open("index", config.c_str()), 0) << tarnu_last_error();
  // With five root entries, size 1 ends a page after each entry, 3 splits them into 3 and 2, and
  // 256 holds each folder whole.
  for (int page : {1, 3, 256}) EXPECT_EQ(bk_testing::compare_with_model(model, page), "") << page;

  // No index line names "/docs" itself, so there is no time to report.
  ASSERT_EQ(tarnu_get("/docs", nullptr), 0) << tarnu_last_error();
  EXPECT_EQ(tarnu_item_mtime_ms(tarnu_got()), -1) << "an implied folder has no time";
  ASSERT_EQ(tarnu_get("/docs/notes.txt", nullptr), 0);
  EXPECT_EQ(tarnu_item_size(tarnu_got()), 12);
  EXPECT_EQ(tarnu_item_mtime_ms(tarnu_got()), 1680000000000);
  const char *loc = tarnu_locator("/caf%E9.txt");
  ASSERT_NE(loc, nullptr) << tarnu_last_error();
  // Only the part from "#" on is compared; it keeps the shown form "%E9", not the raw byte.
  EXPECT_EQ(std::string(loc).substr(std::string(loc).find('#')), "#/caf%E9.txt");
}

TEST_F(IndexBackend, LookupRulesAndTheirMessages) {
  ASSERT_EQ(tarnu_open("index", config.c_str()), 0) << tarnu_last_error();
  // The leading slash counts: 1 + 4095 is exactly the 4096 bytes allowed, 1 + 4096 is one too
  // many.
  const std::string at_limit = "/" + std::string(4095, 'p'), over = "/" + std::string(4096, 'p');
  enum op { STAT, LOCATOR, LIST };
  struct {
    op what;
    std::string path;
    int code;
    const char *message; // a part of it
  } const cases[] = {
      {STAT, "/docs/notes.txt/", TARNU_NOT_FOUND, "index: stat '/docs/notes.txt/': not a folder"},
      {LOCATOR, "/docs/notes.txt/", TARNU_NOT_FOUND, "index: locator '/docs/notes.txt/': not a folder"},
      {LOCATOR, "/docs", TARNU_INVALID_ARG, "index: locator '/docs': a folder has no locator"},
      {LOCATOR, "/", TARNU_INVALID_ARG, "index: locator '/': a folder has no locator"},
      {STAT, "/nope", TARNU_NOT_FOUND, "index: stat '/nope': no such entry"},
      {LIST, "/docs/notes.txt", TARNU_INVALID_ARG, "index: list '/docs/notes.txt': not a folder"},
      {STAT, "/docs/../x", TARNU_INVALID_ARG, "'.' and '..' are not allowed"},
      {STAT, "docs", TARNU_INVALID_ARG, "a path must start with '/'"},
      {STAT, at_limit, TARNU_NOT_FOUND, "index: stat '/pppp"},  // the message is cut, not the path
      {STAT, over, TARNU_INVALID_ARG, "at most 4096 bytes"},
      {LOCATOR, over, TARNU_INVALID_ARG, "at most 4096 bytes"},
      {LIST, over, TARNU_INVALID_ARG, "too long"},
  };
  for (const auto &c : cases) {
    const std::string name = c.path.substr(0, 40);
    int rc;
    if (c.what == STAT) {
      rc = tarnu_get(c.path.c_str(), nullptr);
    } else if (c.what == LOCATOR) {
      // A locator comes back as a pointer, so the code of a failure has to be fetched separately.
      rc = tarnu_locator(c.path.c_str()) ? 0 : tarnu_last_code();
    } else {
      rc = tarnu_list(c.path.c_str());
    }
    EXPECT_EQ(rc, c.code) << name;
    // The error text belongs to the latest call, so it is read before another operation can
    // replace it.
    EXPECT_NE(std::string(tarnu_last_error()).find(c.message), std::string::npos) << name << ": " << tarnu_last_error();
  }
}

TEST_F(IndexBackend, OpenRefusesWhatItCannotRead) {
  struct {
    std::string config;
    int code;
    const char *message;
  } const cases[] = {
      {"{}", TARNU_BAD_CONFIG, "index"},
      {"{\"index\":\"x\",\"depth\":1}", TARNU_BAD_CONFIG, "depth"},
      {"{\"index\":" + bk_testing::json_quote(tmp.path() + "/none") + "}", TARNU_NOT_FOUND, "none"},
      {"{\"index\":" + bk_testing::json_quote(tmp.file("bad1", "12 /a\n")) + "}", TARNU_TRANSPORT, "line 1"},
      {"{\"index\":" + bk_testing::json_quote(tmp.file("bad2", "1 1 /a\n1 1 /b/../c\n")) + "}", TARNU_TRANSPORT,
       "line 2"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(tarnu_open("index", c.config.c_str()), c.code) << c.config;
    EXPECT_NE(std::string(tarnu_last_error()).find(c.message), std::string::npos) << tarnu_last_error();
  }
}

TEST_F(IndexBackend, ThePluginServesTheCommand) {
  const std::string cfg = tmp.file("cfg.json", config);
  // Starts at -1 so that a run that sets no status cannot pass for success.
  int status = -1;
  std::string out = bk_testing::run_capture(
      {TARNU_EXE, "--backend", std::string("plugin:") + INDEX_PLUGIN, "--config-file", cfg, "ls", "/docs"}, &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("notes.txt"), std::string::npos) << out;
  out = bk_testing::run_capture(
      {TARNU_EXE, "--backend", std::string("plugin:") + INDEX_PLUGIN, "--config-file", cfg, "conform"}, &status);
  EXPECT_EQ(status, 0) << out;
}

} // namespace
