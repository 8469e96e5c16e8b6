// SPDX-License-Identifier: MIT
// One conformance run over a 10,000-file root, against one listing of it.
#include "common.h"

namespace {

void conformance(benchmark::State &state) {
  if (!lib_prepare(state, k_10k, 256)) return;
  tarnu_conformance("fake", nullptr, nullptr);  // untimed first pass (common.h)
  for (auto _ : state) {
    int failed = tarnu_conformance("fake", nullptr, nullptr);
    if (failed != 0) {
      state.SkipWithError(tarnu_last_error());
      return;
    }
  }
  state.counters[k_entries] = k_10k;
}

}  // namespace

void register_conformance() { register_figure(fig::conform_10k, conformance); }
