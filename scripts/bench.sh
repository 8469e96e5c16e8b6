#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the benchmarks in Release in a build tree of their own and runs them:
# each figure next to its floor, then the table of ratios (figure / floor,
# both from this run) with the targets.
#   scripts/bench.sh [--reps=N] [--markdown] [--default-malloc] [Google Benchmark flags...]
# (--reps: repetitions per figure, 5; --markdown: the table as Markdown;
# --default-malloc: glibc's own heap heuristics instead of a settled heap).
# TARNU_BENCH_BUILD names the build tree (default build-bench at the top of
# the checkout); JOBS the build's parallel jobs (default 2).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${TARNU_BENCH_BUILD:-$root/build-bench}"

mkdir -p "$build"
log="$build/bench-build.log"
if ! { cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release \
         -DTARNU_BUILD_BENCH=ON -DTARNU_BUILD_TESTS=OFF -DTARNU_BUILD_TOOLS=OFF &&
       cmake --build "$build" -j"${JOBS:-2}" --target tarnu_bench; } >"$log" 2>&1; then
  tail -n 30 "$log" >&2
  echo "bench: the build failed, see $log (is libbenchmark-dev installed? scripts/install-deps.sh)" >&2
  exit 1
fi

echo "machine: $(uname -srm); $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//');" \
  "$(nproc) cores; $(awk '/MemTotal/ {printf "%.1f GiB", $2 / 1048576}' /proc/meminfo);" \
  "load $(cut -d' ' -f1-3 /proc/loadavg)"
exec "$build/bench/tarnu_bench" "$@"
