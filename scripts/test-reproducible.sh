#!/usr/bin/env bash
# Makes the release in DIST_DIR again with reprotest from its own source archive, without
# git, and compares its artifacts byte for byte (docs/releasing.md, The same bytes again).
# Usage: scripts/test-reproducible.sh DIST_DIR
set -euo pipefail
export LC_ALL=C

dist=$1
root=$(cd "$(dirname "$0")/.." && pwd)
[ -f "$dist/SHA256SUMS" ] || make -C "$root" release DIST_DIR="$(realpath -m "$dist")"
"$root/scripts/build-deps.sh" nocheck pkg.wiki-filter.release
dist=$(cd "$dist" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/wiki_filter_reproducible.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The source archive unpacked where no git clone is around it, and no git.
mkdir -p "$work/no-git/bin" "$work/control/source-root/dist"
printf '#!/bin/sh\necho "git $*" >&2\nexit 1\n' > "$work/no-git/bin/git"
chmod +x "$work/no-git/bin/git"
version=$(sed -n 's/^Version: //p' "$dist"/wiki_filter-*.buildinfo)
tar -xzf "$dist/wiki_filter-$version.tar.gz" -C "$work/no-git"
sources=$work/no-git/wiki_filter-$version

patterns=(wiki_filter-'*' wiki-filter_'*'.deb wiki-filter_'*'.deb.sha256 wiki-filter_'*'.dsc'*'
          wiki-filter_'*'.orig.tar.gz'*' wiki-filter_'*'.debian.tar.xz'*')
(cd "$dist" && eval "cp -a ${patterns[*]} '$work/control/source-root/dist/'")
echo "== reprotest: make release in a copy of $(basename "$sources"), compared with $dist"
# The build's log is kept out of the sources, which the source archive is made of again.
if ! reprotest --verbosity 1 --no-diffoscope --control-build "$work/control" \
    --variations=-all,+environment,+build_path,+home,+locales,+exec_path,+timezone,+kernel,+num_cpus \
    -s "$sources" "umask 077 && env PATH=$work/no-git/bin:\$PATH GIT_CEILING_DIRECTORIES=$work PACKAGE_TESTS=OFF make release \
    DIST_DIR=dist > $work/release.log 2>&1 || { tail -n 40 $work/release.log; exit 1; }" \
    "${patterns[*]/#/dist/}" -- null > "$work/reprotest.log" 2>&1; then
  grep -v '^INFO:' "$work/reprotest.log" | tail -n 60
  echo "DIFFER: the release made again from its source archive (see above)"
  exit 1
fi
echo "same:   every artifact of $dist, its build record and its bill of materials, made again from its" \
  "source archive without git"
