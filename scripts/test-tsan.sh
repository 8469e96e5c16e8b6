#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The tests that call tarnu_cancel from another thread (or from a signal
# handler) while a call runs, built with ThreadSanitizer together with the
# library, the backends and the Java binding's native layer, and run: the
# thread test in full; of the backends' tests the cases that cancel a
# listing, an open or a table read from a second thread against their real
# servers (webdav, sftp, smb), the open and listing of the scripted ftp and
# media servers (ftp, upnp), and the archive's lazy table read; and the
# Java binding's cancel test, in a VM with the sanitizer's runtime
# preloaded. The other tests make their calls from one thread and are run
# by the plain and sanitized builds. In CI (CI=true) a case that cannot run
# here (no server, no JDK) is a failure.
#
#   scripts/test-tsan.sh [build-dir]     (default: build-tsan)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-tsan}

cmake -S . -B "$build" -DTARNU_TSAN=ON -DTARNU_BUILD_BENCH=OFF >/dev/null
targets=(tarnu_cli test_threads backend_webdav_test_webdav_cancel backend_webdav_test_webdav_quirks
         backend_sftp_test_sftp backend_smb_test_smb_waits backend_archive_test_archive_large
         backend_ftp_test_ftp_hostile backend_upnp_test_upnp_hostile)
java=0
if [ "$(cmake --build "$build" --target help | grep -c ' tarnu_java_tests$')" != 0 ]; then
  java=1
  targets+=(tarnu_jni tarnu_java tarnu_java_tests)
elif [ "${CI:-}" = true ]; then
  echo "tsan: the Java binding is not built (no JDK or JUnit); required in CI" >&2
  exit 1
fi
cmake --build "$build" -j2 --target "${targets[@]}"

# A report fails the run at once; halt_on_error makes the exit status say so.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:report_signal_unsafe=1:suppressions=$PWD/scripts/tsan.supp"
run() { # test binary, gtest filter
  echo "tsan: $1 $2"
  local out
  out=$("$build/$1" --gtest_filter="$2" 2>&1) || { printf '%s\n' "$out"; return 1; }
  printf '%s\n' "$out"
  # A filter that selects nothing passes in silence: a renamed test must
  # fail this script rather than drop out of it.
  if printf '%s\n' "$out" | grep -q '^\[==========\] 0 tests'; then
    echo "tsan: $1 '$2' selects no test" >&2
    return 1
  fi
}
run tests/test_threads '*'
run backends/webdav/tests/backend_webdav_test_webdav_cancel '*'
run backends/webdav/tests/backend_webdav_test_webdav_quirks 'WebdavQuirks.AStalledServerIsCancelledAndTimedOut'
run backends/sftp/tests/backend_sftp_test_sftp 'SftpBackend.StoppedServerNeitherHangsNorKeepsTheSessionBroken'
run backends/smb/tests/backend_smb_test_smb_waits 'SmbWaits.ACancelEndsEveryOperationAtOnce'
run backends/archive/tests/backend_archive_test_archive_large 'LargeArchives.TheTableReadIsLazyAndCancellable'
run backends/ftp/tests/backend_ftp_test_ftp_hostile 'FtpScripted.ACancelEndsTheWaitOnASilentServer'
run backends/upnp/tests/backend_upnp_test_upnp_hostile 'Scripted.CancelAndTimeoutEndASilentServersWait'

if [ "$java" = 1 ]; then
  # The VM is not instrumented: the sanitizer sees the native layer and the
  # library, which is where the binding's threads meet.
  echo "tsan: java CancelTest"
  ctest --test-dir "$build" -R '^java\.CancelTest$' --output-on-failure
fi
echo "tsan: no data race reported"
