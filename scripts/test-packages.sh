#!/usr/bin/env bash
# Tests the release artifacts the way a user takes them: each one is checked
# against its SHA-256 file and unpacked in a scratch folder, and its program
# filters examples/wiki.txt, which must give exactly
# examples/expected_wiki_filtered.txt with status 0 and nothing printed.
#   .deb     lintian reports no error or warning; hardening-check passes on
#            the program; its Depends are what the program needs (for this
#            machine's processor, what scripts/debian-depends.sh derives, the
#            way cross-built packages get theirs) and ask for no C library
#            newer than 2.35; the manual page is there and shows
#   tarball  the program is fully static and runs with nothing but itself;
#            manual page, licence and third-party notices are there
#   zip      the program runs under wine and keeps ASLR and DEP; README,
#            licence and third-party notices are there
# WIKI_FILTER_RUNNER, when set, is put in front of a Linux program of another
# processor (e.g. "qemu-aarch64 -L /usr/aarch64-linux-gnu"); a static program
# gets its first word alone, as it needs no libraries.
# Usage: scripts/test-packages.sh ARTIFACT...   (*.deb, *.tar.gz, *.zip)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
example=$root/examples/wiki.txt
expected=$root/examples/expected_wiki_filtered.txt
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
read -r -a runner <<< "${WIKI_FILTER_RUNNER:-}"
static_runner=("${runner[@]:0:1}")

# The newest C library the .deb may ask for: Ubuntu 22.04 LTS has 2.35.
NEWEST_LIBC=2.35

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

# check LABEL COMMAND...: passes when COMMAND succeeds.
check() {
  local label=$1
  shift
  if "$@"; then pass "$label"; else fail "$label"; fi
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

# The version a Depends field asks of a package ("libc6 (>= 2.34), ..." -> 2.34).
version_asked() {
  sed -n "s/.*\\b$2 (>= \\([^)]*\\)).*/\\1/p" <<< "$1"
}

test_deb() {
  local deb=$1 name
  name=$(basename "$deb")
  echo "== lintian $name"
  local lint_status=0
  lintian --display-info --fail-on error,warning "$deb" 2> >(grep -v 'running with root privileges' >&2) || lint_status=$?
  if [ $lint_status -eq 0 ]; then pass "$name: lintian reports no error or warning"; else fail "$name: lintian"; fi

  local unpacked=$scratch/deb.$name
  dpkg-deb -x "$deb" "$unpacked"
  local program=$unpacked/usr/bin/wiki_filter
  echo "== hardening-check $name"
  check "$name: hardening-check --nocfprotection passes" hardening-check --nocfprotection "$program"
  filters_example "$name: usr/bin/wiki_filter filters the example" "${runner[@]}" "$program"

  local depends libc architecture
  depends=$(dpkg-deb -f "$deb" Depends)
  architecture=$(dpkg-deb -f "$deb" Architecture)
  echo "$name: Architecture: $architecture; Depends: $depends"
  libc=$(version_asked "$depends" libc6)
  if [ -n "$libc" ] && dpkg --compare-versions "$libc" le "$NEWEST_LIBC"; then
    pass "$name: asks for libc6 $libc, no newer than $NEWEST_LIBC"
  else
    fail "$name: asks for libc6 \"$libc\", newer than $NEWEST_LIBC or none"
  fi
  if [ "$architecture" = "$(dpkg --print-architecture)" ]; then
    local derived
    derived=$("$root/scripts/debian-depends.sh" objdump "$program")
    if [ "$derived" = "$depends" ]; then
      pass "$name: the Depends derived from symbol versions are dpkg-shlibdeps's"
    else
      fail "$name: derived \"$derived\" but dpkg-shlibdeps gave \"$depends\""
    fi
  fi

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
  local unpacked=$scratch/tarball.$name
  mkdir -p "$unpacked"
  tar -xzf "$tarball" -C "$unpacked"
  local top=$unpacked/${name%.tar.gz}
  local program=$top/bin/wiki_filter
  if readelf -l "$program" | grep -q 'INTERP' || readelf -d "$program" | grep -q 'NEEDED'; then
    fail "$name: bin/wiki_filter needs a dynamic loader or libraries"
  else
    pass "$name: bin/wiki_filter is fully static"
  fi
  filters_example "$name: bin/wiki_filter filters the example with nothing else installed" \
    "${static_runner[@]}" "$program"
  has_file "$name: manual page" "$top/share/man/man1/wiki_filter.1.gz"
  has_file "$name: licence" "$top/share/doc/wiki_filter/LICENSE"
  has_file "$name: third-party notices" "$top/share/doc/wiki_filter/THIRD_PARTY_NOTICES.txt"
}

test_zip() {
  local zip=$1 name
  name=$(basename "$zip")
  local unpacked=$scratch/zip.$name
  mkdir -p "$unpacked"
  unzip -q "$zip" -d "$unpacked"
  local top=$unpacked/${name%.zip}
  # The first start of wine sets up its prefix and talks about it: done apart.
  WINEDEBUG=-all wine cmd /c exit > /dev/null 2>&1 || true
  filters_example "$name: wiki_filter.exe filters the example under wine" \
    env WINEDEBUG=-all wine "$top/wiki_filter.exe"
  local characteristics
  characteristics=$(x86_64-w64-mingw32-objdump -p "$top/wiki_filter.exe" | sed -n '/^DllCharacteristics/,/^[A-Z]/p')
  for flag in DYNAMIC_BASE HIGH_ENTROPY_VA NX_COMPAT; do
    check "$name: wiki_filter.exe has $flag" grep -q "$flag" <<< "$characteristics"
  done
  has_file "$name: README" "$top/README.txt"
  has_file "$name: licence" "$top/LICENSE.txt"
  has_file "$name: third-party notices" "$top/THIRD_PARTY_NOTICES.txt"
}

if [ $# -eq 0 ]; then
  fail "no artifact given to test"
fi
for artifact in "$@"; do
  check "$(basename "$artifact"): sha256sum -c accepts its checksum" \
    bash -c 'cd "$(dirname "$1")" && sha256sum --quiet -c "$(basename "$1").sha256"' _ "$artifact"
  case $artifact in
    *.deb) test_deb "$artifact" ;;
    *.tar.gz) test_tarball "$artifact" ;;
    *.zip) test_zip "$artifact" ;;
    *) fail "$artifact: not an artifact this script knows" ;;
  esac
done
echo "package checks: $passed passed, $failed failed"
[ $failed -eq 0 ]
