// SPDX-License-Identifier: MIT
// A small backend over a fixed tree that keeps the backend contract unless
// one of its faults is switched on. Each fault breaks one promise that the
// conformance catalogue checks, the way a real backend gets it wrong.
//
// The tree:  /d (folder: /d/x)   /e (empty folder)   /f1 .. /f8 (files;
// f1 has a title, f2 a year, f3 a title and an id). "" and trailing slashes
// name the same folder as without them.
//
//   BrokenBackend b(BROKEN_NO_MORE);
//   ASSERT_EQ(b.install(), 0);              // registers "broken"
//   tarnu_conformance("broken", nullptr, nullptr);
#pragma once

#include <stdint.h>

#include <string>

#include "tarnu.h"

enum BrokenFault : unsigned {
  BROKEN_WRITES_RECORD_2 = 1u << 0,       // at cap 2: also fills record 2, reports 2
  BROKEN_COUNT_3_FOR_CAP_2 = 1u << 1,     // at cap 2: fills 2, reports 3
  BROKEN_EMPTY_CURSOR = 1u << 2,          // more comes with next_cursor ""
  BROKEN_NO_MORE = 1u << 3,               // more stays 0 when entries remain
  BROKEN_REVERSES_LATER_PAGES = 1u << 4,  // pages after the first come reversed
  BROKEN_ROTATES = 1u << 5,               // each root listing starts one entry further on
  BROKEN_CHILD_SELF_LOOP = 1u << 6,       // /d lists an entry for /d itself first
  BROKEN_META_BITS = 1u << 7,             // title/year/id bits kept whatever the caps
  BROKEN_STAT_SIZE = 1u << 8,             // stat reports every file one byte larger
  BROKEN_MISSING_ANSWERS = 1u << 9,       // unknown paths: stat access, list an empty folder
  BROKEN_IGNORES_CANCEL = 1u << 10,       // list never looks at the cancel flag
  BROKEN_GUARD_NAME_WILD = 1u << 11,      // at cap 2: points guard record 2's name nowhere
  BROKEN_GUARD_NAME_COPY = 1u << 12,      // at cap 2: guard record 2's name at a copy of its text
  BROKEN_NULL_CURSOR = 1u << 13,          // more comes with next_cursor NULL
  BROKEN_FAILS_CAP_2 = 1u << 14,          // list at cap 2 answers transport
  BROKEN_STAT_NAME = 1u << 15,            // stat names every file "other"
  BROKEN_STAT_KIND = 1u << 16,            // stat calls every file a folder
  BROKEN_EMPTY_WHEN_CANCELLED = 1u << 17, // under a raised flag: 0 entries and ok
  BROKEN_CHILD_FAILS = 1u << 18,          // /d (a folder of the root) answers transport
};

// How the locator slot treats a buffer too small for the locator.
enum BrokenLocator {
  LOCATOR_CORRECT,      // TARNU_INVALID_ARG, nothing written
  LOCATOR_OVERRUN,      // writes the whole locator whatever the length
  LOCATOR_SHORT,        // always answers "abc" with its NUL and 0
  LOCATOR_FILL_NO_NUL,  // fills the given length with 'x', no NUL, answers 0
  LOCATOR_SILENT_OK,    // writes nothing and answers 0
  LOCATOR_NUL_ONE_PAST, // cuts the text to the length and puts its NUL one byte past it, answers 0
};

constexpr uint32_t k_broken_caps = CAP_STAT | CAP_KNOWN_META | CAP_STABLE_ID;

class BrokenBackend {
 public:
  explicit BrokenBackend(unsigned faults = 0, uint32_t caps = k_broken_caps,
                         BrokenLocator locator = LOCATOR_CORRECT);
  ~BrokenBackend();  // removes its registry entry (closing it if open)
  BrokenBackend(const BrokenBackend &) = delete;
  BrokenBackend &operator=(const BrokenBackend &) = delete;

  // Registers the backend under id; the status of tarnu_register.
  int install(const char *id = "broken");

  unsigned faults;
  uint32_t caps;
  BrokenLocator locator_mode;

 private:
  static int op_open(void *ctx, const char *config);
  static int op_list(void *ctx, const char *path, tarnu_list_request *req);
  static int op_stat(void *ctx, const char *path, tarnu_item *out);
  static int op_locator(void *ctx, const char *path, char *out, uint64_t out_len);
  static void op_close(void *ctx);

  int list(const char *path, tarnu_list_request *req);
  int stat(const char *path, tarnu_item *out) const;
  int locator(const char *path, char *out, uint64_t out_len) const;

  std::string id_;
  std::string cursor_;      // next_cursor text, valid until the next call
  int root_listings_ = 0;   // first pages of the root served so far
  int rotation_ = 0;        // start offset of the listing under way
};
