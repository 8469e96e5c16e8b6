#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when they are
# missing. yyjson is not among them: the build fetches it itself when the
# system has none (scripts/fetch-yyjson.sh).
set -euo pipefail
# clang and its runtime libraries (a mere recommendation of clang) build the
# fuzzers; python3 is the independent UTF-8 oracle of one test.
packages=(cmake make g++ pkg-config binutils libgtest-dev libgmock-dev libbenchmark-dev python3
          clang libclang-rt-14-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "install-deps: missing packages (run as root to install): ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
