// SPDX-License-Identifier: MIT
#include "summary.h"

#include <stdio.h>
#include <stdlib.h>

#include <map>
#include <set>
#include <string>

#include "common.h"

namespace {

// Collects the benchmark results as they are reported and turns them into a table of figure
// against floor. ReportRuns folds the repetitions of a benchmark into one record in s_figures and
// notes its name in s_ran; print_summary then walks k_rows, has values() look up and scale the two
// sides of each row, and judges the ratio against the row's target. The two share file-level
// state, so the summary has to come after the benchmarks have run. Fields that start at -1 mean
// "not measured yet".
struct figure {
  double ns_per_iter = -1;  // lowest CPU time of the repetitions
  double real_ns_per_iter = -1;  // lowest wall-clock time of the repetitions
  double entries = 0;
  double bytes_per_node = -1;
  double faults_per_entry = -1;
  double kernel_ns_per_entry = -1;
};

// Keyed by the registered name without the repetition suffixes, which is what lets the repetitions
// of a benchmark meet in one record and lets k_rows find it by its fig:: constant.
std::map<std::string, figure> s_figures;

// How a row reads its two figures.
enum row_kind {
  PER_ENTRY,  // time per entry of each, divided
  LESS_ARRAY,  // as PER_ENTRY, each less the entry array alone at its size
  PER_RUN,    // time per iteration of each, divided
  BYTES,      // bytes per node against a fixed budget
  TIME_ONLY,  // a figure without a floor
  REAL_PER_ENTRY,  // wall-clock time per entry of each, divided (a server does most of the work)
};

struct row {
  const char *item;
  const char *what;
  row_kind kind;
  const char *fig;
  const char *floor;  // the budget's text for BYTES
  double target;      // 0: reported, no target
};

// Table order is the order here, and an item number may cover several rows. fig and floor have to
// be the very names used at registration: a fig that no benchmark carries does not fail, its row
// is just counted among those left out. A floor may itself be a figure, as in the scaling rows,
// where the 1M listing is divided by the 10k one.
constexpr row k_rows[] = {
    {"1", "list_all \"/\" 1M files, page 256 / direct work (a)", PER_ENTRY, fig::list_1m, fig::direct_1m, 1.25},
    {"1", "list_all \"/\" 1M files, page 256 / raw list slot (b)", PER_ENTRY, fig::list_1m, fig::raw_1m, 0},
    {"2", "list_all 100k, page 1 / page 256", PER_ENTRY, fig::list_100k_p1, fig::list_100k, 2.5},
    {"3", "result_json 1M / yyjson mutable build + write", PER_ENTRY, fig::json_1m, fig::json_floor_1m, 1.1},
    {"4", "decode 1M / yyjson_read + 9 keys + copies", PER_ENTRY, fig::decode_1m, fig::decode_floor_1m, 1.3},
    {"5", "fake_load_tree 1M files: time per node", TIME_ONLY, fig::load_1m, nullptr, 0},
    {"5", "fake_load_tree 1M files: peak RSS growth per node", BYTES, fig::load_rss_1m, "150 B budget",
     1.0},
    {"6", "list_all per entry, 1M / 10k", PER_ENTRY, fig::list_1m, fig::list_10k, 1.2},
    {"6", "list_all per entry, 100k / 10k", PER_ENTRY, fig::list_100k, fig::list_10k, 0},
    {"6", "direct work (a) per entry, 1M / 10k", PER_ENTRY, fig::direct_1m, fig::direct_10k, 0},
    {"6", "entry array alone per entry, 1M / 10k", PER_ENTRY, fig::array_1m, fig::array_10k, 0},
    {"6", "list_all less the entry array alone, 1M / 10k", LESS_ARRAY, fig::list_1m, fig::list_10k, 0},
    {"7", "conformance \"fake\" 10k / one list_all 10k", PER_RUN, fig::conform_10k, fig::list_10k, 0},
    {"8", "sftp 10k list_all+json / raw readdir loop, wall clock", REAL_PER_ENTRY, fig::sftp_10k,
     fig::sftp_floor_10k, 1.3},
    {"8", "sftp 10k list_all+json / raw readdir loop, CPU", PER_ENTRY, fig::sftp_10k, fig::sftp_floor_10k, 0},
    // Time per MiB: at most 1/0.9 of the floor's is at least 0.9 times its throughput.
    {"15", "sftp read 256 MiB in 1 MiB calls / raw libssh async read loop, wall clock", REAL_PER_ENTRY,
     fig::sftp_read_256m, fig::sftp_read_floor_256m, 1.11},
    {"15", "sftp read 256 MiB in 1 MiB calls / raw libssh async read loop, CPU", PER_ENTRY, fig::sftp_read_256m,
     fig::sftp_read_floor_256m, 0},
    {"9", "smb 10k ls --json / raw smbc_opendir+readdir loop, wall clock", REAL_PER_ENTRY, fig::smb_ls_10k,
     fig::smb_raw_10k, 1.3},
    {"9", "smb 10k ls --json / raw smbc_opendir+readdir loop, CPU", PER_ENTRY, fig::smb_ls_10k, fig::smb_raw_10k, 0},
    // Time per MiB: at most 1/0.9 of the floor's is at least 0.9 times its throughput.
    {"12", "smb read 256 MiB in 1 MiB calls / raw smbc_read loop, wall clock", REAL_PER_ENTRY, fig::smb_read_256m,
     fig::smb_read_floor_256m, 1.11},
    {"12", "smb read 256 MiB in 1 MiB calls / raw smbc_read loop, CPU", PER_ENTRY, fig::smb_read_256m,
     fig::smb_read_floor_256m, 0},
    {"10", "archive 1M-member tar: open, every folder listed / bsdtar -tf", PER_RUN, fig::archive_1m, fig::bsdtar_1m,
     3.0},
    {"10", "the same / the archive library's bare header loop", PER_RUN, fig::archive_1m, fig::archive_headers_1m, 0},
    {"10", "archive tree, bytes per member less name bytes", BYTES, fig::archive_bytes_1m, "114 B budget", 1.0},
    {"10", "archive 500k-member zip: open, every folder listed / unzip -l", PER_RUN, fig::archive_zip_500k,
     fig::unzip_500k, 1.5},
    {"14", "dir read 256 MiB by 1 MiB / pread loop", PER_ENTRY, fig::dir_read_256m, fig::pread_256m, 1.11},
    {"14", "archive read stored zip member 256 MiB by 1 MiB / libarchive data loop", PER_ENTRY,
     fig::stored_read_256m, fig::stored_floor_256m, 1.11},
    {"14", "archive read deflated zip member 256 MiB by 1 MiB / libarchive data loop", PER_ENTRY,
     fig::deflated_read_256m, fig::deflated_floor_256m, 1.11},
    {"14", "archive read tar.gz member 256 MiB by 1 MiB / libarchive data loop", PER_ENTRY, fig::tgz_read_256m,
     fig::tgz_floor_256m, 1.11},
    {"14", "archive random 4 KiB read in a 256 MiB stored zip member / pread", PER_ENTRY, fig::random_read_4k,
     fig::random_floor_4k, 2.0},
    {"11", "webdav ls --json 10k / raw PROPFIND + expat count, CPU", PER_ENTRY, fig::webdav_10k,
     fig::webdav_floor_10k, 1.3},
    {"11", "webdav ls --json 10k / raw PROPFIND + expat count, wall clock", REAL_PER_ENTRY, fig::webdav_10k,
     fig::webdav_floor_10k, 0},
    // An entry is a MiB; a ratio of at most 1.11 is at least 0.9 times the floor's throughput.
    {"13", "webdav read 256 MiB by 1 MiB / curl range GETs, wall", REAL_PER_ENTRY, fig::webdav_read_256m,
     fig::webdav_read_floor_256m, 1.11},
    {"13", "webdav read 256 MiB by 1 MiB / curl range GETs, CPU", PER_ENTRY, fig::webdav_read_256m,
     fig::webdav_read_floor_256m, 0},
    {"16", "ftp ls --json 10k / one MLSD through curl, lines counted, CPU", PER_ENTRY, fig::ftp_10k,
     fig::ftp_floor_10k, 1.3},
    {"16", "ftp ls --json 10k / one MLSD through curl, lines counted, wall clock", REAL_PER_ENTRY, fig::ftp_10k,
     fig::ftp_floor_10k, 0},
    {"17", "upnp list_all 10k in one Browse / raw Browse + two expat passes, CPU", PER_ENTRY, fig::upnp_10k,
     fig::upnp_floor_10k, 1.3},
    {"17", "upnp list_all 10k in one Browse / raw Browse + two expat passes, wall clock", REAL_PER_ENTRY,
     fig::upnp_10k, fig::upnp_floor_10k, 0},
};

// A record without a positive entries counter counts as missing, which also keeps the per-entry
// divisions from dividing by zero. This holds for BYTES and PER_RUN rows too, although they do not
// divide by entries.
const figure *find(const char *name) {
  auto it = s_figures.find(name);
  return it == s_figures.end() || it->second.entries <= 0 ? nullptr : &it->second;
}

// Benchmarks that ran, also those that failed or skipped with an error.
std::set<std::string> s_ran;

// Whether the row's figure ran: a row whose figure was filtered out
// (--benchmark_filter) is left out of the table rather than shown as
// missing and missed; one whose figure ran and failed stays, as missing.
bool row_ran(const row &r) { return s_ran.count(r.fig) != 0; }

// The row's two values and their units; false when a figure is missing.
bool values(const row &r, double *a, double *b, const char **unit) {
  const figure *f = find(r.fig);
  if (!f) return false;
  if (r.kind == BYTES) {
    *a = f->bytes_per_node;
    *b = atof(r.floor); // "<N> B budget"
    *unit = "B/node";
    // Still -1 when the benchmark ran without setting the bytes counter; the row is then shown as
    // missing.
    return *a >= 0;
  }
  // Whole runs are given in milliseconds, the rest in nanoseconds per entry. A pass of 50,000,000
  // ns over 10,000 entries reads as 50 ms/run in a PER_RUN row and as 5,000 ns/entry in a
  // PER_ENTRY row.
  const bool per_entry = r.kind != PER_RUN;
  auto per = [&](const figure *x) {
    if (r.kind == REAL_PER_ENTRY) return x->real_ns_per_iter / x->entries;
    return per_entry ? x->ns_per_iter / x->entries : x->ns_per_iter / 1e6;
  };
  *unit = !per_entry ? "ms/run" : r.kind == TIME_ONLY ? "ns/node" : "ns/entry";
  *a = per(f);
  // These rows have a null floor, so the return must come before the lookup below, which would
  // build a string from it.
  if (r.kind == TIME_ONLY) return true;
  const figure *g = find(r.floor);
  if (!g) return false;
  *b = per(g);
  // The subtraction below takes the 1M array from the figure and the 10k array from the floor,
  // whatever the row names, so this kind fits only a 1M / 10k row. With 50 and 40 ns/entry for the
  // listings and 20 and 15 for the arrays, the row compares 30 with 25, a ratio of 1.20.
  if (r.kind != LESS_ARRAY) return true;
  const figure *fa = find(fig::array_1m), *ga = find(fig::array_10k);
  if (!fa || !ga) return false;
  *a -= per(fa);
  *b -= per(ga);
  return true;
}

// Three forms by size: 1234567 gives "1.23e+06", 150 gives "150" and 12.34 gives "12.3".
std::string fmt(double v) {
  char buf[32];
  if (v >= 1e6)
    snprintf(buf, sizeof buf, "%.3g", v);
  else
    snprintf(buf, sizeof buf, v >= 100 ? "%.0f" : "%.1f", v);
  return buf;
}

}  // namespace

