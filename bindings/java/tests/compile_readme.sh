#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Compiles every ```java block of the binding's README as printed, each as a
# file of its own, against tarnu.jar: the snippets a reader copies must build.
#
#   compile_readme.sh README.md JAVAC TARNU_JAR
set -euo pipefail
readme=$1 javac=$2 jar=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
awk -v dir="$work" '
  /^```java$/ { n++; f = dir "/s" n; system("mkdir -p " f); out = f "/Snippet.java"; inside = 1; next }
  /^```$/ { inside = 0; next }
  inside { print > out }' "$readme"
files=()
for d in "$work"/s*; do
  # A public class must be in the file of its name.
  name=$(sed -n 's/^public \(final \)\{0,1\}class \([A-Za-z0-9_]*\).*/\2/p' "$d/Snippet.java" | head -n 1)
  if [ -n "$name" ]; then mv "$d/Snippet.java" "$d/$name.java"; fi
  files+=("$d"/*.java)
done
[ "${#files[@]}" -gt 0 ] || { echo "no java snippets in $readme"; exit 1; }
# Together, as a reader's project holds them (the host names the backend).
"$javac" -Xlint:all -Werror -cp "$jar" -d "$work/out" "${files[@]}" ||
  { echo "the README's java snippets do not compile"; exit 1; }
echo "${#files[@]} README snippets compile"
