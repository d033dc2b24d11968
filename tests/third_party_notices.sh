#!/usr/bin/env bash
# Runs scripts/third-party-notices.sh on a small template and lists of
# packages, in the cases the packaging meets: one program; two programs of an
# archive that share a package but took different files from it (one entry,
# both uses); a package of headers only (left out); a library whose source
# package has no section in the template (the script stops and names it,
# so that a library newly linked cannot ship without its licence); and a
# cross package whose section is found by the source it was built using.
# Usage: tests/third_party_notices.sh SCRIPT
set -euo pipefail

script=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/wiki_filter_notices.XXXXXX")
trap 'rm -rf "$work"' EXIT
printf '%s\n' 'NOTICES' '@PACKAGES@' 'Sources:' '@SOURCES@' 'Debian source packages: glibc' \
  'Debian source packages: gcc-12' > "$work/template"
tab=$'\t'
libc="libc6-dev:amd64${tab}2.36-9${tab}glibc 2.36-9"
kernel="linux-libc-dev:amd64${tab}6.1.1${tab}linux 6.1.1${tab}12 headers"
cxx="libstdc++-12-dev-arm64-cross${tab}12.2.0-14cross1${tab}gcc-12-cross 15, built using gcc-12 (= 12.2.0-14)"
expat="libexpat1-dev:amd64${tab}2.5.0-1${tab}expat 2.5.0-1"

failed=0
# name | lists, ";" between programs, "&" between lines | status | wanted lines of the output, "&" between
# them (ERE; "!" in front: a line that must not be there)
while IFS='|' read -r name lists want_status wants; do
  arguments=()
  IFS=';' read -r -a programs <<< "$lists"
  for index in "${!programs[@]}"; do
    tr '&' '\n' <<< "${programs[$index]}" > "$work/$index.packages"
    arguments+=("$work/$index.packages")
  done
  status=0
  said=$(bash "$script" "$work/template" "$work/out" "${arguments[@]}" 2>&1) || status=$?
  output=$(cat "$work/out" 2> /dev/null; echo "$said")
  missing=""
  IFS='&' read -r -a wanted <<< "$wants"
  for want in "${wanted[@]}"; do
    if [[ $want == !* ]]; then
      ! grep -qE -- "${want#!}" <<< "$output" || missing+=" no \"${want#!}\""
    else
      grep -qE -- "$want" <<< "$output" || missing+=" \"$want\""
    fi
  done
  if [ "$status" = "$want_status" ] && [ -z "$missing" ]; then
    echo "ok:     $name"
  else
    echo "FAILED: $name: status $status (want $want_status), missing:$missing"
    sed 's/^/        /' <<< "$output"
    failed=1
  fi
  rm -f "$work/out"
done << EOF_CASES
one program: its packages and their sources, the kernel's headers left out|$libc${tab}libc.a crt1.o, 3 headers&$kernel|0|^  libc6-dev:amd64 2.36-9$&^      from glibc 2.36-9; libc.a crt1.o, 3 headers$&^  glibc 2.36-9: apt-get source glibc=2.36-9$&!linux
two programs share a package: one entry with the uses of both|$libc${tab}libc.a, 3 headers;$libc${tab}libc.a, 5 headers|0|^      from glibc 2.36-9; libc.a, 3 headers; libc.a, 5 headers$
a library without its section stops the script, naming it|$libc${tab}libc.a;$expat${tab}libexpat.a|1|no section for the library from expat 2.5.0-1.*Debian source packages: expat
a cross package is found by the source it was built using|$cxx${tab}libstdc++.a|0|^  libstdc\+\+-12-dev-arm64-cross 12.2.0-14cross1$&^  gcc-12 12.2.0-14: apt-get source
EOF_CASES
exit $failed
