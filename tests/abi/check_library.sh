#!/usr/bin/env bash
# Checks the built shared library: every listed function exported under the
# version TARNU_1.0 and nothing else; run-time dependencies limited to libc,
# libyyjson, libdl and libm.
set -u
lib=$1
symbols=$2
fail=0

expected=$(sort -u "$symbols")
actual=$(nm -D --defined-only "$lib" | awk '{print $3}' | grep -v '^TARNU_1\.0$' | sort -u)
unversioned=$(printf '%s\n' "$actual" | grep -v '@@TARNU_1\.0$' || true)
if [ -n "$unversioned" ]; then
  echo "exported without the version TARNU_1.0:"; printf '  %s\n' $unversioned; fail=1
fi
names=$(printf '%s\n' "$actual" | sed 's/@.*//' | sort -u)
missing=$(comm -23 <(printf '%s\n' "$expected") <(printf '%s\n' "$names"))
extra=$(comm -13 <(printf '%s\n' "$expected") <(printf '%s\n' "$names"))
[ -n "$missing" ] && { echo "missing exports:"; printf '  %s\n' $missing; fail=1; }
[ -n "$extra" ] && { echo "unexpected exports:"; printf '  %s\n' $extra; fail=1; }

needed=$(readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
for n in $needed; do
  case "$n" in
    libc.so.*|libyyjson.so.*|libdl.so.*|libm.so.*) ;;
    *) echo "unexpected run-time dependency: $n"; fail=1 ;;
  esac
done
printf '%s\n' "$needed" | grep -q '^libyyjson\.so' || { echo "libyyjson is not a dependency"; fail=1; }

[ $fail = 0 ] && echo "exports: $(printf '%s\n' "$names" | wc -l) functions under TARNU_1.0; needed: $(echo $needed)"
exit $fail
