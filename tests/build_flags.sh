#!/usr/bin/env bash
# The hardening flags against those a distribution gives: the project is
# configured in scratch folders with CXXFLAGS and LDFLAGS as Debian's
# dpkg-buildflags gives them, with a higher _FORTIFY_SOURCE level, and with
# none; in every compile line of the project's own code and every link line of
# its programs, each flag the environment gives must stay as given, once, and
# the project's own defaults must come only where the environment gives
# nothing of their kind.
# Usage: tests/build_flags.sh CMAKE CXX_COMPILER SOURCE_DIR
set -euo pipefail

cmake=$1
compiler=$2
source_dir=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/wiki_filter_build_flags.XXXXXX")
trap 'rm -rf "$work"' EXIT

failed=0
# check_lines NAME KIND LINES WANT...: each of LINES holds each WANT (an
# extended regular expression) exactly once.
check_lines() {
  local name=$1 kind=$2 lines=$3 want line count
  shift 3
  if [ -z "$lines" ]; then
    echo "FAILED: $name: no $kind lines"
    failed=1
    return
  fi
  for want in "$@"; do
    while IFS= read -r line; do
      count=$({ grep -oE -- "$want" <<< "$line" || true; } | wc -l)
      if [ "$count" -ne 1 ]; then
        echo "FAILED: $name: \"$want\" $count times in a $kind line: $line"
        failed=1
        return
      fi
    done <<< "$lines"
  done
  echo "ok:     $name: each $kind line ($(wc -l <<< "$lines")) has once: $*"
}

# Case | CXXFLAGS | LDFLAGS | in each compile line, once | in each link line, once
while IFS='|' read -r name cxxflags ldflags want_compile want_link; do
  build=$work/build.$RANDOM
  if ! env -u CPPFLAGS CXXFLAGS="$cxxflags" LDFLAGS="$ldflags" "$cmake" -S "$source_dir" -B "$build" \
    -DCMAKE_CXX_COMPILER="$compiler" -DCMAKE_BUILD_TYPE=Release -DWIKI_FILTER_TESTS=OFF \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON > "$build.log" 2>&1; then
    echo "FAILED: $name: configure:"
    tail -n 20 "$build.log"
    failed=1
    continue
  fi
  # The compile lines of the project's sources, and the link lines of its programs.
  compile=$(sed -n 's/^ *"command": "\(.*\)",$/\1/p' "$build/compile_commands.json")
  # clang passes a linker option as "-Xlinker -z -Xlinker relro", g++ as "-Wl,-z,relro".
  link=$(cat "$build"/CMakeFiles/wiki_filter.dir/link.txt "$build"/CMakeFiles/wiki_filter_static.dir/link.txt 2> /dev/null |
    sed 's/-Xlinker -z -Xlinker \([a-z]*\)/-Wl,-z,\1/g' || true)
  read -r -a compile_flags <<< "$want_compile"
  read -r -a link_flags <<< "$want_link"
  check_lines "$name" compile "$compile" "${compile_flags[@]}"
  check_lines "$name" link "$link" "${link_flags[@]}"
done << 'EOF_CASES'
a distribution's _FORTIFY_SOURCE=3 stays 3|-O2 -D_FORTIFY_SOURCE=3||_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3 -fstack-protector -fPIE|-z,relro -z,now
Debian's hardening flags are taken as they are|-g -O2 -fstack-protector-strong -fstack-clash-protection -Wformat -Werror=format-security -fcf-protection -Wdate-time -D_FORTIFY_SOURCE=2|-Wl,-z,relro -Wl,-z,now|-D_FORTIFY_SOURCE=2 -fstack-protector-strong -fstack-clash-protection|-z,relro -z,now
none given: the project's own hardening|||-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2 -fstack-protector-strong -fPIE|-z,relro -z,now -(static-)?pie
EOF_CASES
exit $failed
