#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages the build and the tests need, when they are
# missing. yyjson is not among them: the build fetches it itself when the
# system has none (scripts/fetch-yyjson.sh).
#
# Server packages (the network backends' tests start their own instances)
# must leave no system service running: while they install, a
# /usr/sbin/policy-rc.d refuses every service start, unless the machine
# already has a policy of its own.
set -euo pipefail
# clang and its runtime libraries (a mere recommendation of clang) build the
# fuzzers; python3 is the independent UTF-8 oracle of one test and writes
# the backends' test models.
packages=(cmake make g++ pkg-config binutils libgtest-dev libgmock-dev libbenchmark-dev python3
          clang libclang-rt-14-dev)
# The thread test runs under ThreadSanitizer; gcovr prints the coverage.
packages+=(libtsan2 gcovr)
# scripts/mutation-smoke.sh applies its faults with patch.
packages+=(patch)
# The JDK and JUnit 5 build and test the Java binding.
packages+=(openjdk-17-jdk-headless junit5)
# The SFTP backend's library; paramiko serves its password login test and
# the scripted hostile servers of its tests.
packages+=(libssh-dev python3-paramiko)
# The webdav backend's libraries (HTTP client, streaming XML parser); openssl makes its tests' CA.
packages+=(libcurl4-openssl-dev libexpat1-dev openssl)
# The archive backend: its library, and the tools its tests build archives with
# (bsdtar for its benchmark's floor).
packages+=(libarchive-dev libarchive-tools zip p7zip-full xorriso cpio zstd xz-utils bzip2)
# The SMB backend's client library.
packages+=(libsmbclient-dev)
# The upnp backend's tests write tagged audio files with sox.
packages+=(sox libsox-fmt-base)
# ffmpeg writes the tagged mp4 and Matroska videos of the upnp backend's tests.
packages+=(ffmpeg)
# ip gives gerbera's test namespace its one link without a peer.
packages+=(iproute2)
# Servers the backends' tests start themselves.
servers=()
servers+=(openssh-server)
servers+=(lighttpd lighttpd-mod-webdav lighttpd-mod-openssl)  # webdav backend's tests
servers+=(samba)  # smb backend's tests
servers+=(minidlna gerbera)  # upnp backend's tests
servers+=(vsftpd python3-pyftpdlib python3-openssl)  # ftp backend's tests (pyftpdlib's TLS needs python3-openssl)
# Their system services, stopped if an install started one anyway.
services=()
services+=(ssh)
services+=(lighttpd)  # webdav backend's tests
services+=(smbd nmbd samba-ad-dc)  # smb backend's tests
services+=(minidlna gerbera)  # upnp backend's tests
services+=(vsftpd)  # ftp backend's tests
missing=()
for p in "${packages[@]}" "${servers[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" != 0 ]; then
    echo "install-deps: missing packages (run as root to install): ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  policy=/usr/sbin/policy-rc.d
  own_policy=
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\n# Written by tarnu scripts/install-deps.sh while it installs.\nexit 101\n' > "$policy"
    chmod 755 "$policy"
    own_policy=1
  fi
  trap '[ -n "$own_policy" ] && rm -f "$policy"' EXIT
  apt-get update -q
  # The JDK's packages link their manual pages into a folder that minimal images leave out.
  mkdir -p /usr/share/man/man1
  apt-get install -y -q --no-install-recommends "${missing[@]}"
  # Whatever a server package started all the same (a machine whose init
  # ignores the policy) is stopped: the tests run their own instances.
  if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then
    for unit in "${services[@]}"; do
      systemctl stop "$unit" >/dev/null 2>&1 || true
      systemctl disable "$unit" >/dev/null 2>&1 || true
    done
  fi
fi
