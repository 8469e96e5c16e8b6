#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Every library that a shipped plugin needs at run time (its NEEDED entries,
# beyond libc, the library itself and yyjson) is named in docs/licences.md,
# so that the table of licences follows the plugins when a backend changes
# library.
set -euo pipefail
plugins=$1
doc=$2
missing=0
for p in "$plugins"/tarnu-*.so; do
  name=$(basename "$p" .so)
  for lib in $(readelf -d "$p" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
    case $lib in libc.so.*|libm.so.*|libdl.so.*|libpthread.so.*|libtarnu.so.*|libyyjson.so.*) continue ;; esac
    stem=${lib%%.so*}
    stem=${stem#lib}
    if ! grep -qi "lib$stem\|$stem (" "$doc"; then
      echo "$name needs $lib, which $doc does not name"
      missing=1
    fi
  done
done
[ $missing -eq 0 ] && echo "every library the plugins need is named in $(basename "$doc")"
exit $missing
