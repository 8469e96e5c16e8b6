// SPDX-License-Identifier: MIT
// A scriptable backend for tests. Every operation answers from what the test
// put into the object beforehand, records what the library handed it and
// counts its calls; hooks reach the library from inside an operation.
//
//   ScriptBackend b("script");
//   b.folder("/f", {b.entry("/f", "a"), b.entry("/f", "b", 1)});
//   ASSERT_EQ(b.install(), 0);          // register and open
//   b.page().result = 42;               // the next list call answers 42
//
// List calls take the scripted pages in order; once none is left they serve
// the folder table, cap entries at a time, with the decimal offset of the
// next entry as cursor. Stat and locator answer from their tables by path.
//
// Texts in records the backend hands out must outlive the call: use string
// literals or keep(). The object must outlive its registration; its
// destructor removes the registry entry (closing the backend if it is open).
#pragma once

#include <stdint.h>

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tarnu.h"

enum ScriptOp { SCRIPT_OPEN, SCRIPT_LIST, SCRIPT_STAT, SCRIPT_LOCATOR, SCRIPT_CLOSE, SCRIPT_OPS };

// One answer of the list operation. By default the backend writes items from
// the first record on, at most cap of them, and reports how many it wrote.
struct ScriptPage {
  std::vector<tarnu_item> items;
  int result = 0;
  int more = 0;
  const char *next_cursor = nullptr;  // "" and NULL are both sent as given
  bool from_folder = false;           // items, more and cursor come from the folder table
  bool past_cap = false;              // write every item, also beyond cap into the guard
  int clobber_guard = -1;             // 0..15: point that guard's name at a copy of its text
  bool count_over_cap = false;        // report count = cap + 1
  int cancel_after = -1;              // raise the cancel flag after this many records
  std::function<void(tarnu_list_request *)> after;  // runs last, before returning
};

// One answer of the stat operation: item is copied into the library's record.
struct ScriptStat {
  int result = 0;
  tarnu_item item{};
  std::function<int(const char *path, tarnu_item *out)> hook;  // replaces the above
};

// One answer of the locator operation: text is written with its NUL when it
// fits, else cut at out_len - 1 and terminated.
struct ScriptLocator {
  int result = 0;
  std::string text;
  bool fill_no_nul = false;  // write out_len bytes of 'x' and no NUL
  std::function<int(const char *path, char *out, uint64_t out_len)> hook;  // replaces the above
};

// What one list call was given.
struct ScriptListCall {
  std::string path;
  const char *path_ptr = nullptr;
  bool has_cursor = false;
  std::string cursor;
  uint64_t cap = 0;
  bool request_preset = false;  // struct_size 64, count 0, more 0, next NULL, cancel set
  bool records_preset = false;  // every one of the cap records preset as the contract says
  const char *guard = nullptr;  // name of the first guard record (with check_guard)
  bool guards_same = false;     // all 16 guard names equal guard (with check_guard)
};

class ScriptBackend {
 public:
  explicit ScriptBackend(const char *id = "script", uint32_t caps = CAP_STAT);
  ~ScriptBackend();
  ScriptBackend(const ScriptBackend &) = delete;
  ScriptBackend &operator=(const ScriptBackend &) = delete;

  // The descriptor that register_backend() hands to tarnu_register; tests may
  // change it first.
  tarnu_backend desc{};

  int register_backend();
  int open(const char *config = nullptr);
  // register_backend, then open; the first failing code.
  int install(const char *config = nullptr);

  // A text that lives as long as the backend.
  const char *keep(std::string text);
  // A preset record for name under folder: path is folder + "/" + name (no
  // doubled slash after a folder ending in one).
  tarnu_item entry(const char *folder, const char *name, int is_folder = 0);

  void folder(const std::string &path, std::vector<tarnu_item> entries);
  // Appends a scripted list answer and returns it for further filling in.
  ScriptPage &page(std::vector<tarnu_item> items = {}, int more = 0,
                   const char *next_cursor = nullptr);
  size_t pages_left() const { return pages_.size(); }

  // Open: the result, and a hook run first that may replace it.
  int open_result = 0;
  std::function<int(const char *config)> on_open;
  // Close: runs inside the close operation (e.g. to call back into the library).
  std::function<void()> on_close;
  // Runs first in every operation (open, list, stat, locator, close), before
  // the operation's own answer is worked out.
  std::function<void(ScriptOp op)> on_call;

  // Stat answers by path; an unknown path gets stat_missing.
  std::map<std::string, ScriptStat> stats;
  int stat_missing = TARNU_NOT_FOUND;
  // Locator answers by path; an unknown path gets "script://" + path.
  std::map<std::string, ScriptLocator> locators;

  // Past this many list calls every call answers TARNU_TRANSPORT, so that a
  // library that keeps asking for pages fails its test instead of hanging it.
  int list_call_limit = 100000;

  // Read past cap into the guard records of each list request (only for
  // requests made by the library's paging engine, which has them).
  bool check_guard = false;

  // What the operations were given.
  std::vector<ScriptListCall> list_calls;
  std::vector<std::string> stat_paths;
  std::vector<tarnu_item> stat_records;  // each out record as it arrived
  std::vector<std::string> locator_paths;
  std::vector<uint64_t> locator_lens;
  std::vector<bool> locator_preset_nul;  // first byte of the buffer was NUL
  std::string last_config;
  int calls(ScriptOp op) const { return calls_[op]; }
  void reset_calls();

 private:
  static int op_open(void *ctx, const char *config);
  static int op_list(void *ctx, const char *path, tarnu_list_request *req);
  static int op_stat(void *ctx, const char *path, tarnu_item *out);
  static int op_locator(void *ctx, const char *path, char *out, uint64_t out_len);
  static void op_close(void *ctx);

  int list(const char *path, tarnu_list_request *req);
  void record_list(const char *path, const tarnu_list_request *req);
  void serve_folder(const char *path, const tarnu_list_request *req, ScriptPage *out);
  void write_page(const ScriptPage &p, tarnu_list_request *req);

  std::string id_;
  std::deque<std::string> kept_;
  std::map<std::string, std::vector<tarnu_item>> folders_;
  std::deque<ScriptPage> pages_;
  std::string cursor_;  // the folder table's cursor: valid until the next call
  std::string other_guard_;
  int calls_[SCRIPT_OPS] = {};
};
