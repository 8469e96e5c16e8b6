#!/usr/bin/env bash
# The thread test (tarnu_cancel from a second thread and from a signal
# handler while a listing, a lookup or a conformance run goes on), built with
# ThreadSanitizer together with the library it links, and run. Only that
# test is built here: the rest of the suite is single-threaded.
#
#   scripts/test-tsan.sh [build-dir]     (default: build-tsan)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-tsan}

cmake -S . -B "$build" -DTARNU_TSAN=ON -DTARNU_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j2 --target test_threads

# A report fails the run at once; halt_on_error makes the exit status say so.
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:report_signal_unsafe=1
"$build/tests/test_threads"
echo "tsan: no data race reported"
