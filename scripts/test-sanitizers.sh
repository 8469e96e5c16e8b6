#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The whole test suite, built with AddressSanitizer and
# UndefinedBehaviorSanitizer, run with LeakSanitizer checking at every exit.
# Any report fails its test: the library is built with
# -fno-sanitize-recover, and the sanitizers exit non-zero on a finding.
#
#   scripts/test-sanitizers.sh [build-dir]     (default: build-sanitize)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-sanitize}

cmake -S . -B "$build" -DTARNU_SANITIZE=ON -DTARNU_BUILD_BENCH=OFF
cmake --build "$build" -j2

# intercept_tls_get_addr=0: this toolchain's leak checker guesses the size
# of a thread's dynamic TLS block from a header it expects 16 bytes before
# the block whenever the block starts 16 bytes into a page. glibc allocates
# those blocks with malloc, so the guess reads the allocator's own bytes and
# the checker then scans a range starting near address 0 and crashes
# ("Tracer caught signal 11"); processes that load libsmbclient's many
# TLS-using libraries hit it at exit. Without the interception the blocks are
# still scanned: they are heap blocks reached through the thread's DTV.
export ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:intercept_tls_get_addr=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=report_objects=1
ctest --test-dir "$build" -j2 --timeout 3600 --output-on-failure
