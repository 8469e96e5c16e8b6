// SPDX-License-Identifier: MIT
// Loading the 1,000,000-file generated fake tree: time per node, and peak
// resident growth per node measured in a process of its own.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "common.h"

namespace {

// A kB figure of /proc/self/status ("VmRSS:", "VmHWM:"), or -1.
long status_kb(const char *key) {
  FILE *f = fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  size_t key_len = strlen(key);
  while (fgets(line, sizeof line, f))
    if (strncmp(line, key, key_len) == 0) kb = strtol(line + key_len, nullptr, 10);
  fclose(f);
  return kb;
}

void load_tree(benchmark::State &state) {
  if (!lib_prepare(state, k_1m, 256)) return;
  const std::string tree = generated_tree(k_1m);
  tarnu_fake_load_tree(tree.c_str());  // untimed first pass (common.h)
  const fault_meter faults;
  for (auto _ : state) {
    if (tarnu_fake_load_tree(tree.c_str()) != TARNU_OK) {
      state.SkipWithError(tarnu_last_error());
      lib_tree_unknown();
      return;
    }
  }
  state.counters[k_entries] = k_1m + 1;  // the root and the files
  faults.report(state, k_1m + 1);
}

std::string self_path() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::string();
  buf[n] = '\0';
  return buf;
}

// Runs the probe in a fresh process, so that nothing this process holds or
// has freed counts, and reads back its figures.
void load_tree_rss(benchmark::State &state) {
  const std::string cmd = self_path() + " --rss-probe " + std::to_string(k_1m);
  long nodes = 0, before = 0, peak = 0, after = 0;
  for (auto _ : state) {
    FILE *p = popen(cmd.c_str(), "r");
    int got = p ? fscanf(p, "%ld %ld %ld %ld", &nodes, &before, &peak, &after) : 0;
    if (!p || pclose(p) != 0 || got != 4 || nodes <= 0) {
      state.SkipWithError("the memory probe failed");
      return;
    }
  }
  state.counters[k_entries] = static_cast<double>(nodes);
  state.counters[k_bytes_per_node] = (peak - before) * 1024.0 / static_cast<double>(nodes);
  state.counters["resident_after_per_node"] = (after - before) * 1024.0 / static_cast<double>(nodes);
}

}  // namespace

int rss_probe(unsigned files) {
  const std::string tree = generated_tree(files);
  long before = status_kb("VmRSS:");
  if (tarnu_fake_load_tree(tree.c_str()) != TARNU_OK) {
    fprintf(stderr, "rss probe: %s\n", tarnu_last_error());
    return 1;
  }
  long peak = status_kb("VmHWM:"), after = status_kb("VmRSS:");
  printf("%u %ld %ld %ld\n", files + 1, before, peak, after);
  return before < 0 || peak < 0 ? 1 : 0;
}

void register_fake() {
  register_figure(fig::load_1m, load_tree);
  benchmark::RegisterBenchmark(fig::load_rss_1m, load_tree_rss)->Iterations(1)->Unit(benchmark::kMillisecond);
}
