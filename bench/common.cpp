// SPDX-License-Identifier: MIT
#include "common.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include <algorithm>
#include <vector>

#include "raw_backend.h"

namespace {

// Sets up what a figure or its floor needs before its timed loop and measures around that loop.
// lib_prepare drives the shared library and raw_prepare the private copy; each remembers the size
// of its last tree in file-level state, so consecutive benchmarks of one size share a load. A
// fault_meter built before a loop holds the starting counts that report subtracts afterwards. The
// other pieces are small floor work and whole_read_loop, which times repeated passes over a file.
rusage usage() {
  rusage u;
  if (getrusage(RUSAGE_SELF, &u) != 0) memset(&u, 0, sizeof u);
  return u;
}

double kernel_ns(const rusage &u) { return u.ru_stime.tv_sec * 1e9 + u.ru_stime.tv_usec * 1e3; }

int s_repetitions = 5;
const char *s_heap_note = "";
unsigned s_lib_files = ~0u;  // the tree the shared library's fake holds now
unsigned s_raw_files = ~0u;
const tarnu_backend *s_raw;

bool lib_step(benchmark::State &state, int rc, const char *what) {
  if (rc == TARNU_OK) return true;
  std::string msg = std::string(what) + ": " + tarnu_last_error();
  state.SkipWithError(msg.c_str());
  return false;
}

}  // namespace

std::string generated_tree(unsigned files) {
  char text[160];
  snprintf(text, sizeof text,
           "{\"name\":\"\",\"children\":[],\"generate\":[{\"path\":\"/\",\"count\":%u,\"size\":4096}]}",
           files);
  return text;
}

bool lib_prepare(benchmark::State &state, unsigned files, int page_size) {
  tarnu_reset();
  if (files != s_lib_files) {
    // Marked unknown before the load, so that after a failed load the next call tries again
    // instead of taking the fake to hold this tree.
    s_lib_files = ~0u;
    if (!lib_step(state, tarnu_fake_load_tree(generated_tree(files).c_str()), "load tree")) return false;
    s_lib_files = files;
  }
  return lib_step(state, tarnu_fake_register(), "register") &&
         lib_step(state, tarnu_open("fake", "{}"), "open") &&
         lib_step(state, tarnu_set_page_size(page_size), "page size");
}

const tarnu_backend *raw_prepare(benchmark::State &state, unsigned files) {
  if (files != s_raw_files) {
    s_raw_files = ~0u;
    s_raw = bench_raw_fake_open(generated_tree(files).c_str());
    if (!s_raw) {
      state.SkipWithError("the private copy's fake did not open");
      return nullptr;
    }
    s_raw_files = files;
  }
  return s_raw;
}

fault_meter::fault_meter() {
  const rusage u = usage();
  faults_ = u.ru_minflt;
  kernel_ns_ = kernel_ns(u);
}

void fault_meter::report(benchmark::State &state, double entries) const {
  // Either being zero would make the divisor below zero.
  if (state.iterations() == 0 || entries <= 0) return;
  const rusage u = usage();
  const double n = static_cast<double>(state.iterations()) * entries;
  state.counters[k_faults_per_entry] = static_cast<double>(u.ru_minflt - faults_) / n;
  state.counters[k_kernel_ns_per_entry] = (kernel_ns(u) - kernel_ns_) / n;
}

void set_heap_note(const char *note) { s_heap_note = note; }
const char *heap_note() { return s_heap_note; }

int repetitions() { return s_repetitions; }
void set_repetitions(int n) { s_repetitions = n; }

benchmark::internal::Benchmark *with_defaults(benchmark::internal::Benchmark *b) {
  return b->Repetitions(s_repetitions)
      ->Unit(benchmark::kMillisecond)
      ->MinTime(0.2)
      ->ComputeStatistics("min", [](const std::vector<double> &v) {
        return *std::min_element(v.begin(), v.end());
      });
}

void lib_tree_unknown() { s_lib_files = ~0u; }

ptrdiff_t utf8_len(const char *s) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
  for (;;) {
    unsigned b = *p;
    if (b < 0x80) {
      if (!b) return reinterpret_cast<const char *>(p) - s;
      ++p;
      continue;
    }
    // lo and hi bound the second byte alone. After E0 it starts at A0 and after F0 at 90, which
    // keeps out overlong forms; after ED it ends at 9F, which keeps out surrogates; after F4 it
    // ends at 8F, so nothing above U+10FFFF passes.
    unsigned lo = 0x80, hi = 0xBF, more;
    if (b >= 0xC2 && b <= 0xDF) {
      more = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      more = 2;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      more = 3;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return -1;
    }
    // A NUL inside a sequence fails these range checks, so the scan stops before reading past the
    // terminator.
    if (p[1] < lo || p[1] > hi) return -1;
    for (unsigned i = 2; i <= more; ++i)
      if (p[i] < 0x80 || p[i] > 0xBF) return -1;
    p += 1 + more;
  }
}

char *copy_text(const char *s, size_t len) {
  char *d = static_cast<char *>(malloc(len + 1));
  // The terminator is copied along with the text, so s[len] must be the NUL.
  if (d) memcpy(d, s, len + 1);
  return d;
}

// The slot returned is uninitialised but already counted: set its name and path, to malloc'd text
// or NULL, before clear runs. A later append may move the array, which leaves the earlier pointer
// dangling.
tarnu_item *record_array::append() {
  if (count == cap) {
    size_t grown = cap ? cap * 2 : 64;
    void *p = realloc(items, grown * sizeof(tarnu_item));
    if (!p) return nullptr;
    items = static_cast<tarnu_item *>(p);
    cap = grown;
  }
  return &items[count++];
}

void record_array::clear() {
  for (size_t i = 0; i < count; ++i) {
    free(const_cast<char *>(items[i].name));
    free(const_cast<char *>(items[i].path));
  }
  free(items);
  items = nullptr;
  count = 0;
  cap = 0;
}

bool whole_read_loop(benchmark::State &state, const char *path, uint64_t size, uint64_t call, char *buf) {
  auto once = [&]() -> bool {
    uint64_t at = 0, got = 0;
    // A call that yields less than asked ends the pass, so a size that divides evenly costs one
    // call more: 256 MiB in full 1 MiB calls takes 257, the last one getting 0 bytes. call must be
    // above 0, or the loop would not end.
    do {
      if (tarnu_read(path, at, buf, call, &got) != 0) {
        state.SkipWithError(tarnu_last_error());
        return false;
      }
      at += got;
    } while (got == call);
    if (at != size) state.SkipWithError("the read is short");
    return at == size;
  };
  if (!once()) return false;  // untimed first pass
  for (auto _ : state)
    if (!once()) return false;
  return true;
}
