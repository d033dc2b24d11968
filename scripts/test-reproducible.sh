#!/usr/bin/env bash
# Builds every release artifact twice and compares the two sets byte for
# byte: from two copies of the sources at different paths, one under umask
# 022 and one under umask 077, in other time zones and languages, one after
# the other. Without tests (PACKAGE_TESTS=OFF): `make package` and its kin
# test what they make. Usage: scripts/test-reproducible.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/wiki_filter_reproducible.XXXXXX")
trap 'rm -rf "$work"' EXIT
targets=(package package-aarch64 package-i686 package-windows)

# build NAME UMASK TZ LANGUAGE: the sources as they are now (tracked files
# and new ones git does not ignore) copied to $work/NAME/sources, and every
# artifact made into $work/NAME/dist.
build() {
  local name=$1 mask=$2 zone=$3 language=$4
  local sources=$work/$name/sources
  echo "== $name: umask $mask, TZ=$zone, LC_ALL=$language, in $sources"
  # The copy too is made under the umask, as a clone would be; tar as root
  # keeps the archived modes, so they are dropped.
  (umask "$mask" && mkdir -p "$sources" &&
    (cd "$root" && git ls-files -co --exclude-standard -z | xargs -0 -I{} find {} -maxdepth 0 -type f -print0 |
      tar --null -T - -cf -) | tar --no-same-permissions -xf - -C "$sources")
  (umask "$mask" && cd "$sources" && TZ=$zone LC_ALL=$language PACKAGE_TESTS=OFF \
    make "${targets[@]}" DIST_DIR="$work/$name/dist" > "$work/$name.log" 2>&1) ||
    { tail -n 40 "$work/$name.log"; exit 1; }
}

build first 022 UTC C.UTF-8
build second-copy-elsewhere 077 Pacific/Auckland C

first=$work/first/dist
second=$work/second-copy-elsewhere/dist
differ=0
for artifact in "$first"/*; do
  name=$(basename "$artifact")
  if cmp -s "$artifact" "$second/$name"; then
    echo "same:   $name ($(stat -c %s "$artifact") bytes)"
  else
    echo "DIFFER: $name"
    differ=1
  fi
done
if [ "$(ls "$first")" != "$(ls "$second")" ]; then
  echo "DIFFER: the two builds made different files:"
  diff <(ls "$first") <(ls "$second") || true
  differ=1
fi
[ $differ -eq 0 ] && echo "every artifact is the same in both builds"
exit $differ
