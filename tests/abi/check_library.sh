#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks the built shared library: the functions of abi/tarnu.symbols
# exported under the version TARNU_1.0, those of abi/tarnu-1.1.symbols under
# TARNU_1.1, and nothing else; run-time dependencies limited to libc,
# libyyjson, libdl and libm.
#
#   check_library.sh LIBRARY ABI-DIR
set -u
lib=$1
abi=$2
fail=0

actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v -E '^TARNU_1\.[01]$' | sort -u)
total=0
for node in 1.0 1.1; do
  file="$abi/tarnu.symbols"
  [ "$node" = 1.0 ] || file="$abi/tarnu-$node.symbols"
  expected=$(sort -u "$file")
  names=$(printf '%s\n' "$actual" | grep -F "@@TARNU_$node" | sed 's/@.*//' | sort -u)
  missing=$(comm -23 <(printf '%s\n' "$expected") <(printf '%s\n' "$names"))
  extra=$(comm -13 <(printf '%s\n' "$expected") <(printf '%s\n' "$names"))
  [ -n "$missing" ] && { echo "missing exports under TARNU_$node:"; printf '  %s\n' $missing; fail=1; }
  [ -n "$extra" ] && { echo "unexpected exports under TARNU_$node:"; printf '  %s\n' $extra; fail=1; }
  total=$((total + $(printf '%s\n' "$expected" | wc -l)))
  counts+="$(printf '%s\n' "$expected" | wc -l) under TARNU_$node; "
done
other=$(printf '%s\n' "$actual" | grep -v -E '@@TARNU_1\.[01]$' || true)
if [ -n "$other" ]; then
  echo "exported without the version TARNU_1.0 or TARNU_1.1:"; printf '  %s\n' $other; fail=1
fi

needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for n in $needed; do
  case "$n" in
    libc.so.*|libyyjson.so.*|libdl.so.*|libm.so.*) ;;
    *) echo "unexpected run-time dependency: $n"; fail=1 ;;
  esac
done
printf '%s\n' "$needed" | grep -q '^libyyjson\.so' || { echo "libyyjson is not a dependency"; fail=1; }

[ $fail = 0 ] && echo "exports: ${counts}needed: $(echo $needed)"
exit $fail
