#!/usr/bin/env bash
# Runs `make run` and `make test` as on a system that is not Debian, with no dpkg and
# no apt on PATH, no cmake, or clang++ alone and no mandoc or man (CONTRIBUTING.md, Packages on Debian).
# Usage: scripts/test-without-apt.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/wiki_filter_without_apt.XXXXXX")
trap 'rm -rf "$work"' EXIT

# bin_without PATTERN: a folder of links to every command on PATH whose name
# does not match PATTERN (an extended regular expression, matched in part).
bin_without() {
  local bin=$work/bin.$RANDOM
  mkdir -p "$bin"
  local dir command name
  IFS=: read -r -a dirs <<< "$PATH"
  for dir in "${dirs[@]}"; do
    for command in "$dir"/*; do
      name=${command##*/}
      if [ -x "$command" ] && [ ! -e "$bin/$name" ] && [[ ! $name =~ $1 ]]; then
        ln -s "$command" "$bin/$name"
      fi
    done
  done
  echo "$bin"
}

failed=0
no_apt=$(bin_without '^(dpkg|apt)')
cd "$root"
if PATH=$no_apt make run BUILD_DIR="$work/build" > "$work/run.log" 2>&1 &&
   grep -q 'Cat' "$work/build/example/wiki_filtered.txt"; then
  echo "ok:     make run builds and filters the example with no dpkg and no apt on PATH"
else
  echo "FAILED: make run with no dpkg and no apt on PATH:"
  tail -n 20 "$work/run.log"
  failed=1
fi

no_cmake=$(bin_without '^(dpkg|apt|cmake)')
if PATH=$no_cmake make run BUILD_DIR="$work/build-no-cmake" > "$work/no-cmake.log" 2>&1; then
  echo "FAILED: make run went on without cmake"
  failed=1
elif [ "$(grep -c . "$work/no-cmake.log" | tr -d ' ')" -le 2 ] && grep -q '^cmake not found' "$work/no-cmake.log"; then
  echo "ok:     without cmake, make run stops with one line naming it: $(head -n 1 "$work/no-cmake.log")"
else
  echo "FAILED: without cmake, make run said:"
  cat "$work/no-cmake.log"
  failed=1
fi
# Every C++ compiler but clang++ taken away (g++, c++ and their kin, and the
# C compilers), and mandoc and man.
clang_only=$(bin_without '^(dpkg|apt|g\+\+|c\+\+|gcc|cc$|cpp|x86_64-linux-gnu-(g|c)|mandoc$|man$)')
if [ ! -e "$clang_only/clang++" ]; then
  echo "FAILED: no clang++ on PATH to build with (Debian package clang)"
  exit 1
fi
if PATH=$clang_only make run BUILD_DIR="$work/build-clang-run" > "$work/clang-run.log" 2>&1 &&
   grep -q 'clang' <<< "$(grep '^CMAKE_CXX_COMPILER:' "$work/build-clang-run/CMakeCache.txt")" &&
   grep -q 'Cat' "$work/build-clang-run/example/wiki_filtered.txt"; then
  echo "ok:     with clang++ as the only compiler, make run builds with it and filters the example"
else
  echo "FAILED: make run with clang++ as the only compiler:"
  tail -n 20 "$work/clang-run.log"
  failed=1
fi
if PATH=$clang_only make test BUILD_DIR="$work/build-clang" > "$work/clang.log" 2>&1 &&
     grep -q 'clang' <<< "$(grep '^CMAKE_CXX_COMPILER:' "$work/build-clang/CMakeCache.txt")" &&
     grep -q '^  man_page: mandoc is not installed (Debian package mandoc)$' "$work/clang.log"; then
  echo "ok:     with clang++ as the only compiler and no mandoc and no man, make test passes; it says:"
  grep -E '^left out' "$work/clang.log" | sed 's/^/  /' || true
  sed -n '/^Skipped tests/,$p' "$work/clang.log" | grep -E 'man_page|manual page'
else
  echo "FAILED: make test with clang++ as the only compiler and no mandoc and no man:"
  grep -E '^(CMAKE_CXX_COMPILER):' "$work/build-clang/CMakeCache.txt" 2> /dev/null || true
  tail -n 30 "$work/clang.log"
  failed=1
fi
exit $failed