void figure_reporter::ReportRuns(const std::vector<Run> &runs) {
  std::vector<Run> shown;
  for (const Run &r : runs) {
    s_ran.insert(r.run_name.function_name);
    // Only single repetitions feed the records. Aggregates such as the mean or "min" are skipped
    // here, since the lowest value is worked out below from the repetitions themselves.
    if (r.run_type == Run::RT_Iteration && !r.error_occurred && r.iterations > 0) {
      figure &f = s_figures[r.run_name.function_name];
      // Accumulated times are in seconds over all iterations: 0.2 s of CPU in 4 iterations is
      // 50,000,000 ns each.
      double ns = r.cpu_accumulated_time / static_cast<double>(r.iterations) * 1e9;
      auto child = r.counters.find(k_child_cpu_ns);
      // Replaces the CPU time before the comparison below, so the lowest value is picked among the
      // child's times. The wall-clock time is left as measured.
      if (child != r.counters.end()) ns = child->second.value;
      // Kernel time is taken only from the repetition that set a new lowest CPU time, so the two
      // belong together. The wall-clock minimum is kept separately and may come from another
      // repetition, while entries, bytes and faults keep the value of the last good repetition
      // that reported them.
      const bool best = f.ns_per_iter < 0 || ns < f.ns_per_iter;
      if (best) f.ns_per_iter = ns;
      const double real = r.real_accumulated_time / static_cast<double>(r.iterations) * 1e9;
      if (f.real_ns_per_iter < 0 || real < f.real_ns_per_iter) f.real_ns_per_iter = real;
      auto kn = r.counters.find(k_kernel_ns_per_entry);
      if (best && kn != r.counters.end()) f.kernel_ns_per_entry = kn->second.value;
      auto e = r.counters.find(k_entries);
      if (e != r.counters.end()) f.entries = e->second.value;
      auto b = r.counters.find(k_bytes_per_node);
      if (b != r.counters.end()) f.bytes_per_node = b->second.value;
      auto pf = r.counters.find(k_faults_per_entry);
      if (pf != r.counters.end()) f.faults_per_entry = pf->second.value;
    }
    // With several repetitions the console shows only the aggregates and the errors. A benchmark
    // run once has no aggregates to stand for it, so its single line is let through.
    if (r.run_type == Run::RT_Aggregate || r.repetitions <= 1 || r.error_occurred) shown.push_back(r);
  }
  if (!shown.empty()) ConsoleReporter::ReportRuns(shown);
}

