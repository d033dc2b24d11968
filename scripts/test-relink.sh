#!/usr/bin/env bash
# Checks that a build links its programs again when a package they link
# changed since their last link, and only then (scripts/link-stamp.sh,
# cmake/release.cmake). The project is built in a scratch tree (Release, no
# tests); then, with a dpkg-query on PATH that reports libc6-dev one version
# on (as after an upgrade), the build must link the programs again and say
# why; with the real dpkg-query it must link them once more (the version went
# back), and a build after that must link nothing.
# Usage: scripts/test-relink.sh
set -euo pipefail
export LC_ALL=C

root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/wiki_filter_relink.XXXXXX")
trap 'rm -rf "$work"' EXIT
build=$work/build
jobs=${JOBS:-$(nproc 2> /dev/null || echo 2)}

cmake --log-level=WARNING -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DWIKI_FILTER_TESTS=OFF > /dev/null
if [ ! -f "$build/CMakeFiles/wiki_filter_static_link_stamp.dir/build.make" ]; then
  echo "test-relink: no static program with a link stamp here (g++, dpkg-query and the static libraries are needed)" >&2
  exit 1
fi
cmake --build "$build" -j "$jobs" > "$work/first.log"
libc=$(dpkg-query -W -f='${Version}' "libc6-dev:$(dpkg --print-architecture)")

mkdir "$work/bin"
cat > "$work/bin/dpkg-query" << EOF
#!/bin/sh
# dpkg-query as it is, but with libc6-dev one version on.
/usr/bin/dpkg-query "\$@" | sed 's/^$(sed 's/[.]/\\&/g' <<< "$libc")\$/$libc+upgraded/'
EOF
chmod +x "$work/bin/dpkg-query"

passed=0
failed=0
# build LABEL WANT_LINKS [PATH]: a build, whose lines "Linking ... static/wiki_filter" must be WANT_LINKS.
build() {
  local label=$1 want=$2 links
  PATH=${3:-$PATH} cmake --build "$build" -j "$jobs" > "$work/build.log" 2>&1
  links=$(grep -c 'Linking CXX executable static/wiki_filter' "$work/build.log" || true)
  if [ "$links" -eq "$want" ] && { [ "$want" -eq 0 ] || grep -q 'link-stamp: linking static/wiki_filter again' "$work/build.log"; }; then
    echo "ok:     $label"
    passed=$((passed + 1))
  else
    echo "FAILED: $label (links of static/wiki_filter: $links, not $want)"
    sed 's/^/  /' "$work/build.log" | tail -n 20
    failed=$((failed + 1))
  fi
}
build "a build with nothing changed links nothing again" 0
build "libc6-dev at another version ($libc+upgraded): the static program is linked again, saying why" 1 \
  "$work/bin:$PATH"
if grep -q "libc6-dev:.* $libc+upgraded" "$build/static/wiki_filter.linked"; then
  echo "ok:     static/wiki_filter.linked names the new version"
  passed=$((passed + 1))
else
  echo "FAILED: static/wiki_filter.linked does not name libc6-dev $libc+upgraded"
  failed=$((failed + 1))
fi
build "back at $libc: linked again" 1
build "then a build links nothing again" 0
echo "relink checks: $passed passed, $failed failed"
[ $failed -eq 0 ]
