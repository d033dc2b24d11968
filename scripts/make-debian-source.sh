#!/usr/bin/env bash
# Makes the source package wiki-filter <version>-<revision> of the commit in WORK, its
# orig tarball the source archive byte for byte (docs/releasing.md, The source package).
# Usage: scripts/make-debian-source.sh WORK
set -euo pipefail

work=$1
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# shellcheck source=release-env.sh
. scripts/release-env.sh
if ! command -v dpkg-source > /dev/null 2>&1; then
  echo "make-debian-source: dpkg-source not found: install it (Debian package dpkg-dev) and try again" >&2
  exit 1
fi
# The tree's own debian/changelog: a release is made of committed files
# only, and an unpacked source archive has no git to ask.
debian_version=$(dpkg-parsechangelog -l debian/changelog -S Version)
if [ "${debian_version%-*}" != "$version" ]; then
  echo "make-debian-source: debian/changelog is at $debian_version, CMakeLists.txt at $version:" \
    "give debian/changelog an entry for $version-1 (dch -v $version-1)" >&2
  exit 1
fi
mkdir -p "$work"
work=$(cd "$work" && pwd)
rm -rf "${work:?}/wiki_filter-$version" "$work"/wiki-filter_*
scripts/make-source-archive.sh "$work" > /dev/null
mv "$work/wiki_filter-$version.tar.gz" "$work/wiki-filter_$version.orig.tar.gz"
rm -f "$work/wiki_filter-$version.tar.gz.sha256"
tar -xzf "$work/wiki-filter_$version.orig.tar.gz" -C "$work"
(cd "$work" && dpkg-source -b "wiki_filter-$version" > dpkg-source.log 2>&1) ||
  { cat "$work/dpkg-source.log" >&2; exit 1; }
echo "source package: $work/wiki-filter_$debian_version.dsc"
