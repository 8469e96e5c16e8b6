// SPDX-License-Identifier: MIT
// What the benchmark files share: the generated trees, the library set up for
// one figure, the names under which figures and floors are registered, and
// the floor's own small pieces (UTF-8 check, text copy, record array).
#pragma once

#include <benchmark/benchmark.h>

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "tarnu.h"

// Figure and floor names, shared by the registrations and the ratio table.
namespace fig {
constexpr const char list_1m[] = "list_all/1M/page256";
constexpr const char direct_1m[] = "floor_direct/1M";
constexpr const char raw_1m[] = "floor_raw_slot/1M/page256";
constexpr const char list_100k_p1[] = "list_all/100k/page1";
constexpr const char list_100k[] = "list_all/100k/page256";
constexpr const char list_10k[] = "list_all/10k/page256";
constexpr const char direct_10k[] = "floor_direct/10k";
constexpr const char array_1m[] = "floor_array_only/1M";
constexpr const char array_10k[] = "floor_array_only/10k";
constexpr const char json_1m[] = "result_json/1M";
constexpr const char json_floor_1m[] = "floor_yyjson_write/1M";
constexpr const char decode_1m[] = "decode/1M";
constexpr const char decode_floor_1m[] = "floor_yyjson_read/1M";
constexpr const char load_1m[] = "fake_load_tree/1M";
constexpr const char load_rss_1m[] = "fake_load_tree_rss/1M";
constexpr const char conform_10k[] = "conformance/10k";
constexpr const char sftp_10k[] = "sftp_list_all_json/10k";
constexpr const char sftp_floor_10k[] = "floor_sftp_readdir/10k";
constexpr const char sftp_read_256m[] = "sftp_read/256MiB/1MiB";
constexpr const char sftp_read_floor_256m[] = "floor_libssh_sftp_read/256MiB/1MiB";
constexpr const char smb_ls_10k[] = "smb_ls_json/10k";
constexpr const char smb_raw_10k[] = "floor_smbc_readdir/10k";
constexpr const char smb_read_256m[] = "smb_read/256MiB/1MiB";
constexpr const char smb_read_floor_256m[] = "floor_smbc_read/256MiB/1MiB";
constexpr const char archive_1m[] = "archive_list_all_folders/1M";
constexpr const char bsdtar_1m[] = "floor_bsdtar_tf/1M";
constexpr const char archive_headers_1m[] = "floor_libarchive_headers/1M";
constexpr const char archive_bytes_1m[] = "archive_tree_bytes/1M";
constexpr const char archive_zip_500k[] = "archive_zip_list_all_folders/500k";
constexpr const char unzip_500k[] = "floor_unzip_l/500k";
constexpr const char dir_read_256m[] = "dir_read/256MiB/1MiB";
constexpr const char pread_256m[] = "floor_pread/256MiB/1MiB";
constexpr const char stored_read_256m[] = "archive_read_stored_zip/256MiB/1MiB";
constexpr const char stored_floor_256m[] = "floor_libarchive_data_stored_zip/256MiB/1MiB";
constexpr const char deflated_read_256m[] = "archive_read_deflated_zip/256MiB/1MiB";
constexpr const char deflated_floor_256m[] = "floor_libarchive_data_deflated_zip/256MiB/1MiB";
constexpr const char tgz_read_256m[] = "archive_read_tar_gz/256MiB/1MiB";
constexpr const char tgz_floor_256m[] = "floor_libarchive_data_tar_gz/256MiB/1MiB";
constexpr const char random_read_4k[] = "archive_read_random_4KiB/stored_zip_256MiB";
constexpr const char random_floor_4k[] = "floor_pread_random_4KiB/256MiB";
constexpr const char webdav_10k[] = "webdav_ls_json/10k";
constexpr const char webdav_floor_10k[] = "floor_propfind_expat_count/10k";
constexpr const char webdav_read_256m[] = "webdav_read/256MiB/1MiB";
constexpr const char webdav_read_floor_256m[] = "floor_curl_range_gets/256MiB/1MiB";
constexpr const char ftp_10k[] = "ftp_ls_json/10k";
constexpr const char ftp_floor_10k[] = "floor_curl_mlsd_lines/10k";
constexpr const char upnp_10k[] = "upnp_list_all/10k/page10000";
constexpr const char upnp_floor_10k[] = "floor_browse_expat_count/10k";
}  // namespace fig

