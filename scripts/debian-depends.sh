#!/usr/bin/env bash
# Prints the Depends of a Debian package that holds PROGRAM, derived from the
# symbol versions PROGRAM needs, for a program of another processor, whose
# libraries dpkg-shlibdeps cannot see. Usage:
#   scripts/debian-depends.sh OBJDUMP PROGRAM
# e.g. "libc6 (>= 2.34), libgcc-s1 (>= 3.0), libstdc++6 (>= 5)".
#
# For each library PROGRAM needs (objdump -p: "required from libc.so.6:") the
# package and the versions come from this machine's symbols file of that
# library (/var/lib/dpkg/info/*.symbols): the package is the one the file
# names; for each version tag the program needs (GLIBC_2.34), the version is
# the newest that the symbols file gives a symbol of that tag. A tag of the C
# library or of libgcc that this machine's file lacks (one of another
# processor only, such as GLIBC_2.17 on aarch64) is taken by its own number,
# which names the release that brought it; any other missing tag stops the
# script, as its number says nothing of the package's version. A package
# needed by several libraries (libc6 for libc.so.6 and the dynamic loader)
# takes the newest. A tag names the same release on every processor, so this
# gives what dpkg-shlibdeps gives for the build machine's own program
# (scripts/test-packages.sh checks that it does). A program whose objdump -p
# lists no version it needs stops the script, as any dynamic program needs
# the C library: nothing is printed then, and the status is 1. It runs in the
# C locale, whatever the caller's: objdump's words and bash's [A-Z] depend on
# it.
set -euo pipefail
export LC_ALL=C

objdump=$1
program=$2
info=/var/lib/dpkg/info

architecture=$(dpkg --print-architecture)

# The symbols file of a library: the build machine's own package (such as
# libc6:amd64), not a multilib or cross package's copy. The dynamic loader has
# another name on each processor (ld-linux-aarch64.so.1, ld-linux.so.2): it
# is taken as this machine's.
symbols_file() {
  local library=$1
  [[ $library == ld-linux* ]] && library="ld-linux[-.a-z0-9_]*"
  grep -l -m 1 "^$library " "$info"/*:"$architecture".symbols 2> /dev/null | head -n 1
}

declare -A needed=()  # package -> newest version needed
library=""
file=""  # the symbols file of $library
versions=()
flush() {
  [ -n "$library" ] || return 0
  local package newest
  package=$(awk 'NR == 1 || /^[^ #*|]/ { print $2; exit }' "$file")
  newest=$(printf '%s\n' "${versions[@]}" "${needed[$package]:-0}" | sort -V | tail -n 1)
  needed[$package]=$newest
}

# What objdump reads, apart: a program it cannot read stops the script here.
references=$("$objdump" -p "$program" | sed -n '/^Version References:/,$p' | tail -n +2)
if ! grep -q '^ *required from ' <<< "$references"; then
  echo "debian-depends: $objdump -p $program lists no version of a library that it needs" >&2
  exit 1
fi

while read -r line; do
  if [[ $line =~ ^required\ from\ (.+):$ ]]; then
    flush
    library=${BASH_REMATCH[1]}
    versions=()
    file=$(symbols_file "$library")
    if [ -z "$file" ]; then
      echo "debian-depends: no symbols file for $library in $info" >&2
      exit 1
    fi
  elif [ -n "$library" ] && [[ $line =~ ^0x[0-9a-f]+\ 0x[0-9a-f]+\ [0-9]+\ ([A-Za-z_+]+_([0-9.]+))$ ]]; then
    tag=${BASH_REMATCH[1]}
    number=${BASH_REMATCH[2]}
    version=$(awk -v tag="@$tag" 'index($1, tag) && substr($1, length($1) - length(tag) + 1) == tag { print $2 }' "$file" |
      sort -V | tail -n 1)
    if [ -z "$version" ]; then
      if [[ ! $tag =~ ^(GLIBC|GCC)_ ]]; then
        echo "debian-depends: $library's version tag $tag is not in $file" >&2
        exit 1
      fi
      version=$number
    fi
    versions+=("$version")
  elif [[ ! $line =~ ^0x ]]; then
    flush
    library=""
  fi
done <<< "$references"
flush

for package in "${!needed[@]}"; do
  echo "$package (>= ${needed[$package]})"
done | sort | paste -sd, - | sed 's/,/, /g'
