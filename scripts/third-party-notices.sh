#!/usr/bin/env bash
# Writes the third-party notices of an archive's programs from their template and the
# lists of program-packages.sh (docs/releasing.md, The static programs and third-party notices).
# Usage: scripts/third-party-notices.sh TEMPLATE OUTPUT PACKAGES...
set -euo pipefail
export LC_ALL=C

template=$1
output=$2
shift 2
for file in "$template" "$@"; do
  if [ ! -s "$file" ]; then
    echo "third-party-notices: $file is missing or empty" >&2
    exit 1
  fi
done

# The packages that gave the programs more than headers, one line each,
# the uses of several programs joined.
noticed=$(awk -F'\t' '$4 !~ /^[0-9]+ headers?$/' "$@" | sort -u | awk -F'\t' '
    { key = $1 "\t" $2 "\t" $3; if (!(key in use)) order[++n] = key; else if (index("; " use[key] "; ", "; " $4 "; ") == 0) $4 = use[key] "; " $4; else $4 = use[key]; use[key] = $4 }
    END { for (i = 1; i <= n; ++i) print order[i] "\t" use[order[i]] }')
entries=$(awk -F'\t' '{ print "  " $1 " " $2; print "      from " $3 "; " $4 }' <<< "$noticed" |
  fold -s -w 78 | awk '/^  [^ ]/ || /^      / { print; next } { print "      " $0 }' | sed 's/ *$//')

# The sources of what is not a tool: "glibc 2.36-9+deb12u14", or
# "gcc-12-cross 14cross1, built using gcc-12 (= 12.2.0-14)".
libraries=$(awk -F'\t' '$4 !~ /^(compiler|assembler|linker)( (compiler|assembler|linker))*$/ { print $3 }' <<< "$noticed")
sources=$(sed -e 's/, built using /\n/' <<< "$libraries" | tr ',' '\n' | sed -e 's/^ *//' -e 's/ (= / /' -e 's/)$//' |
  sort -u | while read -r name version; do
    echo "  $name $version: apt-get source $name=$version"
    echo "    https://snapshot.debian.org/package/$name/${version//+/%2B}/"
  done)

# Every library's section: one of its source names on a "Debian source packages:" line.
sections=" $(sed -n 's/^Debian source packages\?: //p' "$template" | tr ',\n' '  ') "
while read -r library; do
  [ -n "$library" ] || continue
  found=0
  for name in $(sed -e 's/ (= [^)]*)//g' -e 's/, built using / /' -e 's/,/ /g' <<< "$library" | awk '{ print $1; for (i = 3; i <= NF; ++i) print $i }'); do
    [[ $sections == *" $name "* ]] && found=1
  done
  if [ $found -eq 0 ]; then
    echo "third-party-notices: $template has no section for the library from $library:" \
      "give it one, with a line \"Debian source packages: ${library%% *}\"" >&2
    exit 1
  fi
done <<< "$libraries"

mkdir -p "$(dirname "$output")"
awk -v entries="$entries" -v sources="$sources" '
  $0 == "@PACKAGES@" { print entries; next }
  $0 == "@SOURCES@" { print sources; next }
  { print }
' "$template" > "$output.tmp"
mv "$output.tmp" "$output"
