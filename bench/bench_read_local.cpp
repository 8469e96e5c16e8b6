// SPDX-License-Identifier: MIT
// Reading local files: a 256 MiB file read through tarnu_read in calls of
// 1 MiB, by the dir backend against a pread loop over the same file, and
// by the archive backend out of a stored zip member, a deflated zip member
// and a tar.gz member against the archive library's own data loop over the
// same archive (64 KiB blocks, 1 MiB reads, as the backend asks); and
// random 4 KiB reads inside the stored member against pread of the same
// bytes. The files are written once per run (the archives with the archive
// library's writer, compression level 1) and removed at exit.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "common.h"
#include "tarnu_backend_archive.h"
#include "tarnu_backend_dir.h"

namespace {

constexpr uint64_t k_size = 256u << 20;
constexpr size_t k_call = 1u << 20;
constexpr int k_random_reads = 10000;
constexpr size_t k_small = 4096;

std::string s_dir;

void remove_files() {
  for (const char *name : {"data.bin", "stored.zip", "deflated.zip", "data.tar.gz"})
    unlink((s_dir + "/" + name).c_str());
  rmdir(s_dir.c_str());
}

// Text-like bytes (16 letters and newlines): the deflated members shrink
// to about 60% and their decoding costs what real text costs.
void fill(std::vector<char> *data) {
  data->resize(k_size);
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i < k_size; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    (*data)[i] = (i % 64 == 63) ? '\n' : static_cast<char>('a' + (x & 15));
  }
}

bool write_archive(const std::string &path, const std::vector<char> &data, bool zip, const char *options) {
  struct archive *a = archive_write_new();
  bool ok = (zip ? archive_write_set_format_zip(a) : archive_write_set_format_pax_restricted(a)) == ARCHIVE_OK;
  if (ok && !zip) ok = archive_write_add_filter_gzip(a) == ARCHIVE_OK;
  if (ok && options) ok = archive_write_set_options(a, options) == ARCHIVE_OK;
  if (ok) ok = archive_write_open_filename(a, path.c_str()) == ARCHIVE_OK;
  struct archive_entry *e = archive_entry_new();
  archive_entry_set_pathname(e, "data.bin");
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_perm(e, 0644);
  archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
  if (ok) ok = archive_write_header(a, e) == ARCHIVE_OK;
  for (size_t at = 0; ok && at < data.size(); at += k_call)
    ok = archive_write_data(a, data.data() + at, k_call) == static_cast<la_ssize_t>(k_call);
  archive_entry_free(e);
  if (archive_write_close(a) != ARCHIVE_OK) ok = false;
  archive_write_free(a);
  return ok;
}

// The run's folder with its four files, or "" when they could not be made.
const std::string &files() {
  static bool tried = false;
  if (tried) return s_dir;
  tried = true;
  const char *base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tarnu-bench-read-XXXXXX";
  if (!mkdtemp(&tmpl[0])) return s_dir;
  s_dir = tmpl;
  atexit(remove_files);
  std::vector<char> data;
  fill(&data);
  FILE *f = fopen((s_dir + "/data.bin").c_str(), "wb");
  const bool ok = f && fwrite(data.data(), 1, data.size(), f) == data.size() && fclose(f) == 0 &&
                  write_archive(s_dir + "/stored.zip", data, true, "zip:compression=store") &&
                  write_archive(s_dir + "/deflated.zip", data, true, "zip:compression=deflate,zip:compression-level=1") &&
                  write_archive(s_dir + "/data.tar.gz", data, false, "gzip:compression-level=1");
  if (!ok) s_dir.clear();
  return s_dir;
}

bool registered(const char *id, const tarnu_backend *b) {
  for (int i = 0; i < tarnu_backend_count(); ++i)
    if (strcmp(tarnu_backend_id(i), id) == 0) return true;
  return tarnu_register(b) == 0;
}

// The backend open over name (the folder for dir, a file for archive).
bool open_backend(benchmark::State &state, const char *id, const char *name) {
  const bool dir = strcmp(id, "dir") == 0;
  if (files().empty() || !registered(id, dir ? tarnu_backend_dir() : tarnu_backend_archive())) {
    state.SkipWithError("the files to read could not be written");
    return false;
  }
  const std::string config =
      dir ? "{\"root\":\"" + s_dir + "\"}" : "{\"file\":\"" + s_dir + "/" + name + "\"}";
  if (tarnu_open(id, config.c_str()) != 0) {
    state.SkipWithError(tarnu_last_error());
    return false;
  }
  return true;
}

// The whole file through tarnu_read in 1 MiB calls.
__attribute__((noinline)) bool library_pass(const char *path) {
  static std::vector<char> buf(k_call);
  for (uint64_t at = 0; at < k_size; at += k_call) {
    uint64_t got = 0;
    if (tarnu_read(path, at, buf.data(), k_call, &got) != 0 || got != k_call) return false;
  }
  return true;
}

