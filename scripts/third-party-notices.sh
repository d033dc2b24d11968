#!/usr/bin/env bash
# Writes the third-party notices of a program from their template
# (packaging/THIRD_PARTY_NOTICES.*.txt.in) and the list of the Debian packages
# that went into the program (scripts/program-packages.sh), so that the
# versions the notices name are those the program was built from:
#   @PACKAGES@  one entry per package: its name and version, then (indented,
#               wrapped) the source package it comes from and what it gave;
#               a package that gave headers only (the kernel's, linux-libc-dev)
#               is left out: no code or licence text of its own is in the
#               program, and its version would change the notices of an
#               identical program
#   @SOURCES@   each source package of a library or header in the program
#               (and what a cross package was built from): where to get it
# Usage: scripts/third-party-notices.sh TEMPLATE PACKAGES OUTPUT
set -euo pipefail
export LC_ALL=C

template=$1
packages=$2
output=$3
for file in "$template" "$packages"; do
  if [ ! -s "$file" ]; then
    echo "third-party-notices: $file is missing or empty" >&2
    exit 1
  fi
done

# The packages that gave the program more than headers.
noticed=$(awk -F'\t' '$4 !~ /^[0-9]+ headers?$/' "$packages")
entries=$(awk -F'\t' '{ print "  " $1 " " $2; print "      from " $3 "; " $4 }' <<< "$noticed" |
  fold -s -w 78 | awk '/^  [^ ]/ || /^      / { print; next } { print "      " $0 }' | sed 's/ *$//')

# The sources of what is not a tool: "glibc 2.36-9+deb12u14", or
# "cross-toolchain-base 66, built using glibc (= 2.36-8), linux (= 6.1.4-1)".
sources=$(awk -F'\t' '$4 !~ /^(compiler|assembler|linker)( (compiler|assembler|linker))*$/ { print $3 }' <<< "$noticed" |
  sed -e 's/, built using /\n/' | tr ',' '\n' | sed -e 's/^ *//' -e 's/ (= / /' -e 's/)$//' | sort -u |
  while read -r name version; do
    echo "  $name $version: apt-get source $name=$version"
    echo "    https://snapshot.debian.org/package/$name/${version//+/%2B}/"
  done)

mkdir -p "$(dirname "$output")"
awk -v entries="$entries" -v sources="$sources" '
  $0 == "@PACKAGES@" { print entries; next }
  $0 == "@SOURCES@" { print sources; next }
  { print }
' "$template" > "$output.tmp"
mv "$output.tmp" "$output"
