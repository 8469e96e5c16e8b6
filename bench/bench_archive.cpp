// SPDX-License-Identifier: MIT
// The archive backend over a 1,000,000-member tar (1000 folders of 1000
// empty files, implied folders only): open and list every folder through
// the library, against `bsdtar -tf` of the same file (its CPU time, user
// and system, from the child's resource usage) and against the archive
// library's bare header loop; and the bytes the backend's tree holds per
// member, less its name bytes, against a budget of 114 B.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common.h"
#include "tarnu_backend_archive.h"
#include "ustar.h"

extern char **environ;

namespace {

constexpr int k_folders = 1000;
constexpr int k_per_folder = 1000;
constexpr unsigned k_members = k_folders * k_per_folder;

std::string s_dir;

void remove_file() {
  if (s_dir.empty()) return;
  unlink((s_dir + "/members.tar").c_str());
  unlink((s_dir + "/members.zip").c_str());
  rmdir(s_dir.c_str());
}

// The run's folder for the archives (removed at exit), or "".
const std::string &bench_dir() {
  if (!s_dir.empty()) return s_dir;
  const char *base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tarnu-bench-XXXXXX";
  if (!mkdtemp(&tmpl[0])) return s_dir;
  s_dir = tmpl;
  atexit(remove_file);
  return s_dir;
}

// The tar file (written once per run): ustar headers of empty files
// "dNNNN/fNNNNNNN".
const std::string &tar_file() {
  static std::string path;
  if (!path.empty() || bench_dir().empty()) return path;
  const std::string file = s_dir + "/members.tar";
  FILE *f = fopen(file.c_str(), "wb");
  if (!f) return path;
  std::vector<char> block(512 * 2048);
  size_t used = 0;
  for (unsigned i = 0; i < k_members; ++i) {
    ustar_header(block.data() + used, i, k_per_folder);
    used += 512;
    if (used == block.size()) {
      fwrite(block.data(), 1, used, f);
      used = 0;
    }
  }
  memset(block.data() + used, 0, 1024);
  fwrite(block.data(), 1, used + 1024, f);
  if (fclose(f) == 0) path = file;
  return path;
}

constexpr int k_zip_folders = 500;
constexpr unsigned k_zip_members = k_zip_folders * k_per_folder;

void put16(std::string *s, unsigned v) {
  s->push_back(static_cast<char>(v & 0xff));
  s->push_back(static_cast<char>(v >> 8 & 0xff));
}
void put32(std::string *s, uint32_t v) {
  put16(s, v & 0xffff);
  put16(s, v >> 16);
}
void put64(std::string *s, uint64_t v) {
  put32(s, static_cast<uint32_t>(v));
  put32(s, static_cast<uint32_t>(v >> 32));
}

// A zip of 500,000 empty stored files "dNNNN/fNNNNNNN" (folders implied),
// with its zip64 end records (the count does not fit 16 bits).
const std::string &zip_file() {
  static std::string path;
  if (!path.empty() || bench_dir().empty()) return path;
  const std::string file = s_dir + "/members.zip";
  std::string local, central;
  local.reserve(k_zip_members * 44u);
  central.reserve(k_zip_members * 60u);
  char name[32];
  for (unsigned i = 0; i < k_zip_members; ++i) {
    const int n = snprintf(name, sizeof name, "d%04u/f%07u", i / k_per_folder, i);
    const uint32_t offset = static_cast<uint32_t>(local.size());
    put32(&local, 0x04034b50);
    put16(&local, 20);
    put16(&local, 0);
    put16(&local, 0);
    put16(&local, 0);      // time
    put16(&local, 0x5821); // 2024-01-01
    put32(&local, 0);
    put32(&local, 0);
    put32(&local, 0);
    put16(&local, static_cast<unsigned>(n));
    put16(&local, 0);
    local.append(name, static_cast<size_t>(n));
    put32(&central, 0x02014b50);
    put16(&central, 3 << 8 | 20);
    put16(&central, 20);
    put16(&central, 0);
    put16(&central, 0);
    put16(&central, 0);
    put16(&central, 0x5821);
    put32(&central, 0);
    put32(&central, 0);
    put32(&central, 0);
    put16(&central, static_cast<unsigned>(n));
    put16(&central, 0);
    put16(&central, 0);
    put16(&central, 0);
    put16(&central, 0);
    put32(&central, 0100644u << 16);
    put32(&central, offset);
    central.append(name, static_cast<size_t>(n));
  }
  std::string end;
  const uint64_t end64 = local.size() + central.size();
  put32(&end, 0x06064b50);
  put64(&end, 44);
  put16(&end, 45);
  put16(&end, 45);
  put32(&end, 0);
  put32(&end, 0);
  put64(&end, k_zip_members);
  put64(&end, k_zip_members);
  put64(&end, central.size());
  put64(&end, local.size());
  put32(&end, 0x07064b50);
  put32(&end, 0);
  put64(&end, end64);
  put32(&end, 1);
  put32(&end, 0x06054b50);
  put16(&end, 0);
  put16(&end, 0);
  put16(&end, 0xffff);
  put16(&end, 0xffff);
  put32(&end, static_cast<uint32_t>(central.size()));
  put32(&end, static_cast<uint32_t>(local.size()));
  put16(&end, 0);
  FILE *f = fopen(file.c_str(), "wb");
  if (!f) return path;
  const bool ok = fwrite(local.data(), 1, local.size(), f) == local.size() &&
                  fwrite(central.data(), 1, central.size(), f) == central.size() &&
                  fwrite(end.data(), 1, end.size(), f) == end.size();
  if (fclose(f) == 0 && ok) path = file;
  return path;
}

bool registered() {
  for (int i = 0; i < tarnu_backend_count(); ++i)
    if (strcmp(tarnu_backend_id(i), "archive") == 0) return true;
  return tarnu_register(tarnu_backend_archive()) == 0;
}

std::string config(const std::string &file) { return "{\"file\":\"" + file + "\"}"; }
std::string config() { return config(tar_file()); }

// Open, the root listed, then every folder of it: every member once.
bool list_everything(benchmark::State &state, const std::string &file = tar_file()) {
  if (tarnu_open("archive", config(file).c_str()) != 0 || tarnu_list_all("/") != 0) {
    state.SkipWithError(tarnu_last_error());
    return false;
  }
  std::vector<std::string> folders;
  for (int i = 0; i < tarnu_count(); ++i) folders.push_back(tarnu_item_path(tarnu_item_at(i)));
  for (const std::string &f : folders) {
    if (tarnu_list_all(f.c_str()) != 0 || tarnu_count() != k_per_folder) {
      state.SkipWithError(tarnu_last_error());
      return false;
    }
  }
  tarnu_close();
  return true;
}

void archive_list(benchmark::State &state) {
  if (tar_file().empty() || !registered()) {
    state.SkipWithError("no archive to read");
    return;
  }
  tarnu_set_page_size(256);
  if (!list_everything(state)) return; // untimed first pass
  for (auto _ : state)
    if (!list_everything(state)) return;
  state.counters[k_entries] = k_members;
}

// The same over the 500,000-member zip.
void archive_zip_list(benchmark::State &state) {
  if (zip_file().empty() || !registered()) {
    state.SkipWithError("no archive to read");
    return;
  }
  tarnu_set_page_size(256);
  if (!list_everything(state, zip_file())) return; // untimed first pass
  for (auto _ : state)
    if (!list_everything(state, zip_file())) return;
  state.counters[k_entries] = k_zip_members;
}

// Runs TOOL FLAG FILE > /dev/null; false when it fails, else its CPU
// time (user and system) in *ns.
bool run_bsdtar(const char *bsdtar, const std::string &file, double *ns, const char *flag = "-tf") {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  char *argv[] = {const_cast<char *>(bsdtar), const_cast<char *>(flag), const_cast<char *>(file.c_str()), nullptr};
  pid_t pid;
  const int rc = posix_spawn(&pid, bsdtar, &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  struct rusage ru = {};
  if (rc != 0 || wait4(pid, &status, 0, &ru) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
  *ns = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e9 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e3;
  return true;
}

// bsdtar -tf of the file: the child's CPU time per run is the figure (the
// table reads it from the counter, this thread only waits).
void bsdtar_list(benchmark::State &state) {
  const std::string &file = tar_file();
  const char *const bsdtar = "/usr/bin/bsdtar";
  double ns = 0, total = 0;
  long runs = 0;
  if (file.empty() || access(bsdtar, X_OK) != 0 || !run_bsdtar(bsdtar, file, &ns)) { // untimed first pass
    state.SkipWithError("no bsdtar (Debian libarchive-tools), or it failed");
    return;
  }
  for (auto _ : state) {
    if (!run_bsdtar(bsdtar, file, &ns)) {
      state.SkipWithError("bsdtar failed");
      return;
    }
    total += ns;
    ++runs;
  }
  state.counters[k_child_cpu_ns] = runs ? total / static_cast<double>(runs) : 0;
  state.counters[k_entries] = k_members;
}

// unzip -l of the zip, its CPU time as bsdtar's above.
void unzip_list(benchmark::State &state) {
  const std::string &file = zip_file();
  const char *const unzip = "/usr/bin/unzip";
  double ns = 0, total = 0;
  long runs = 0;
  if (file.empty() || access(unzip, X_OK) != 0 || !run_bsdtar(unzip, file, &ns, "-l")) { // untimed first pass
    state.SkipWithError("no unzip (Debian unzip), or it failed");
    return;
  }
  for (auto _ : state) {
    if (!run_bsdtar(unzip, file, &ns, "-l")) {
      state.SkipWithError("unzip failed");
      return;
    }
    total += ns;
    ++runs;
  }
  state.counters[k_child_cpu_ns] = runs ? total / static_cast<double>(runs) : 0;
  state.counters[k_entries] = k_zip_members;
}

// The archive library's header loop alone, data skipped.
void header_loop(benchmark::State &state) {
  const std::string &file = tar_file();
  auto pass = [&]() -> bool {
    struct archive *a = archive_read_new();
    archive_read_support_filter_all(a);
    archive_read_support_format_all(a);
    if (archive_read_open_filename(a, file.c_str(), 64 * 1024) != ARCHIVE_OK) {
      archive_read_free(a);
      return false;
    }
    struct archive_entry *e;
    unsigned n = 0;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
      benchmark::DoNotOptimize(archive_entry_pathname(e));
      archive_read_data_skip(a);
      ++n;
    }
    archive_read_free(a);
    return n == k_members;
  };
  if (file.empty() || !pass()) {
    state.SkipWithError("the header loop failed");
    return;
  }
  for (auto _ : state)
    if (!pass()) {
      state.SkipWithError("the header loop failed");
      return;
    }
  state.counters[k_entries] = k_members;
}

size_t heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

// The tree's bytes: the heap in use after the table is read (a stat does
// it) less before, per member, less the name bytes (each folder's and
// file's shown name and its NUL).
void tree_bytes(benchmark::State &state) {
  if (tar_file().empty() || !registered()) {
    state.SkipWithError("no archive to read");
    return;
  }
  double per_member = 0;
  const double name_bytes = (k_folders * (5 + 1.0) + k_members * (8 + 1.0)) / k_members;
  for (auto _ : state) {
    tarnu_close();
    const size_t before = heap_in_use();
    if (tarnu_open("archive", config().c_str()) != 0 || tarnu_get("/d0000/f0000000", nullptr) != 0) {
      state.SkipWithError(tarnu_last_error());
      return;
    }
    const size_t after = heap_in_use();
    tarnu_close();
    per_member = (static_cast<double>(after) - static_cast<double>(before)) / k_members;
  }
  state.counters[k_entries] = k_members;
  state.counters[k_bytes_per_node] = per_member - name_bytes;
  state.counters["name_bytes_per_member"] = name_bytes;
}

} // namespace

void register_archive() {
  register_figure(fig::archive_1m, archive_list);
  register_figure(fig::bsdtar_1m, bsdtar_list);
  register_figure(fig::archive_headers_1m, header_loop);
  register_figure(fig::archive_zip_500k, archive_zip_list);
  register_figure(fig::unzip_500k, unzip_list);
  benchmark::RegisterBenchmark(fig::archive_bytes_1m, tree_bytes)->Iterations(1)->Unit(benchmark::kMillisecond);
}