int print_summary(bool markdown) {
  int missed = 0;
  printf("\nRatios: lowest CPU time (wall clock where a row says so) of %d repetitions, figure and floor from this run; %s\n", repetitions(),
         heap_note());
  if (markdown)
    printf("\n| # | figure / floor | figure | floor | ratio | target |\n|---|---|---|---|---|---|\n");
  else
    printf("\n%-2s %-55s %16s %16s %8s %9s\n", "#", "figure / floor", "figure", "floor", "ratio", "target");
  int left_out = 0;
  for (const row &r : k_rows) {
    if (!row_ran(r)) {
      ++left_out;
      continue;
    }
    double a = 0, b = 0;
    const char *unit = "";
    // The budget text stands in the floor column from the start, so a BYTES row shows it even when
    // its figure is missing.
    std::string fa = "-", fb = r.kind == BYTES ? r.floor : "-", ratio = "-", target = "-";
    if (values(r, &a, &b, &unit)) {
      fa = fmt(a) + " " + unit;
      if (r.kind != TIME_ONLY) {
        if (r.kind != BYTES) fb = fmt(b) + " " + unit;
        char buf[32];
        // The printed ratio is rounded but the check against the target is not: 1.114 shows as
        // 1.11 and still misses a target of 1.11.
        snprintf(buf, sizeof buf, "%.2f", a / b);
        ratio = buf;
      }
    } else if (r.kind != BYTES && r.kind != TIME_ONLY && !s_ran.count(r.floor) && find(r.fig)) {
      // The figure ran and its floor was filtered out: no ratio, nothing missed.
      fa = fmt(r.kind == REAL_PER_ENTRY ? find(r.fig)->real_ns_per_iter / find(r.fig)->entries
                                        : find(r.fig)->ns_per_iter / find(r.fig)->entries) + " " + unit;
      fb = "(not run)";
      if (markdown)
        printf("| %s | %s | %s | %s | - | - |\n", r.item, r.what, fa.c_str(), fb.c_str());
      else
        printf("%-2s %-55s %16s %16s %8s %9s\n", r.item, r.what, fa.c_str(), fb.c_str(), "-", "-");
      // Skips the target check, so a floor that was filtered out does not add to the missed count.
      continue;
    } else {
      // Reached when the figure, or a floor that did run, left no usable record. A side that was
      // not found stays 0, so a row with a target is then counted as missed.
      fa = "(missing)";
    }
    if (r.target > 0) {
      // Both sides must be positive: this guards the division and turns missing values into a
      // miss. For a BYTES row b is the budget, so 120 B/node against 150 gives 0.80 and meets a
      // target of 1.0.
      const bool met = a > 0 && b > 0 && a / b <= r.target;
      char buf[40];
      snprintf(buf, sizeof buf, "<= %.2f %s", r.target, met ? "met" : "MISSED");
      target = buf;
      missed += !met;
    }
    if (markdown)
      printf("| %s | %s | %s | %s | %s | %s |\n", r.item, r.what, fa.c_str(), fb.c_str(), ratio.c_str(),
             target.c_str());
    else
      printf("%-2s %-55s %16s %16s %8s %9s\n", r.item, r.what, fa.c_str(), fb.c_str(), ratio.c_str(),
             target.c_str());
  }
  if (left_out) printf("\n(%d rows left out: their figures did not run)\n", left_out);
  printf("\nPer entry over the timed loops: fresh pages from the kernel (minor faults), and kernel time (the kernel apportions it by ticks: rough)\n");
  // Only benchmarks that set the faults counter are listed, in name order because the map is
  // sorted.
  for (const auto &[name, f] : s_figures)
    if (f.faults_per_entry >= 0)
      printf("  %-28s %8.4f faults %8.1f ns\n", name.c_str(), f.faults_per_entry, f.kernel_ns_per_entry);
  // Rows without a target never count, so they cannot change the result.
  return missed ? 1 : 0;
}
