#!/usr/bin/env bash
# Tests the release artifacts the way a user takes them (docs/releasing.md, What
# test-packages checks); WIKI_FILTER_RUNNER runs a Linux program of another processor.
# Usage: scripts/test-packages.sh ARTIFACT...   (*.deb, *.changes, *.tar.gz, *.zip, ...)
set -euo pipefail
export LC_ALL=C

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
pass() { echo "ok:     $1"; passed=$((passed + 1)); }
fail() { echo "FAILED: $1"; failed=$((failed + 1)); }
# check LABEL COMMAND...: passes when COMMAND succeeds.
check() { if "${@:2}"; then pass "$1"; else fail "$1"; fi; }

# filters_example LABEL COMMAND...: runs COMMAND in a fresh folder holding the
# example as wiki.txt and compares what it leaves with the expected output.
filters_example() {
  local label=$1 folder status=0
  shift
  folder=$(mktemp -d "$scratch/run.XXXXXX")
  cp "$example" "$folder/wiki.txt"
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
has_file() { if [ -f "$2" ]; then pass "$1"; else fail "$1: ${2#"$scratch"/} is missing"; fi; }
# The version a Depends field asks of a package ("libc6 (>= 2.34), ..." -> 2.34).
version_asked() { sed -n "s/.*\\b$2 (>= \\([^)]*\\)).*/\\1/p" <<< "$1"; }

# check_tar_layout NAME TARBALL TOP: the first entry is the folder TOP/, every
# other is under it and none comes twice; all are owned by root (0/0) and
# have one time stamp, SOURCE_DATE_EPOCH where that is set.
check_tar_layout() {
  local name=$1 tarball=$2 top=$3 listing first
  listing=$(tar --numeric-owner --full-time -tvzf "$tarball")
  first=$(tar -tzf "$tarball" | sed -n 1p)
  if [ "$first" = "$top/" ] && [ "$(head -c 1 <<< "$listing")" = d ]; then
    pass "$name: the top folder $top/ is the first entry"
  else
    fail "$name: the first entry is \"$first\", not the folder $top/"
  fi
  local stray twice
  stray=$(tar -tzf "$tarball" | grep -v "^$top/" | sed -n 1,3p || true)
  twice=$(tar -tzf "$tarball" | sort | uniq -d | sed -n 1,3p)
  if [ -z "$stray" ] && [ -z "$twice" ]; then
    pass "$name: every entry is under $top/, and none comes twice"
  else
    fail "$name: entries outside $top/ (${stray//$'\n'/ }) or twice (${twice//$'\n'/ })"
  fi
  local owners times
  owners=$(awk '{ print $2 }' <<< "$listing" | sort -u | paste -sd' ' -)
  times=$(awk '{ print $4 " " $5 }' <<< "$listing" | sort -u)
  local want_time=""
  [ -n "${SOURCE_DATE_EPOCH:-}" ] && want_time=$(date -u -d "@$SOURCE_DATE_EPOCH" '+%Y-%m-%d %H:%M:%S')
  if [ "$owners" = 0/0 ] && [ "$(wc -l <<< "$times")" -eq 1 ] && { [ -z "$want_time" ] || [ "$times" = "$want_time" ]; }; then
    pass "$name: every entry owned by 0/0, of one time stamp ($times)"
  else
    fail "$name: owners \"$owners\", time stamps \"${times//$'\n'/, }\" (SOURCE_DATE_EPOCH: ${want_time:-not set})"
  fi
}

# The runner of a program of the Debian architecture given, on this machine.
deb_runner() {
  case $1 in
    "$(dpkg --print-architecture)") ;;
    arm64) echo "qemu-aarch64 -L /usr/aarch64-linux-gnu" ;;
    i386) echo "qemu-i386 -L /" ;;
    *) echo "no-runner-for-$1" ;;
  esac
}

