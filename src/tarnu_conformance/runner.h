// SPDX-License-Identifier: MIT
// The conformance run: recording assertions into the report, and listing
// snapshots that the assertions compare.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <yyjson.h>

// The report under construction; one per run.
struct run_report {
  yyjson_mut_doc *doc;     // owned by the run; NULL records counts only
  yyjson_mut_val *checks;  // array of check objects; NULL when not allocated
  int32_t assertions;      // assertions recorded so far
  int32_t failed;          // recorded assertions that did not hold
};

// A folder listed to the end, one comparable text per entry: name, path,
// "is_folder|size|mtime_ms|year|fields", title and id joined by 0x1F.
struct snapshot {
  size_t n;          // entry texts held
  char **entries;    // owned texts in listing order; NULL when none
  int32_t rejected;  // tarnu_rejected() right after the listing
  int32_t rc;        // 0, the listing's status, or TARNU_OOM
};

// Records one assertion: counts it (whatever the JSON work does) and appends
// {"check":name,"ok":...,"detail":...} to the report. The detail is formatted
// into 511 bytes at most, cut at a character boundary; an empty detail, or a
// NULL fmt, leaves "detail" out.
void check(run_report *r, int ok, const char *name, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Lists path to the end at page_size into s. The listing state holds that
// listing afterwards. The outcome is s->rc.
void take_snapshot(const char *path, int page_size, snapshot *s);
// Frees the texts, then the array, and empties s.
void snapshot_free(snapshot *s);
// 1 when a and b hold the same texts in the same order, else 0. *first_diff
// receives the first index that differs, or the shorter length.
int snap_eq(const snapshot *a, const snapshot *b, size_t *first_diff);
