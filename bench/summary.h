// SPDX-License-Identifier: MIT
// The console reporter that also keeps every repetition's figures, and the
// table of ratios printed from them after the run.
#pragma once

#include <benchmark/benchmark.h>

// Shows the aggregates of repeated benchmarks (single runs as they are) and
// keeps, per benchmark, the lowest CPU time per iteration of its repetitions.
class figure_reporter : public benchmark::ConsoleReporter {
 public:
  figure_reporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run> &runs) override;
};

// Prints each figure with its floor, their ratio and the target; as a
// Markdown table when markdown is set. 0 when every target was met, else 1.
int print_summary(bool markdown);
