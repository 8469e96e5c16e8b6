#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Puts small faults into the code one at a time and reports each that no
# test catches. The faults are the patches under tests/mutants/AREA/*.patch;
# tests/mutants/AREA/tests holds the ctest regular expression (-R) that
# selects the tests of that area. For each patch the script applies it to a
# scratch copy of the working tree, builds, runs the area's tests and takes
# the patch back out. A patch whose tests all pass "survived": some fault of
# that kind would reach users unnoticed.
#
#   bash scripts/mutation-smoke.sh [AREA|AREA/NAME ...]
#
# Without arguments every patch of every area runs. The scratch copy and
# its build live in build-mutants/ (MUTANT_DIR to move it) and are reused,
# so a later run rebuilds only what the patches touch. Not part of the test
# command: it builds and tests once per patch.
#
# Exits 0 when every patch was caught, 1 when one survived, 2 when a patch
# did not apply or did not build (the list itself needs mending).
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
work="${MUTANT_DIR:-$root/build-mutants}"
src="$work/src"
bld="$work/build"
jobs="${MUTANT_JOBS:-$(nproc)}"
test_timeout="${MUTANT_TEST_TIMEOUT:-300}"

# The patches to run, as AREA/NAME.patch paths under tests/mutants.
patches=()
if [ $# -eq 0 ]; then set -- $(cd "$root/tests/mutants" && ls -d */ | tr -d /); fi
for arg in "$@"; do
  if [ -f "$root/tests/mutants/$arg.patch" ]; then
    patches+=("$arg.patch")
  elif [ -d "$root/tests/mutants/$arg" ]; then
    for p in "$root/tests/mutants/$arg"/*.patch; do
      [ -e "$p" ] && patches+=("$arg/$(basename "$p")")
    done
  else
    echo "mutation-smoke: no area or patch named $arg" >&2
    exit 2
  fi
done
if [ ${#patches[@]} -eq 0 ]; then
  echo "mutation-smoke: no patches" >&2
  exit 2
fi

# The scratch copy: the tracked and untracked (not ignored) files of the
# working tree. Only files whose bytes differ are copied, so that the build
# after it stays incremental.
mkdir -p "$src" "$bld"
sync_tree() {
  local list
  list="$(mktemp)"
  (cd "$root" && git ls-files -co --exclude-standard) | sort > "$list"
  while IFS= read -r f; do
    [ -f "$root/$f" ] || continue
    if ! cmp -s "$root/$f" "$src/$f"; then
      mkdir -p "$(dirname "$src/$f")"
      cp "$root/$f" "$src/$f"
    fi
  done < "$list"
  # Files that left the tree leave the copy too.
  (cd "$src" && find . -type f | sed 's|^\./||' | sort) | comm -23 - "$list" |
    while IFS= read -r f; do rm -f "$src/$f"; done
  rm -f "$list"
}
sync_tree
if [ ! -f "$bld/CMakeCache.txt" ]; then
  cmake -S "$src" -B "$bld" -DCMAKE_BUILD_TYPE=RelWithDebInfo > "$work/configure.log" 2>&1 || {
    echo "mutation-smoke: configure failed, see $work/configure.log" >&2
    exit 2
  }
fi
if ! cmake --build "$bld" -j"$jobs" > "$work/build.log" 2>&1; then
  echo "mutation-smoke: the unpatched tree does not build, see $work/build.log" >&2
  exit 2
fi

caught=0
survived=0
broken=0
survivors=()
for rel in "${patches[@]}"; do
  area="${rel%%/*}"
  patch="$root/tests/mutants/$rel"
  regex="$(grep -v '^#' "$root/tests/mutants/$area/tests" 2>/dev/null | head -n1)"
  if [ -z "$regex" ]; then
    echo "BROKEN   $rel: tests/mutants/$area/tests names no tests"
    broken=$((broken + 1))
    continue
  fi
  log="$work/${rel//\//_}.log"
  # A dry run first, so that a patch that applies in part leaves nothing.
  if ! patch -p1 -d "$src" --forward --dry-run < "$patch" > "$log" 2>&1 ||
     ! patch -p1 -d "$src" --forward --no-backup-if-mismatch < "$patch" >> "$log" 2>&1; then
    echo "BROKEN   $rel: does not apply (see $log)"
    broken=$((broken + 1))
    continue
  fi
  start=$(date +%s)
  if ! cmake --build "$bld" -j"$jobs" >> "$log" 2>&1; then
    echo "BROKEN   $rel: does not build (see $log)"
    broken=$((broken + 1))
  elif ctest --test-dir "$bld" -R "$regex" -j"$jobs" --timeout "$test_timeout" >> "$log" 2>&1; then
    echo "SURVIVED $rel ($(( $(date +%s) - start )) s): every test of /$regex/ passed"
    survived=$((survived + 1))
    survivors+=("$rel")
  else
    failed="$(grep -cE '^[[:space:]]*[0-9]+ - ' "$log")"
    echo "caught   $rel ($(( $(date +%s) - start )) s): $failed failed"
    caught=$((caught + 1))
  fi
  patch -p1 -d "$src" -R --no-backup-if-mismatch < "$patch" >> "$log" 2>&1 || {
    echo "mutation-smoke: $rel did not come back out; the scratch copy is rebuilt next run" >&2
    rm -rf "$src"
    exit 2
  }
done
# Leave the scratch build as the unpatched tree.
cmake --build "$bld" -j"$jobs" > "$work/build.log" 2>&1 || true

echo "mutation-smoke: $caught caught, $survived survived, $broken broken, of ${#patches[@]}"
[ $broken -eq 0 ] || exit 2
[ $survived -eq 0 ] || exit 1
exit 0
