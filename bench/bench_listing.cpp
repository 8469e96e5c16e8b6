// SPDX-License-Identifier: MIT
// Listing a generated root to the end: the library against the direct least
// work (validated copies in a record array) and against the backend's own
// share (its list slot called page after page, nothing checked or copied).
#include <string.h>

#include <vector>

#include "common.h"

namespace {

constexpr int k_page_default = 256;
constexpr uint64_t k_guards = 16;

void list_all(benchmark::State &state, unsigned files, int page_size) {
  if (!lib_prepare(state, files, page_size)) return;
  tarnu_list_all("/");  // untimed first pass (common.h)
  const fault_meter faults;
  for (auto _ : state) {
    if (tarnu_list_all("/") != TARNU_OK) {
      state.SkipWithError(tarnu_last_error());
      return;
    }
  }
  if (tarnu_count() != static_cast<int>(files) || tarnu_rejected() != 0)
    state.SkipWithError("the listing is not the whole tree");
  state.counters[k_entries] = files;
  faults.report(state, files);
}

// Calls the list slot for the whole root at page_size into page; appends the
// filled records to keep when given. The number of entries, or -1 when a
// call failed.
__attribute__((noinline)) int64_t raw_pass(const tarnu_backend *fake, uint64_t page_size, tarnu_item *page,
                 std::vector<tarnu_item> *keep) {
  int cancel = 0;
  const char *cursor = nullptr;
  int64_t total = 0;
  for (;;) {
    tarnu_list_request req;
    memset(&req, 0, sizeof req);
    req.struct_size = sizeof req;
    req.cursor = cursor;
    req.items = page;
    req.cap = page_size;
    req.cancel = &cancel;
    if (fake->list(fake->ctx, "/", &req) != TARNU_OK) return -1;
    total += static_cast<int64_t>(req.count);
    if (keep) keep->insert(keep->end(), page, page + req.count);
    if (!req.more) return total;
    cursor = req.next_cursor;
  }
}

std::vector<tarnu_item> preset_page(uint64_t page_size) {
  tarnu_item blank;
  memset(&blank, 0, sizeof blank);
  blank.struct_size = sizeof blank;
  blank.size = -1;
  blank.mtime_ms = -1;
  return std::vector<tarnu_item>(page_size + k_guards, blank);
}

void floor_raw_slot(benchmark::State &state, unsigned files) {
  const tarnu_backend *fake = raw_prepare(state, files);
  if (!fake) return;
  std::vector<tarnu_item> page = preset_page(k_page_default);
  int64_t n = 0;
  for (auto _ : state) {
    n = raw_pass(fake, k_page_default, page.data(), nullptr);
    benchmark::DoNotOptimize(page.data());
  }
  if (n != files) state.SkipWithError("the list slot did not bring the whole tree");
  state.counters[k_entries] = files;
}

// The least work to keep what the library keeps of each record: name and
// path checked for UTF-8, both copied, the record appended. Out of line, so
// that a profile can count its instructions alone.
__attribute__((noinline)) bool direct_pass(const std::vector<tarnu_item> &src, record_array &out) {
  out.clear();
  for (const tarnu_item &r : src) {
    ptrdiff_t name_len = utf8_len(r.name), path_len = utf8_len(r.path);
    if (name_len < 0 || path_len < 0) continue;
    tarnu_item *rec = out.append();
    if (!rec) return false;
    memset(rec, 0, sizeof *rec);
    rec->struct_size = sizeof *rec;
    rec->fields = r.fields;
    rec->is_folder = r.is_folder;
    rec->size = r.size;
    rec->mtime_ms = r.mtime_ms;
    rec->name = copy_text(r.name, static_cast<size_t>(name_len));
    rec->path = copy_text(r.path, static_cast<size_t>(path_len));
  }
  return true;
}

// The same texts as the library takes: the private copy's fake holds the
// same tree, and its list slot hands out pointers into its store.
void floor_direct(benchmark::State &state, unsigned files) {
  const tarnu_backend *fake = raw_prepare(state, files);
  if (!fake) return;
  std::vector<tarnu_item> page = preset_page(k_page_default);
  std::vector<tarnu_item> src;
  src.reserve(files);
  if (raw_pass(fake, k_page_default, page.data(), &src) != files) {
    state.SkipWithError("the list slot did not bring the whole tree");
    return;
  }
  record_array out;
  direct_pass(src, out);  // untimed first pass (common.h)
  const fault_meter faults;
  for (auto _ : state) {
    if (!direct_pass(src, out)) {
      state.SkipWithError("out of memory");
      return;
    }
    benchmark::DoNotOptimize(out.items);
  }
  if (out.count != files) state.SkipWithError("the floor did not keep the whole tree");
  state.counters[k_entries] = files;
  faults.report(state, files);
}

// The entry array alone: records appended to an array grown by doubling,
// no texts. At 1,000,000 entries the array is larger than any block the heap
// hands out again, so every pass gets it as fresh pages from the kernel.
void floor_array_only(benchmark::State &state, unsigned files) {
  tarnu_item blank;
  memset(&blank, 0, sizeof blank);
  blank.struct_size = sizeof blank;
  record_array out;
  auto pass = [&] {
    out.clear();
    for (unsigned i = 0; i < files; ++i) {
      tarnu_item *rec = out.append();
      if (!rec) return false;
      *rec = blank;
      rec->size = i;
    }
    return true;
  };
  pass();  // untimed first pass (common.h)
  const fault_meter faults;
  for (auto _ : state) {
    if (!pass()) {
      state.SkipWithError("out of memory");
      return;
    }
    benchmark::DoNotOptimize(out.items);
  }
  state.counters[k_entries] = files;
  faults.report(state, files);
}

}  // namespace

// Registered in this order so that each figure runs next to its floor and
// every tree is loaded once.
void register_listing() {
  register_figure(fig::list_1m, [](benchmark::State &s) { list_all(s, k_1m, k_page_default); });
  register_figure(fig::direct_1m, [](benchmark::State &s) { floor_direct(s, k_1m); });
  register_figure(fig::raw_1m, [](benchmark::State &s) { floor_raw_slot(s, k_1m); });
  register_figure(fig::array_1m, [](benchmark::State &s) { floor_array_only(s, k_1m); });
  register_figure(fig::list_100k_p1, [](benchmark::State &s) { list_all(s, k_100k, 1); });
  register_figure(fig::list_100k, [](benchmark::State &s) { list_all(s, k_100k, k_page_default); });
  register_figure(fig::list_10k, [](benchmark::State &s) { list_all(s, k_10k, k_page_default); });
  register_figure(fig::direct_10k, [](benchmark::State &s) { floor_direct(s, k_10k); });
  register_figure(fig::array_10k, [](benchmark::State &s) { floor_array_only(s, k_10k); });
}