void library_read(benchmark::State &state, const char *id, const char *name) {
  if (!open_backend(state, id, name)) return;
  const char *path = "/data.bin";
  if (!library_pass(path)) { // untimed first pass, the table read too
    state.SkipWithError(tarnu_last_error());
    return;
  }
  for (auto _ : state)
    if (!library_pass(path)) {
      state.SkipWithError(tarnu_last_error());
      return;
    }
  tarnu_close();
  state.counters[k_entries] = static_cast<double>(k_size >> 20);
}

__attribute__((noinline)) bool pread_pass(int fd) {
  static std::vector<char> buf(k_call);
  for (uint64_t at = 0; at < k_size; at += k_call)
    if (pread(fd, buf.data(), k_call, static_cast<off_t>(at)) != static_cast<ssize_t>(k_call)) return false;
  return true;
}

void floor_pread(benchmark::State &state) {
  const int fd = files().empty() ? -1 : open((s_dir + "/data.bin").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || !pread_pass(fd)) {
    state.SkipWithError("the file could not be read");
    if (fd >= 0) close(fd);
    return;
  }
  for (auto _ : state)
    if (!pread_pass(fd)) {
      state.SkipWithError("the file could not be read");
      break;
    }
  close(fd);
  state.counters[k_entries] = static_cast<double>(k_size >> 20);
}

// The archive library's data loop: open, the member's header, its data in
// 1 MiB reads.
__attribute__((noinline)) bool libarchive_pass(const std::string &file) {
  static std::vector<char> buf(k_call);
  struct archive *a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_zip_seekable(a);
  archive_read_support_format_tar(a);
  struct archive_entry *e;
  uint64_t total = 0;
  if (archive_read_open_filename(a, file.c_str(), 64 * 1024) == ARCHIVE_OK &&
      archive_read_next_header(a, &e) == ARCHIVE_OK) {
    for (la_ssize_t n; (n = archive_read_data(a, buf.data(), k_call)) > 0;) total += static_cast<uint64_t>(n);
  }
  archive_read_free(a);
  return total == k_size;
}

void floor_libarchive(benchmark::State &state, const char *name) {
  const std::string file = files().empty() ? "" : s_dir + "/" + name;
  if (file.empty() || !libarchive_pass(file)) {
    state.SkipWithError("the archive could not be read");
    return;
  }
  for (auto _ : state)
    if (!libarchive_pass(file)) {
      state.SkipWithError("the archive could not be read");
      return;
    }
  state.counters[k_entries] = static_cast<double>(k_size >> 20);
}

// The same random offsets for both sides.
const std::vector<uint64_t> &offsets() {
  static std::vector<uint64_t> v;
  if (v.empty()) {
    std::mt19937_64 gen(42);
    for (int i = 0; i < k_random_reads; ++i) v.push_back(gen() % (k_size - k_small));
  }
  return v;
}

__attribute__((noinline)) bool library_random_pass() {
  static char buf[k_small];
  for (uint64_t at : offsets()) {
    uint64_t got = 0;
    if (tarnu_read("/data.bin", at, buf, k_small, &got) != 0 || got != k_small) return false;
  }
  return true;
}

void library_random(benchmark::State &state) {
  if (!open_backend(state, "archive", "stored.zip")) return;
  if (!library_random_pass()) {
    state.SkipWithError(tarnu_last_error());
    return;
  }
  for (auto _ : state)
    if (!library_random_pass()) {
      state.SkipWithError(tarnu_last_error());
      return;
    }
  tarnu_close();
  state.counters[k_entries] = k_random_reads;
}

__attribute__((noinline)) bool pread_random_pass(int fd) {
  static char buf[k_small];
  for (uint64_t at : offsets())
    if (pread(fd, buf, k_small, static_cast<off_t>(at)) != static_cast<ssize_t>(k_small)) return false;
  return true;
}

void floor_pread_random(benchmark::State &state) {
  const int fd = files().empty() ? -1 : open((s_dir + "/data.bin").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || !pread_random_pass(fd)) {
    state.SkipWithError("the file could not be read");
    if (fd >= 0) close(fd);
    return;
  }
  for (auto _ : state)
    if (!pread_random_pass(fd)) {
      state.SkipWithError("the file could not be read");
      break;
    }
  close(fd);
  state.counters[k_entries] = k_random_reads;
}

} // namespace

void register_read_local() {
  register_figure(fig::dir_read_256m, [](benchmark::State &s) { library_read(s, "dir", nullptr); });
  register_figure(fig::pread_256m, floor_pread);
  register_figure(fig::stored_read_256m, [](benchmark::State &s) { library_read(s, "archive", "stored.zip"); });
  register_figure(fig::stored_floor_256m, [](benchmark::State &s) { floor_libarchive(s, "stored.zip"); });
  register_figure(fig::deflated_read_256m, [](benchmark::State &s) { library_read(s, "archive", "deflated.zip"); });
  register_figure(fig::deflated_floor_256m, [](benchmark::State &s) { floor_libarchive(s, "deflated.zip"); });
  register_figure(fig::tgz_read_256m, [](benchmark::State &s) { library_read(s, "archive", "data.tar.gz"); });
  register_figure(fig::tgz_floor_256m, [](benchmark::State &s) { floor_libarchive(s, "data.tar.gz"); });
  register_figure(fig::random_read_4k, library_random);
  register_figure(fig::random_floor_4k, floor_pread_random);
}
