#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Line and branch coverage of the library (src/) and the shipped backends
# (backends/) by the whole test suite: builds with gcc's coverage
# instrumentation in a build tree of its own, runs the suite, and prints one
# table of lines and one of branches per file (gcovr). Not a gate: failing
# tests are reported, and the tables are printed all the same.
#
#   scripts/coverage.sh [build-dir]     (default: build-coverage)
#   COVERAGE_HTML=dir                   also writes an HTML report there
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-coverage}

flags="--coverage -O0"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DTARNU_BUILD_BENCH=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS=--coverage -DCMAKE_SHARED_LINKER_FLAGS=--coverage \
  -DCMAKE_MODULE_LINKER_FLAGS=--coverage >/dev/null
cmake --build "$build" -j2
# Counts of an earlier run would add up with this one's.
find "$build" -name '*.gcda' -delete
# The install-and-consume check is left out: its consumers link the installed
# static backends, which an instrumented build fills with gcov's references.
ctest --test-dir "$build" -j2 --output-on-failure -E '^package\.' >"$build/coverage-ctest.log" 2>&1 ||
  { tail -n 30 "$build/coverage-ctest.log"; echo "coverage: some tests failed (log $build/coverage-ctest.log)"; }

# Only the code under measure: the library and the backends, not their tests
# or the test helpers. Branches the compiler adds for exceptions and branches
# that cannot be taken are left out of the counts.
filters=(--root . --object-directory "$build" --exclude-directories '.*/CMakeFiles/[0-9.]+' --filter 'src/' --filter 'backends/'
         --exclude 'backends/.*/tests/' --exclude 'backends/.*/testing/'
         --exclude-throw-branches --exclude-unreachable-branches)
echo "== lines"
gcovr "${filters[@]}" --sort-percentage
echo "== branches"
gcovr "${filters[@]}" --branches --sort-percentage
if [ -n "${COVERAGE_HTML:-}" ]; then
  mkdir -p "$COVERAGE_HTML"
  gcovr "${filters[@]}" --html-details "$COVERAGE_HTML/index.html"
  echo "coverage: HTML report in $COVERAGE_HTML/index.html"
fi
