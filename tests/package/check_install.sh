#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the built project into a temporary prefix and builds consumers
# against the installed copy, through find_package(tarnu) and pkg-config,
# with the library alone and with the dir backend linked in statically, and
# runs them; then the installed command lists a folder through the installed
# dir plugin.
set -euo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" >/dev/null
lib=$(find "$prefix" -name 'libtarnu.so.1.1.0' | head -n 1)
[ -n "$lib" ] || { echo "libtarnu.so.1.1.0 not installed"; exit 1; }
[ "$(readlink "$(dirname "$lib")/libtarnu.so.1")" = libtarnu.so.1.1.0 ] || { echo "bad libtarnu.so.1 link"; exit 1; }
readelf -d "$lib" | grep -q 'SONAME.*\[libtarnu\.so\.1\]' || { echo "SONAME is not libtarnu.so.1"; exit 1; }
[ -f "$prefix/include/tarnu.h" ] || { echo "tarnu.h not installed"; exit 1; }
# Only the public interface is installed: the headers of the library and of
# the shipped backends, no yyjson.h where it would shadow a host's own, no
# internal archive; the manual pages and the documents are.
for f in share/man/man1/tarnu.1 share/man/man3/tarnu.3 share/doc/tarnu/LICENSE share/doc/tarnu/README.md \
         share/doc/tarnu/backends/README.md share/doc/tarnu/docs/installing.md; do
  [ -f "$prefix/$f" ] || { echo "$f not installed"; exit 1; }
done
for b in dir archive webdav sftp smb ftp upnp; do
  [ -f "$prefix/share/doc/tarnu/backends/$b/README.md" ] || { echo "the $b backend's README is not installed"; exit 1; }
done
[ ! -e "$prefix/include/yyjson.h" ] || { echo "yyjson.h installed into the public include folder"; exit 1; }
stray=$(find "$prefix/include" -maxdepth 1 -type f ! -name 'tarnu.h' ! -name 'tarnu_backend_*.h')
[ -z "$stray" ] || { echo "headers beyond the public interface installed: $stray"; exit 1; }
internal=$(find "$prefix" -name 'libtarnu_backend_common*' -o -name 'libtarnu_backend_curl*' -o -name 'tarnuBackendCommon*')
[ -z "$internal" ] || { echo "internal libraries installed: $internal"; exit 1; }
# The Java binding's jar comes with its sources and its API documentation.
if [ -f "$prefix/share/java/tarnu.jar" ]; then
  for j in tarnu-sources.jar tarnu-javadoc.jar; do
    [ -f "$prefix/share/java/$j" ] || { echo "$j not installed beside tarnu.jar"; exit 1; }
  done
  jar tf "$prefix/share/java/tarnu-javadoc.jar" | grep -q 'tarnu/Report.html' || { echo "the javadoc jar lacks tarnu/Report.html"; exit 1; }
fi
# A fetched yyjson is installed with its licence.
if [ -n "$(find "$prefix" -name 'libyyjson.so*')" ]; then
  [ -f "$prefix/share/doc/tarnu/yyjson.copyright" ] || { echo "libyyjson installed without its licence"; exit 1; }
fi
# man finds both pages in the installed prefix.
{
  man -M "$prefix/share/man" 1 tarnu 2>/dev/null | grep -q 'EXIT STATUS' || { echo "man tarnu shows no page"; exit 1; }
  man -M "$prefix/share/man" 3 tarnu 2>/dev/null | grep -q 'tarnu_register_plugin' || { echo "man 3 tarnu shows no page"; exit 1; }
}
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
# The version moves with the interface: 1.1 declares TARNU_1.1.
pkg-config --atleast-version 1.1 tarnu || { echo "pkg-config says tarnu $(pkg-config --modversion tarnu), not 1.1 or later"; exit 1; }
[ "$(pkg-config --modversion tarnu)" = 1.1.0 ] || { echo "pkg-config says tarnu $(pkg-config --modversion tarnu)"; exit 1; }

# The dir backend linked in: find_package(tarnu COMPONENTS dir) and
# pkg-config tarnu-backend-dir, each listing a folder of the test's own.
tree=$work/tree
mkdir -p "$tree/sub"
printf 'x' > "$tree/file.txt"
expected=$(printf '/file.txt\n/sub')
cmake -S "$here/dir-consumer" -B "$work/dcm" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/dcm" >/dev/null
[ "$("$work/dcm/dir_consumer" "$tree")" = "$expected" ] || { echo "find_package dir consumer listed wrong"; exit 1; }
cc $(pkg-config --cflags tarnu-backend-dir) "$here/dir_consumer.c" -o "$work/pc-dir-consumer" \
  $(pkg-config --libs tarnu-backend-dir) -Wl,-rpath,"$libdir"
[ "$("$work/pc-dir-consumer" "$tree")" = "$expected" ] || { echo "pkg-config dir consumer listed wrong"; exit 1; }
# Neither consumer loads a plugin: the backend is in the executable.
nm "$work/pc-dir-consumer" | grep -qi ' t tarnu_backend_dir$' || { echo "dir backend not linked in"; exit 1; }

# The installed command finds the installed plugins, away from the build tree.
[ -f "$libdir/tarnu/backends/tarnu-dir.so" ] || { echo "tarnu-dir.so not installed"; exit 1; }
out=$(env -u TARNU_BACKEND_PATH "$prefix/bin/tarnu" --backend "dir:$tree" ls) || { echo "installed tarnu --backend dir failed"; exit 1; }
case $out in *"  file.txt"*"  sub"*"2 entries") ;; *) echo "installed tarnu listed: $out"; exit 1 ;; esac
env -u TARNU_BACKEND_PATH "$prefix/bin/tarnu" backends | grep -q '^dir ' || { echo "installed tarnu backends lacks dir"; exit 1; }

# The plugin folder: the same from pkg-config and from the CMake package.
plugindir=$(pkg-config --variable=plugindir tarnu)
[ "$plugindir" = "$libdir/tarnu/backends" ] || { echo "pkg-config plugindir is '$plugindir'"; exit 1; }
[ "$(realpath "$(cat "$work/cm/plugindir.txt")")" = "$(realpath "$plugindir")" ] ||
  { echo "CMake TARNU_PLUGIN_DIR is '$(cat "$work/cm/plugindir.txt")', not $plugindir"; exit 1; }

# A host loads the dir plugin by name from beside the libtarnu.so it runs
# with: in the prefix, and in a copy moved elsewhere after the original is
# gone. The host has no run path, so the loader takes the library from
# LD_LIBRARY_PATH.
cc $(pkg-config --cflags tarnu) "$here/plugin_consumer.c" -o "$work/plugin-consumer" $(pkg-config --libs tarnu)
run_plugin_consumer() {
  env -u TARNU_BACKEND_PATH LD_LIBRARY_PATH="$1" "$work/plugin-consumer" "$tree"
}
[ "$(run_plugin_consumer "$libdir")" = "$expected" ] || { echo "plugin consumer listed wrong from the prefix"; exit 1; }
moved=$work/moved
mv "$prefix" "$moved"
[ "$(run_plugin_consumer "$moved/${libdir#"$prefix"/}")" = "$expected" ] ||
  { echo "plugin consumer listed wrong from the moved prefix"; exit 1; }
echo "installed package consumed through find_package and pkg-config, with and without the dir backend, and its dir plugin loaded by name from the prefix and a moved copy"
