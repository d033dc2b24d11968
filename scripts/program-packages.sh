#!/usr/bin/env bash
# Lists into OUTPUT the Debian packages whose code went into one built program, one a
# line: package, version, source (with Built-Using), use, tab-separated, from the tools,
# the compiler's dependency files and the linker's map (docs/releasing.md, The static
# programs and third-party notices). A file outside the trees that no package holds stops it.
# Usage: scripts/program-packages.sh OUTPUT BUILD_DIR COMPILER MAP OBJECT_DIR...
set -euo pipefail
export LC_ALL=C

output=$1
build_dir=$(realpath -s "$2")
compiler=$3
map=$4
shift 4
root=$(cd "$(dirname "$0")/.." && pwd)

if [ ! -s "$map" ]; then
  echo "program-packages: no linker map at $map" >&2
  exit 1
fi
if ! command -v dpkg-query > /dev/null 2>&1; then
  echo "program-packages: dpkg-query not found: the packages are Debian's (Debian package dpkg)" >&2
  exit 1
fi

# Each file as "USE<TAB>PATH", USE being a tool's role, "linked" or "header".
files=$(mktemp)
trap 'rm -f "$files" "$files".*' EXIT

# The tools: the driver, and the compiler proper, assembler and linker it runs.
tool_path() {
  local path
  path=$("$compiler" -print-prog-name="$1")
  [[ $path == /* ]] || path=$(command -v "$path")
  readlink -f "$path"
}
{
  printf 'compiler\t%s\n' "$(readlink -f "$(command -v "$compiler")")"
  printf 'compiler\t%s\n' "$(tool_path cc1plus)"
  printf 'assembler\t%s\n' "$(tool_path as)"
  printf 'linker\t%s\n' "$(tool_path ld)"
} >> "$files"

# The linker's inputs: objects and shared libraries it loaded; archives only
# where it took a member ("archive(member)" lines at the head of the map).
awk '
  /^Memory Configuration/ { in_members = 0 }
  NR == 1 { in_members = 1 }
  in_members && /^\/[^ (]*\(/ { sub(/\(.*/, ""); print "linked\t" $0; next }
  /^LOAD \// { path = substr($0, 6); if (path !~ /\.a$/) print "linked\t" path }
' "$map" >> "$files"

# The headers, from the dependency files ("object: source header \" lines).
depfiles=$(find "$@" -name '*.d' -type f | sort)
if [ -z "$depfiles" ]; then
  echo "program-packages: no dependency files (*.d) under $*" >&2
  exit 1
fi
# shellcheck disable=SC2086
sed -e 's/^[^:]*: *//' -e 's/\\$//' $depfiles | tr -s ' \t' '\n\n' | grep '^/' | sort -u |
  sed 's/^/header\t/' >> "$files"

# Paths made plain (no "..") but not resolved, as dpkg lists them; the
# project's own files dropped.
while IFS=$'\t' read -r use path; do
  path=$(realpath -s -m "$path")
  case $path in
    "$build_dir"/* | "$root"/*) ;;
    *) printf '%s\t%s\n' "$use" "$path" ;;
  esac
done < "$files" | sort -u > "$files.plain"

# The package of each path: dpkg -S on the path as it is, else resolved
# through its links (merged /usr: /lib is /usr/lib), else with /usr added or
# taken away.
owner() {
  local path=$1 candidate found
  for candidate in "$path" "$(readlink -f "$path")" "/usr$path" "${path#/usr}"; do
    found=$(dpkg-query -S "$candidate" 2> /dev/null | grep -v '^diversion by' | sed -n "s|^\\(.*\\): $candidate\$|\\1|p" |
      head -n 1)
    if [ -n "$found" ]; then
      echo "$found"
      return 0
    fi
  done
  return 1
}
# One dpkg-query call for every path found as it is; the few others one by one.
cut -f2 "$files.plain" | sort -u | xargs -r dpkg-query -S 2> /dev/null | grep -v '^diversion by' |
  sed -n 's/^\(.*\): \(\/.*\)$/\2\t\1/p' | sort -u > "$files.owners" || true
while IFS=$'\t' read -r use path; do
  packages=$(awk -F'\t' -v path="$path" '$1 == path { print $2; exit }' "$files.owners")
  if [ -z "$packages" ] && ! packages=$(owner "$path"); then
    echo "program-packages: no Debian package holds $path ($use)" >&2
    exit 1
  fi
  printf '%s\t%s\t%s\n' "$packages" "$use" "$path"
done < "$files.plain" > "$files.owned"
# A file of packages of two architectures ("libc6-dev:amd64, libc6-dev:arm64"): docs/releasing.md.
awk -F'\t' '
  NR == FNR { if ($1 !~ /, /) alone[$1] = 1; next }
  {
    n = split($1, owners, /, /)
    chosen = owners[1]
    for (i = n; i >= 1; --i) if (owners[i] in alone) chosen = owners[i]
    print chosen "\t" $2 "\t" $3
  }
' "$files.owned" "$files.owned" > "$files.used"

# One line per package.
cut -f1 "$files.used" | sort -u | while read -r package; do
  fields=$(dpkg-query -W -f='${Version}\t${source:Package} ${source:Version}\t${Built-Using}' "$package")
  IFS=$'\t' read -r version source built_using <<< "$fields"
  [ -n "$built_using" ] && source="$source, built using $built_using"
  tools=$(awk -F'\t' -v p="$package" '$1 == p && $2 != "linked" && $2 != "header" { print $2 }' "$files.used" |
    sort -u | paste -sd' ' -)
  linked=$(awk -F'\t' -v p="$package" '$1 == p && $2 == "linked" { n = split($3, part, "/"); print part[n] }' "$files.used" |
    sort -u | paste -sd' ' -)
  headers=$(awk -F'\t' -v p="$package" '$1 == p && $2 == "header"' "$files.used" | wc -l)
  use=$tools
  [ -n "$linked" ] && use="${use:+$use }$linked"
  [ "$headers" -gt 0 ] && use="${use:+$use, }$headers header$([ "$headers" -eq 1 ] || echo s)"
  printf '%s\t%s\t%s\t%s\n' "$package" "$version" "$source" "$use"
done > "$output.tmp"
mv "$output.tmp" "$output"
