#!/usr/bin/env bash
# Checks that the release in DIST_DIR comes out the same, byte for byte, when
# made again from its own source archive with the same packages: the source
# archive of DIST_DIR is unpacked in another folder under umask 077 and
# released there (`make release`, without the package tests) with no git (a
# git on PATH that fails, GIT_CEILING_DIRECTORIES), in another time zone and
# language. So it checks at once that the source archive makes its release
# (its commit from its file COMMIT) and that the release is reproducible.
# The artifacts are compared first, every file SHA256SUMS lists but the build
# record and the bill of materials, byte for byte; but Debian's own .buildinfo
# and .changes of each dpkg-buildpackage run, which record the time of the
# build (Build-Date) and, in the .changes, that .buildinfo's checksum, are
# compared without those lines (and SHA256SUMS without the lines of those
# two). Then the build record, whose differing
# lines are reported apart: lines of packages (Build-Tools, C-Library,
# C++-Runtime, Packages) that differ while every artifact is the same mean
# that the system's packages changed in a way that changed no byte (a note,
# not a failure); any other line that differs is a failure, and so is a
# differing bill of materials whose record is the same. A DIST_DIR without a
# release gets one first, made from a clone of HEAD under umask 022 (two
# builds instead of one).
# Usage: scripts/test-reproducible.sh DIST_DIR
set -euo pipefail
shopt -s extglob
export LC_ALL=C

dist=$1
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/wiki_filter_reproducible.XXXXXX")
trap 'rm -rf "$work"' EXIT

# release NAME UMASK TZ LANGUAGE SOURCES DIST: makes the release of the
# folder SOURCES under UMASK into DIST, in time zone TZ and language LANGUAGE
# (each script sets the C locale for itself; make and the shell run in
# LANGUAGE), with the environment in EXTRA (name=value words).
release() {
  local name=$1 mask=$2 zone=$3 language=$4 sources=$5 into=$6
  echo "== $name: in $sources, umask $mask, TZ=$zone, LANG=$language"
  (umask "$mask" && cd "$sources" && env "${extra[@]}" TZ="$zone" LANG="$language" LC_ALL="$language" \
    PACKAGE_TESTS=OFF make release DIST_DIR="$into" > "$work/$name.log" 2>&1) ||
    { tail -n 40 "$work/$name.log"; exit 1; }
}

extra=()
if [ ! -f "$dist/SHA256SUMS" ]; then
  echo "== no release in $dist: making one first"
  mkdir -p "$dist"
  (umask 022 && git clone -q --no-hardlinks "$root" "$work/reference")
  release reference 022 UTC C.UTF-8 "$work/reference" "$(cd "$dist" && pwd)"
fi
dist=$(cd "$dist" && pwd)
record=$(ls "$dist"/wiki_filter-*.buildinfo)
version=$(sed -n 's/^Version: //p' "$record")
commit=$(sed -n 's/^Commit: //p' "$record")
archive=$dist/wiki_filter-$version.tar.gz

# The source archive unpacked where no git clone is around it, and no git.
mkdir -p "$work/no-git/bin"
printf '#!/bin/sh\necho "git $*" >&2\nexit 1\n' > "$work/no-git/bin/git"
chmod +x "$work/no-git/bin/git"
(umask 077 && tar -xzf "$archive" -C "$work/no-git")
sources=$work/no-git/wiki_filter-$version
if [ "$(cat "$sources/COMMIT" 2> /dev/null)" != "$commit" ]; then
  echo "DIFFER: the source archive's COMMIT is \"$(cat "$sources/COMMIT" 2> /dev/null)\", the record's commit $commit"
  exit 1
fi
extra=(PATH="$work/no-git/bin:$PATH" GIT_CEILING_DIRECTORIES="$work/no-git")
release from-source-archive 077 Pacific/Auckland C "$sources" "$work/dist"
again=$work/dist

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
  case $name in wiki_filter-*.buildinfo | *.cdx.json) continue ;; esac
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

# The build record: its lines of packages apart from the others.
again_record=$again/$(basename "$record")
if cmp -s "$record" "$again_record"; then
  echo "same:   $(basename "$record")"
  for name in "$(basename "$record" .buildinfo).cdx.json" SHA256SUMS; do
    if cmp -s <(timeless "$dist/$name") <(timeless "$again/$name"); then
      echo "same:   $name"
    else
      echo "DIFFER: $name, made from the same build record"
      differ=1
    fi
  done
else
  # Each line with the field it belongs to ("Packages: libc6-dev ..."), so
  # that lines of packages are told from the others.
  fielded() { awk '/^[^ ]/ { field = $0; sub(/:.*/, "", field) } /^ / { print field ":" $0; next } { print }' "$1"; }
  diff <(fielded "$record") <(fielded "$again_record") | sed -n 's/^\([<>]\) /\1 /p' > "$work/record.diff" || true
  packages=$(grep -E '^[<>] (Build-Tools|C-Library|C\+\+-Runtime|Packages):' "$work/record.diff" || true)
  others=$(grep -vE '^[<>] (Build-Tools|C-Library|C\+\+-Runtime|Packages):' "$work/record.diff" || true)
  if [ -n "$packages" ]; then
    echo "note:   the build records name other packages (< $dist, > made again): the system changed since $dist was made:"
    sed 's/^/          /' <<< "$packages" | head -n 20
    [ $differ -eq 0 ] && echo "        every artifact is the same all the same" ||
      echo "        so the differing artifacts above are not a fault of the build: make the release again, then this test"
  fi
  if [ -n "$others" ]; then
    echo "DIFFER: $(basename "$record") in lines other than packages:"
    sed 's/^/          /' <<< "$others" | head -n 20
    differ=1
  fi
fi
[ $differ -eq 0 ] && echo "every artifact of the release is the same when made again from its source archive (commit $commit), without git"
exit $differ
