#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Compiles the public header as a host would, each time from scratch: alone
# in a C99 file and in a C++17 file, pedantic with warnings as errors, and
# with the checks of its records' version-1 layout (layout.h) in both
# languages, and with the prefixed names only (header_prefixed.c, C11 for
# its static assertions). Nothing is linked; the compilers only read.
#
#   check_header.sh CC CXX INCLUDE-DIR
set -u
cc=$1
cxx=$2
inc=$3
here=$(cd "$(dirname "$0")" && pwd)
flags=(-Wall -Wextra -Wpedantic -Werror -fsyntax-only -I "$inc")
fail=0

check() { # what, then the command
  local what=$1
  shift
  if ! out=$("$@" 2>&1); then
    echo "FAIL: $what"
    printf '%s\n' "$out"
    fail=1
  else
    echo "ok: $what"
  fi
}

check "alone as C99" "$cc" -std=c99 "${flags[@]}" -x c - <<<'#include "tarnu.h"'
check "alone as C++17" "$cxx" -std=c++17 "${flags[@]}" -x c++ - <<<'#include "tarnu.h"'
check "twice as C99" "$cc" -std=c99 "${flags[@]}" -x c - <<<$'#include "tarnu.h"\n#include "tarnu.h"'
check "layout as C99" "$cc" -std=c99 "${flags[@]}" "$here/header_c99.c"
check "layout as C++17" "$cxx" -std=c++17 "${flags[@]}" "$here/header_cxx.cpp"
check "prefixed names only, as C11" "$cc" -std=c11 "${flags[@]}" "$here/header_prefixed.c"
exit $fail