test_changes() {
  local changes=$1 name
  name=$(basename "$changes")
  local orig source_archive
  orig=$(sed -n 's/^ [0-9a-f]\{64\} [0-9]* \(.*\.orig\.tar\.gz\)$/\1/p' "$changes" | sed -n 1p)
  if [ -n "$orig" ]; then
    source_archive=$(dirname "$changes")/$(sed 's/^wiki-filter_\(.*\)\.orig\.tar\.gz$/wiki_filter-\1.tar.gz/' <<< "$orig")
    if [ ! -f "$source_archive" ]; then
      echo "note:   $name: no $(basename "$source_archive") beside it to compare $orig with"
    elif cmp -s "$(dirname "$changes")/$orig" "$source_archive"; then
      pass "$name: $orig is the source archive $(basename "$source_archive") byte for byte"
    else
      fail "$name: $orig differs from the source archive $(basename "$source_archive")"
    fi
  fi
}

test_deb() {
  local deb=$1 name
  name=$(basename "$deb")
  local unpacked=$scratch/deb.$name
  dpkg-deb -x "$deb" "$unpacked"
  local program=$unpacked/usr/bin/wiki_filter
  local depends libc architecture
  depends=$(dpkg-deb -f "$deb" Depends)
  architecture=$(dpkg-deb -f "$deb" Architecture)
  local deb_runner
  read -r -a deb_runner <<< "$(deb_runner "$architecture")"
  filters_example "$name: usr/bin/wiki_filter filters the example" "${deb_runner[@]}" "$program"

  echo "$name: Architecture: $architecture; Depends: $depends"
  libc=$(version_asked "$depends" libc6)
  if [ -n "$libc" ] && dpkg --compare-versions "$libc" le "$NEWEST_LIBC"; then
    pass "$name: asks for libc6 $libc, no newer than $NEWEST_LIBC"
  else
    fail "$name: asks for libc6 \"$libc\", newer than $NEWEST_LIBC or none"
  fi
}

test_tarball() {
  local tarball=$1 name
  name=$(basename "$tarball")
  check_tar_layout "$name" "$tarball" "${name%.tar.gz}"
  local unpacked=$scratch/tarball.$name
  mkdir -p "$unpacked"
  tar -xzf "$tarball" -C "$unpacked"
  local top=$unpacked/${name%.tar.gz}
  # Every program of bin/ is fully static, and has its manual page.
  local program
  for program in "$top"/bin/*; do
    if readelf -l "$program" | grep -q 'INTERP' || readelf -d "$program" | grep -q 'NEEDED'; then
      fail "$name: bin/${program##*/} needs a dynamic loader or libraries"
    else
      pass "$name: bin/${program##*/} is fully static"
    fi
    has_file "$name: manual page of ${program##*/}" "$top/share/man/man1/${program##*/}.1.gz"
  done
  filters_example "$name: bin/wiki_filter filters the example with nothing else installed" \
    "${static_runner[@]}" "$top/bin/wiki_filter"
  has_file "$name: licence" "$top/share/doc/wiki_filter/LICENSE"
  local notices=$top/share/doc/wiki_filter/THIRD_PARTY_NOTICES.txt
  has_file "$name: third-party notices" "$notices"
  # The entry of the package that gave libc.a: "  libc6-dev:arm64 2.36-...",
  # then "      from glibc ...; crti.o crtn.o libc.a rcrt1.o, ...".
  local libc
  libc=$(grep -B 1 -E '^      from .*[ ;]libc\.a[ ,]' "$notices" 2> /dev/null | sed -n 's/^  \([^ ]\+ [^ ]\+\)$/\1/p')
  if [ -n "$libc" ] && ! grep -q '@[A-Z]*@' "$notices"; then
    pass "$name: the notices name the C library linked: $libc"
  else
    fail "$name: the notices name no package that gave libc.a, or keep a @PLACEHOLDER@"
  fi
}