constexpr unsigned k_10k = 10000;
constexpr unsigned k_100k = 100000;
constexpr unsigned k_1m = 1000000;

// Counter that every benchmark sets: the entries (or nodes) one iteration
// handles; the table divides the time per iteration by it.
constexpr const char k_entries[] = "entries";
// Counter of the memory probe: peak resident growth per node, in bytes.
constexpr const char k_bytes_per_node[] = "bytes_per_node";
// Counter of the listing benchmarks: fresh pages per entry (fault_meter).
constexpr const char k_faults_per_entry[] = "faults_per_entry";
constexpr const char k_kernel_ns_per_entry[] = "kernel_ns_per_entry";
// Counter of a figure whose work runs in a child process: the child's CPU
// time per iteration, in ns, which the table takes instead of this thread's.
constexpr const char k_child_cpu_ns[] = "child_cpu_ns";

// A root folder holding `files` generated files f000000.bin, ... of 4096
// bytes each (one running number; paths "/f000000.bin", ...).
std::string generated_tree(unsigned files);

// The shared library with the fake open over the generated tree of `files`
// files and the page size set: false (and the benchmark skipped with the
// library's message) when any step fails. The tree is loaded only when
// another one is loaded now.
bool lib_prepare(benchmark::State &state, unsigned files, int page_size);
// The private copy's fake over the same tree: its descriptor, or NULL.
const tarnu_backend *raw_prepare(benchmark::State &state, unsigned files);

// Minor page faults (pages the kernel hands out fresh) and kernel CPU time
// per entry over the timed loop, set as k_faults_per_entry and
// k_kernel_ns_per_entry when the loop has run.
class fault_meter {
 public:
  fault_meter();
  void report(benchmark::State &state, double entries) const;

 private:
  long faults_;
  double kernel_ns_;
};

// The run's repetitions, time unit and minimum time per repetition.
benchmark::internal::Benchmark *with_defaults(benchmark::internal::Benchmark *b);
template <class Fn>
void register_figure(const char *name, Fn fn) {
  with_defaults(benchmark::RegisterBenchmark(name, fn));
}
// Runs once untimed (see set_heap_note), then once per iteration of the
// timed loop. The first pass that fails (once returns false) skips the
// benchmark with why, or with the library's message when why is NULL, and
// the result is false.
template <class Once>
bool timed_loop(benchmark::State &state, Once once, const char *why = nullptr) {
  if (!once()) {
    state.SkipWithError(why ? why : tarnu_last_error());
    return false;
  }
  for (auto _ : state) {
    if (!once()) {
      state.SkipWithError(why ? why : tarnu_last_error());
      return false;
    }
  }
  return true;
}
// The file at path (size bytes) read whole through tarnu_read in calls of
// call bytes into buf, as a timed_loop; a short read fails it too.
bool whole_read_loop(benchmark::State &state, const char *path, uint64_t size, uint64_t call, char *buf);
// Forgets which tree the shared library's fake holds, after a benchmark that
// loaded one of its own.
void lib_tree_unknown();
int repetitions();
// Every benchmark makes one untimed pass of its work before the
// timed loop, so that the heap already holds the memory the loop reuses and
// the loop measures the work rather than the first touch of fresh pages.
void set_heap_note(const char *note);
const char *heap_note();
void set_repetitions(int n);

// Floor pieces: the least work to keep a validated copy of a record.
// Length of s when it is well-formed UTF-8 (the same rule the library
// applies), else -1.
ptrdiff_t utf8_len(const char *s);
// One allocation and copy of len bytes plus the NUL.
char *copy_text(const char *s, size_t len);

// A record array grown by doubling from 64, owning name and path of each.
struct record_array {
  tarnu_item *items = nullptr;
  size_t count = 0;
  size_t cap = 0;
  tarnu_item *append();  // NULL when out of memory
  void clear();          // frees the texts and the array
  ~record_array() { clear(); }
};
