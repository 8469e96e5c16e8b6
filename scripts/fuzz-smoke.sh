#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the libFuzzer targets with clang in a build directory of their own
# and runs each for a bounded time. Any finding (a crash, a sanitizer report,
# a failed check, a leak) stops the run and fails the script; libFuzzer
# leaves the input that caused it as crash-* or leak-* in that directory.
#
#   scripts/fuzz-smoke.sh [seconds-per-target]      (default 20)
#   FUZZ_RUNS=10000000 scripts/fuzz-smoke.sh        a number of inputs instead
#   FUZZ_TARGETS="decode utf8" scripts/fuzz-smoke.sh
#   FUZZ_BUILD=dir                                  (default build-fuzz)
#
# Inputs are at most 8192 bytes (larger JSON test files are read cut to
# that). New inputs that reach new code are kept in <build>/corpus/<target> and
# used again by the next run; the seeds in fuzz/seeds and the JSON test
# suite in ../shared/corpus (when present) are read, never written.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
build=${FUZZ_BUILD:-build-fuzz}
targets=${FUZZ_TARGETS:-"decode tree_listing open_config path_join validate_item utf8 contract archive_table webdav_multistatus ftp_listing upnp_didl"}
json_suite=../shared/corpus/json-test-suite/test_parsing

cmake -S . -B "$build" -DTARNU_BUILD_FUZZERS=ON -DTARNU_BUILD_TESTS=OFF -DTARNU_BUILD_TOOLS=OFF \
  -DTARNU_BUILD_BENCH=OFF -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" -j2 --target fuzzers

if [ -n "${FUZZ_RUNS:-}" ]; then
  limit=(-runs="$FUZZ_RUNS")
else
  limit=(-max_total_time="$seconds")
fi
export ASAN_OPTIONS=detect_leaks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

for t in $targets; do
  corpus="$build/corpus/$t"
  mkdir -p "$corpus"
  dirs=("$PWD/$corpus" "$PWD/fuzz/seeds/$t")
  case $t in
    decode | tree_listing | open_config)
      if [ -d "$json_suite" ]; then dirs+=("$PWD/$json_suite"); else echo "fuzz $t: no JSON test suite at $json_suite, seeds only"; fi ;;
  esac
  log="$build/fuzz-$t.log"
  echo "fuzz $t: ${limit[*]}"
  rc=0
  (cd "$build" && "./fuzz/fuzz_$t" "${limit[@]}" -max_len=8192 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
     -artifact_prefix="fuzz-$t-" "${dirs[@]}") >"$log" 2>&1 || rc=$?
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec)' "$log" | sed "s/^/fuzz $t: /" || true
  if [ "$rc" != 0 ]; then
    tail -n 60 "$log"
    echo "fuzz $t: FINDING (exit $rc; log $log, input $build/fuzz-$t-*)"
    exit 1
  fi
done
echo "fuzz: no findings"