# The source archive, as scripts/make-source-archive.sh packs it.
test_source_archive() {
  local archive=$1 name commit
  name=$(basename "$archive")
  check_tar_layout "$name" "$archive" "${name%.tar.gz}"
  commit=$(tar -xOzf "$archive" "${name%.tar.gz}/COMMIT" 2> /dev/null || true)
  check "$name: COMMIT names a commit (\"$commit\")" test -n "$(grep -xE '[0-9a-f]{40}' <<< "$commit")"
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
  # wiki_filter_dump.exe turns the example export into its expected output.
  local example_dir=$scratch/zip-export.$name
  mkdir -p "$example_dir"
  cp "$root/examples/export.xml" "$example_dir/"
  if (cd "$example_dir" && WINEDEBUG=-all wine "$top/wiki_filter_dump.exe" -q export.xml > /dev/null 2>&1) &&
    cmp -s "$example_dir/wiki_filtered.txt" "$root/examples/expected_export_filtered.txt"; then
    pass "$name: wiki_filter_dump.exe filters the example export under wine"
  else
    fail "$name: wiki_filter_dump.exe does not turn examples/export.xml into examples/expected_export_filtered.txt"
  fi
  local characteristics program dlls
  for program in wiki_filter.exe wiki_filter_dump.exe; do
    characteristics=$(x86_64-w64-mingw32-objdump -p "$top/$program" | sed -n '/^DllCharacteristics/,/^[A-Z]/p')
    for flag in DYNAMIC_BASE HIGH_ENTROPY_VA NX_COMPAT; do
      check "$name: $program has $flag" grep -q "$flag" <<< "$characteristics"
    done
    # Self-contained: no DLL beyond Windows' own.
    dlls=$(x86_64-w64-mingw32-objdump -p "$top/$program" | sed -n 's/^\tDLL Name: //p' |
      grep -viE '^(KERNEL32|msvcrt|SHELL32)\.dll$' | paste -sd' ' - || true)
    if [ -z "$dlls" ]; then pass "$name: $program needs no DLL beyond Windows' own"; else fail "$name: $program needs $dlls"; fi
  done
  has_file "$name: wiki_filter_dump's manual" "$top/wiki_filter_dump.txt"
  local twice
  twice=$(unzip -Z1 "$zip" | sort | uniq -d | sed -n 1,3p)
  if [ -z "$twice" ]; then pass "$name: no entry twice"; else fail "$name: entries twice: ${twice//$'\n'/ }"; fi
  has_file "$name: README" "$top/README.txt"
  # Plain text as Notepad shows it: every line ends in CR LF, and no
  # Markdown is left (fences, headings, links, table rows).
  local lines crlf markdown
  lines=$(wc -l < "$top/README.txt")
  crlf=$(grep -c $'\r$' "$top/README.txt" || true)
  markdown=$(grep -nE '^(```|#+ |\|)|\]\(' "$top/README.txt" | sed -n 1,3p || true)
  if [ "$lines" -gt 0 ] && [ "$crlf" -eq "$lines" ] && [ -z "$markdown" ]; then
    pass "$name: README.txt is plain text, $lines lines, each ending in CR LF"
  else
    fail "$name: README.txt: $crlf of $lines lines end in CR LF; Markdown left: ${markdown//$'\n'/ }"
  fi
  has_file "$name: licence" "$top/LICENSE.txt"
  has_file "$name: third-party notices" "$top/THIRD_PARTY_NOTICES.txt"
  local text
  for text in LICENSE.txt CHANGELOG.txt THIRD_PARTY_NOTICES.txt; do
    [ -f "$top/$text" ] || continue
    lines=$(wc -l < "$top/$text")
    crlf=$(grep -c $'\r$' "$top/$text" || true)
    if [ "$lines" -gt 0 ] && [ "$crlf" -eq "$lines" ] && [ "$(tail -c 2 "$top/$text" | od -An -c | tr -d ' ')" = '\r\n' ]; then
      pass "$name: $text ends each of its $lines lines in CR LF"
    else
      fail "$name: $text: $crlf of $lines lines end in CR LF"
    fi
  done
}

if [ $# -eq 0 ]; then
  fail "no artifact given to test"
fi
for artifact in "$@"; do
  check "$(basename "$artifact"): sha256sum -c accepts its checksum" \
    bash -c 'cd "$(dirname "$1")" && sha256sum --quiet -c "$(basename "$1").sha256"' _ "$artifact"
  if [[ $(basename "$artifact") =~ ^wiki_filter-[0-9.]+\.tar\.gz$ ]]; then
    test_source_archive "$artifact"
    continue
  fi
  case $artifact in
    *.changes) test_changes "$artifact" ;;
    *.dsc | *.orig.tar.gz | *.debian.tar.xz | *.buildinfo) ;;
    *.deb) test_deb "$artifact" ;;
    *.tar.gz) test_tarball "$artifact" ;;
    *.zip) test_zip "$artifact" ;;
    *) fail "$artifact: not an artifact this script knows" ;;
  esac
done
echo "package checks: $passed passed, $failed failed"
[ $failed -eq 0 ]
