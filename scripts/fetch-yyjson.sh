#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Fetches yyjson 0.12 (the library and its development files) as Debian
# packages and unpacks them into a private prefix, for machines whose own
# package suite does not carry it.
#
# The packages come from the unstable suite of the same Debian mirror the
# machine's apt already uses; the mirror is read from apt's own index targets.
# Everything apt needs for this (sources, lists, cache, status) lives under
# the work folder, so the system's apt configuration and state stay untouched.
#
# usage: fetch-yyjson.sh PREFIX [WORKDIR]
set -euo pipefail

prefix=${1:?usage: fetch-yyjson.sh PREFIX [WORKDIR]}
work=${2:-$prefix.apt}
version=0.12.0+ds-2
suite=unstable
packages=(libyyjson0 libyyjson-dev)

if [ -f "$prefix/.complete" ]; then
  exit 0
fi

# The first configured Debian archive (not the security one) that apt knows.
mirror=$(apt-get indextargets --format '$(REPO_URI) $(TARGET_OF)' 2>/dev/null |
  awk '$2 == "deb" && $1 !~ /security/ { print $1; exit }')
if [ -z "$mirror" ]; then
  echo "fetch-yyjson: apt knows no Debian mirror to fetch from" >&2
  exit 1
fi
mirror=${mirror%/}

keyring=/usr/share/keyrings/debian-archive-keyring.gpg
mkdir -p "$work/lists/partial" "$work/archives/partial" "$work/debs"
: > "$work/status"
printf 'deb [signed-by=%s] %s %s main\n' "$keyring" "$mirror" "$suite" > "$work/sources.list"

apt_opts=(
  -o "Dir::Etc::SourceList=$work/sources.list"
  -o "Dir::Etc::SourceParts=/dev/null"
  -o "Dir::State::Lists=$work/lists"
  -o "Dir::State::status=$work/status"
  -o "Dir::Cache=$work"
  -o "Dir::Cache::Archives=$work/archives"
  -o "APT::Architecture=$(dpkg --print-architecture)"
  -o "Debug::NoLocking=1"
)
# The downloads land in folders of ours, which apt's unprivileged user may
# not be able to write.
if [ "$(id -u)" = 0 ]; then
  apt_opts+=(-o "APT::Sandbox::User=root")
fi

apt-get "${apt_opts[@]}" -q update >&2
for p in "${packages[@]}"; do
  (cd "$work/debs" && apt-get "${apt_opts[@]}" -q download "$p=$version") >&2
done

rm -rf "$prefix"
mkdir -p "$prefix"
for deb in "$work"/debs/*.deb; do
  dpkg-deb -x "$deb" "$prefix"
done
touch "$prefix/.complete"
echo "fetch-yyjson: yyjson $version unpacked into $prefix" >&2
