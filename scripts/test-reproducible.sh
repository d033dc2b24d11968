#!/usr/bin/env bash
# Checks that the release in DIST_DIR comes out the same, byte for byte, when
# made again from the same commit with the same packages: the commit its
# build record names is cloned to another folder and released there
# (`make release`, without the package tests) under umask 077, in another
# time zone and language, and every file listed in DIST_DIR/SHA256SUMS, the
# build record among them, is compared byte for byte; but Debian's own
# .buildinfo and .changes of each dpkg-buildpackage run, which record the time
# of the build (Build-Date) and, in the .changes, that .buildinfo's checksum,
# are compared without those lines (and SHA256SUMS without the lines of those
# two). The two build records are compared
# first: where they differ, the packages installed changed since DIST_DIR was
# made (a security update, say), which the same bytes cannot be asked of, and
# the script says so. A DIST_DIR without a release gets one first, made the
# same way from a clone under umask 022 (two builds instead of one).
# Usage: scripts/test-reproducible.sh DIST_DIR
set -euo pipefail
shopt -s extglob
export LC_ALL=C

dist=$1
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/wiki_filter_reproducible.XXXXXX")
trap 'rm -rf "$work"' EXIT

# release NAME UMASK TZ LANGUAGE COMMIT DIST: COMMIT cloned to $work/NAME
# under UMASK and released there into DIST, in time zone TZ and language
# LANGUAGE (each script sets the C locale for itself; make and the shell run
# in LANGUAGE).
release() {
  local name=$1 mask=$2 zone=$3 language=$4 commit=$5 into=$6
  local sources=$work/$name
  echo "== $name: commit $commit, umask $mask, TZ=$zone, LANG=$language, in $sources"
  (umask "$mask" && git clone -q --no-hardlinks "$root" "$sources" && git -C "$sources" checkout -q "$commit")
  (umask "$mask" && cd "$sources" && TZ=$zone LANG=$language LC_ALL=$language PACKAGE_TESTS=OFF \
    make release DIST_DIR="$into" > "$work/$name.log" 2>&1) ||
    { tail -n 40 "$work/$name.log"; exit 1; }
}

if [ ! -f "$dist/SHA256SUMS" ]; then
  echo "== no release in $dist: making one first"
  mkdir -p "$dist"
  release reference 022 UTC C.UTF-8 "$(git -C "$root" rev-parse HEAD)" "$(cd "$dist" && pwd)"
fi
dist=$(cd "$dist" && pwd)
record=$(ls "$dist"/wiki_filter-*.buildinfo)
commit=$(sed -n 's/^Commit: //p' "$record")
release again-elsewhere 077 Pacific/Auckland C "$commit" "$work/dist"

again=$work/dist
if ! cmp -s "$record" "$again/$(basename "$record")"; then
  if ! diff <(grep -v '^ [0-9a-f]\{64\} ' "$record") <(grep -v '^ [0-9a-f]\{64\} ' "$again/$(basename "$record")") > "$work/record.diff"; then
    echo "DIFFER: the build records name other packages: the system changed since $dist was made, so its bytes"
    echo "        cannot be asked for again; make the release again (make release) and then this test:"
    sed 's/^/        /' "$work/record.diff" | head -n 20
    exit 1
  fi
fi
# Debian's own .buildinfo of each build records when it was made (Build-Date),
# and the .changes of that build its checksums: these two are compared
# without those lines, every other file byte for byte.
timeless() {
  case $1 in
    */wiki-filter_*.buildinfo) grep -v '^Build-Date: ' "$1" ;;
    */wiki-filter_*.changes) grep -v ' wiki-filter_[^ ]*\.buildinfo$' "$1" ;;
    */SHA256SUMS) grep -v ' wiki-filter_[^ ]*\.\(buildinfo\|changes\)$' "$1" ;;
    *) cat "$1" ;;
  esac
}
differ=0
while read -r _ name; do
  if cmp -s "$dist/$name" "$again/$name"; then
    echo "same:   $name ($(stat -c %s "$dist/$name") bytes)"
  elif [[ $name == wiki-filter_*.@(buildinfo|changes) ]] && cmp -s <(timeless "$dist/$name") <(timeless "$again/$name"); then
    echo "same:   $name but for the time of the build ($(stat -c %s "$dist/$name") bytes)"
  else
    echo "DIFFER: $name"
    diff <(timeless "$dist/$name") <(timeless "$again/$name") 2> /dev/null | head -n 10 || true
    differ=1
  fi
done < "$dist/SHA256SUMS"
if ! cmp -s <(timeless "$dist/SHA256SUMS") <(timeless "$again/SHA256SUMS"); then
  echo "DIFFER: SHA256SUMS lists other files:"
  diff "$dist/SHA256SUMS" "$again/SHA256SUMS" || true
  differ=1
fi
[ $differ -eq 0 ] && echo "every file of the release is the same when made again from commit $commit"
exit $differ
