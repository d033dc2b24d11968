#!/usr/bin/env bash
# Makes the release of the commit checked out into DIST_DIR, from fresh build
# trees (so that the system's libraries as they are now are linked in, an
# updated C library among them), and checks it:
#   1. the source archive wiki_filter-<version>.tar.gz
#      (scripts/make-source-archive.sh), tested as a user takes it unless
#      PACKAGE_TESTS=OFF
#   2. every artifact of every platform (scripts/make-packages.sh native,
#      aarch64, i686, windows: the static tarballs and the zip; debian: the
#      source package, whose orig tarball is that source archive, and its
#      .debs for amd64, arm64 and i386, with Debian's .buildinfo and .changes),
#      each tested likewise, each with its .sha256 file
#   3. the build record wiki_filter-<version>.buildinfo
#      (scripts/write-buildinfo.sh), and a check that the notices in each
#      archive name the same package versions as the record
#   4. SHA256SUMS over all of them, and `sha256sum -c SHA256SUMS`
# Earlier artifacts of any version are removed from DIST_DIR first. The
# tracked files must be committed: the record names the commit, and the
# source archive is made of it. A C library newer than the installed one in
# the archive is pointed out, as the release would not carry its fixes.
# Usage: scripts/make-release.sh DIST_DIR
set -euo pipefail

dist=$1
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# shellcheck source=release-env.sh
. scripts/release-env.sh
platforms=(native aarch64 i686 windows debian)

if ! command -v git > /dev/null 2>&1 || ! git rev-parse --verify -q HEAD > /dev/null; then
  echo "make-release: a release is made in a git clone (Debian package git): the build record names its commit" >&2
  exit 1
fi
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  echo "make-release: tracked files have changes that are not committed (git status): commit them first" >&2
  exit 1
fi
# The commit built, for the source archive and the record, whatever happens
# to the clone meanwhile.
RELEASE_COMMIT=$(git rev-parse HEAD)
export RELEASE_COMMIT

installed=$(dpkg-query -W -f='${Version}' "libc6-dev:$(dpkg --print-architecture)")
candidate=$(apt-cache policy libc6-dev 2> /dev/null | sed -n 's/^ *Candidate: //p')
if [ -n "$candidate" ] && [ "$candidate" != "(none)" ] && dpkg --compare-versions "$candidate" gt "$installed"; then
  echo "make-release: note: libc6-dev $candidate is in the archive, $installed is installed:" \
       "this release carries $installed (upgrade, then make the release again, for the newer one's fixes)"
fi

mkdir -p "$dist"
dist=$(cd "$dist" && pwd)
rm -f "$dist"/wiki-filter_* "$dist"/wiki_filter-* "$dist"/SHA256SUMS
scripts/make-source-archive.sh "$dist"
source_archive=$dist/wiki_filter-$version.tar.gz
if [ "${PACKAGE_TESTS:-ON}" != OFF ]; then
  scripts/test-packages.sh "$source_archive"
fi
for platform in "${platforms[@]}"; do
  FRESH=ON scripts/make-packages.sh "$platform" "$dist"
done
scripts/write-buildinfo.sh "$dist" "${platforms[@]}"
record=$dist/wiki_filter-$version.buildinfo

# The notices of each tarball and of the zip name every package of the
# record's paragraph of that program, at the record's version.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
disagree=0
while read -r artifact; do
  case $artifact in
    *.tar.gz) tar -xzf "$dist/$artifact" -C "$scratch" --wildcards '*/THIRD_PARTY_NOTICES.txt' ;;
    *.zip) unzip -q -o "$dist/$artifact" '*/THIRD_PARTY_NOTICES.txt' -d "$scratch" ;;
  esac
  notices=$(find "$scratch" -name THIRD_PARTY_NOTICES.txt)
  missing=$(awk -v artifact="$artifact" '
      /^Program: / { in_program = ($2 == artifact); next }
      in_program && /^ / { print "  " $1 " " $2 }
      in_program && /^$/ { in_program = 0 }
    ' "$record" | grep -vxF -f "$notices" || true)
  if [ -n "$missing" ]; then
    echo "make-release: the notices of $artifact lack what the build record names:" >&2
    echo "$missing" >&2
    disagree=1
  else
    echo "ok:     $artifact: its notices name the versions of the build record"
  fi
  rm -rf "${scratch:?}"/*
done < <(sed -n 's/^Program: \([^ ]*\.\(tar\.gz\|zip\)\) .*/\1/p' "$record")
[ $disagree -eq 0 ]

(cd "$dist" && sha256sum wiki-filter_"$version".orig.tar.gz wiki-filter_"$version"-*.debian.tar.xz \
  wiki-filter_"$version"-*.dsc wiki-filter_"$version"-*.deb wiki-filter_"$version"-*.buildinfo \
  wiki-filter_"$version"-*.changes wiki_filter-"$version"*.tar.gz wiki_filter-"$version"-*.zip \
  "$(basename "$record")" > SHA256SUMS)
echo "== $dist/SHA256SUMS"
(cd "$dist" && cat SHA256SUMS && sha256sum -c SHA256SUMS)
