#!/usr/bin/env bash
# Tests the packages the way a user takes them: each one is unpacked in a
# scratch folder and its program filters examples/wiki.txt, which must give
# exactly examples/expected_wiki_filtered.txt with status 0 and nothing
# printed. The .deb must also pass lintian without an error or a warning, and
# carry its manual page; the Windows zip's program runs under wine.
# Usage: scripts/test-packages.sh PACKAGE...   (*.deb, *.tar.gz, *.zip)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
example=$root/examples/wiki.txt
expected=$root/examples/expected_wiki_filtered.txt
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

passed=0
failed=0

pass() {
  echo "ok:     $1"
  passed=$((passed + 1))
}

fail() {
  echo "FAILED: $1"
  failed=$((failed + 1))
}

# filters_example LABEL COMMAND...: runs COMMAND in a fresh folder holding the
# example as wiki.txt and compares what it leaves with the expected output.
filters_example() {
  local label=$1
  shift
  local folder
  folder=$(mktemp -d "$scratch/run.XXXXXX")
  cp "$example" "$folder/wiki.txt"
  local status=0
  (cd "$folder" && "$@" > "$scratch/stdout" 2> "$scratch/stderr") || status=$?
  if [ $status -ne 0 ] || [ -s "$scratch/stdout" ] || [ -s "$scratch/stderr" ]; then
    fail "$label: status $status, stdout \"$(cat "$scratch/stdout")\", stderr \"$(cat "$scratch/stderr")\""
  elif ! cmp -s "$folder/wiki_filtered.txt" "$expected"; then
    fail "$label: wiki_filtered.txt differs from examples/expected_wiki_filtered.txt"
  else
    pass "$label"
  fi
}

# has_file LABEL PATH: PATH must be a regular file.
has_file() {
  if [ -f "$2" ]; then pass "$1"; else fail "$1: ${2#"$scratch"/} is missing"; fi
}

test_deb() {
  local deb=$1 name
  name=$(basename "$deb")
  echo "== lintian $name"
  local lint_status=0
  lintian --display-info --fail-on error,warning "$deb" 2> >(grep -v 'running with root privileges' >&2) || lint_status=$?
  if [ $lint_status -eq 0 ]; then pass "$name: lintian reports no error or warning"; else fail "$name: lintian"; fi

  local unpacked=$scratch/deb
  dpkg-deb -x "$deb" "$unpacked"
  filters_example "$name: usr/bin/wiki_filter filters the example" "$unpacked/usr/bin/wiki_filter"
  has_file "$name: manual page" "$unpacked/usr/share/man/man1/wiki_filter.1.gz"
  local version
  version=$(dpkg-deb -f "$deb" Version)
  if MANPAGER=cat MANWIDTH=80 man -l "$unpacked/usr/share/man/man1/wiki_filter.1.gz" 2> /dev/null |
     grep -q "wiki_filter $version"; then
    pass "$name: man -l shows the page of version $version"
  else
    fail "$name: man -l does not show the page of version $version"
  fi
}

test_tarball() {
  local tarball=$1 name
  name=$(basename "$tarball")
  local unpacked=$scratch/tarball
  mkdir -p "$unpacked"
  tar -xzf "$tarball" -C "$unpacked"
  local top=$unpacked/${name%.tar.gz}
  filters_example "$name: bin/wiki_filter filters the example" "$top/bin/wiki_filter"
  has_file "$name: manual page" "$top/share/man/man1/wiki_filter.1.gz"
  has_file "$name: licence" "$top/share/doc/wiki_filter/LICENSE"
}

test_zip() {
  local zip=$1 name
  name=$(basename "$zip")
  local unpacked=$scratch/zip
  mkdir -p "$unpacked"
  unzip -q "$zip" -d "$unpacked"
  local top=$unpacked/${name%.zip}
  # The first start of wine sets up its prefix and talks about it: done apart.
  WINEDEBUG=-all wine cmd /c exit > /dev/null 2>&1 || true
  filters_example "$name: wiki_filter.exe filters the example under wine" \
    env WINEDEBUG=-all wine "$top/wiki_filter.exe"
  has_file "$name: README" "$top/README.txt"
  has_file "$name: licence" "$top/LICENSE.txt"
}

for package in "$@"; do
  case $package in
    *.deb) test_deb "$package" ;;
    *.tar.gz) test_tarball "$package" ;;
    *.zip) test_zip "$package" ;;
    *) fail "$package: not a package this script knows" ;;
  esac
done
for package in "$@"; do
  echo "package: $package ($(stat -c %s "$package") bytes)"
done
echo "package checks: $passed passed, $failed failed"
[ $failed -eq 0 ]
