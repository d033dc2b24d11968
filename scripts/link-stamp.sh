#!/usr/bin/env bash
# Keeps a program's link in step with the system files it links. CMake links
# a program again only when one of its own objects is newer than it; a new
# libc.a from an upgraded libc6-dev keeps the time stamp its package was built
# with, which is older than the program, so the old C library stays in. This
# script keeps STAMP, a list of what the last link took from outside BUILD_DIR
# (from the linker's map, MAP): for each such file, its Debian package and
# version, or, for a file no package holds, its path, size and time. The
# program has STAMP among its LINK_DEPENDS (cmake/release.cmake):
#   check  before the build: the list is made anew and STAMP written only when
#          it changed, with a line naming what changed, so that the program
#          is linked again
#   after  after the link (PROGRAM given): STAMP written from the new map,
#          with the program's own time stamp, so that the next build does not
#          link again for it
# Usage: scripts/link-stamp.sh check|after STAMP MAP BUILD_DIR [PROGRAM]
set -euo pipefail
export LC_ALL=C

mode=$1
stamp=$2
map=$3
build_dir=$(realpath -m "$4")
program=${5:-}

# What the link took, as lines "package version" or "path size time", sorted.
linked() {
  [ -s "$map" ] || return 0
  local files
  files=$(awk '
      /^Memory Configuration/ { in_members = 0 }
      NR == 1 { in_members = 1 }
      in_members && /^\/[^ (]*\(/ { sub(/\(.*/, ""); print; next }
      /^LOAD \// { print substr($0, 6) }
    ' "$map" | while read -r path; do realpath -m "$path"; done | grep -v "^$build_dir/" | sort -u)
  [ -n "$files" ] || return 0
  local owners=""
  if command -v dpkg-query > /dev/null 2>&1; then
    owners=$(xargs -r dpkg-query -S <<< "$files" 2> /dev/null | grep -v '^diversion by' |
      sed -n 's/^\(.*\): \(\/.*\)$/\2\t\1/p' || true)
  fi
  while read -r path; do
    local packages
    packages=$(awk -F'\t' -v path="$path" '$1 == path { print $2; exit }' <<< "$owners")
    if [ -n "$packages" ]; then
      tr ',' '\n' <<< "$packages" | sed 's/^ *//' | while read -r package; do
        echo "$package $(dpkg-query -W -f='${Version}' "$package" 2> /dev/null)"
      done
    else
      echo "$path $(stat -L -c '%s %Y' "$path" 2> /dev/null || echo missing)"
    fi
  done <<< "$files" | sort -u
}

case $mode in
  check)
    now=$(linked)
    if [ ! -f "$stamp" ]; then
      echo "$now" > "$stamp"
    elif [ "$now" != "$(cat "$stamp")" ]; then
      changed=$({ diff <(cat "$stamp") <(echo "$now") || true; } | sed -n 's/^> //p' | paste -sd',' - | sed 's/,/, /g')
      name=${map%.map}
      echo "link-stamp: linking ${name#"$build_dir"/} again:" \
        "what it links changed since its last link (now ${changed:-fewer files})"
      echo "$now" > "$stamp"
    fi
    ;;
  after)
    linked > "$stamp"
    touch -r "$program" "$stamp"
    ;;
  *)
    echo "link-stamp: no mode $mode (check, after)" >&2
    exit 2
    ;;
esac
