#!/usr/bin/env bash
# Installs the built project into a temporary prefix and builds two consumers
# against the installed copy, one through find_package(tarnu), one through
# pkg-config, and runs both.
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
lib=$(find "$prefix" -name 'libtarnu.so.1.0.0' | head -n 1)
[ -n "$lib" ] || { echo "libtarnu.so.1.0.0 not installed"; exit 1; }
[ "$(readlink "$(dirname "$lib")/libtarnu.so.1")" = libtarnu.so.1.0.0 ] || { echo "bad libtarnu.so.1 link"; exit 1; }
readelf -d "$lib" | grep -q 'SONAME.*\[libtarnu\.so\.1\]' || { echo "SONAME is not libtarnu.so.1"; exit 1; }
[ -f "$prefix/include/tarnu.h" ] || { echo "tarnu.h not installed"; exit 1; }
# The installed command runs from the installed library alone.
"$prefix/bin/tarnu" --version >/dev/null || { echo "installed tarnu command does not run"; exit 1; }

cmake -S "$here/cmake-consumer" -B "$work/cm" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cm" >/dev/null
"$work/cm/consumer"

pcdir=$(dirname "$(find "$prefix" -name tarnu.pc | head -n 1)")
export PKG_CONFIG_PATH=$pcdir
libdir=$(pkg-config --variable=libdir tarnu)
cc $(pkg-config --cflags tarnu) "$here/consumer.c" -o "$work/pc-consumer" $(pkg-config --libs tarnu) \
  -Wl,-rpath,"$libdir"
"$work/pc-consumer"
echo "installed package consumed through find_package and pkg-config"
