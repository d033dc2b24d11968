#!/usr/bin/env bash
# Checks that the release in DIST_DIR comes out the same, byte for byte, when
# made again from its own source archive: the archive is unpacked here, and
# reprotest (Debian's tool) copies it to another path and runs `make release`
# there (without the package tests), with no git (a git on PATH that fails,
# GIT_CEILING_DIRECTORIES), under umask 077 and another time zone, language,
# home, PATH, kernel version and number of processors, then compares what it
# made with DIST_DIR, taken as its control build. So one build shows at once
# that the source archive makes its release (its commit from its file COMMIT)
# and that the release is reproducible. What is compared is what Debian's
# reproducible builds compare, the artifacts: the .debs, the source package,
# the tarballs, the zip and the source archive, each with its .sha256, and the
# build record and the bill of materials, which name them. Debian's .buildinfo
# and .changes of each dpkg-buildpackage run are records of that build's
# environment (its time, DEB_BUILD_OPTIONS' parallel=N), not artifacts, and
# SHA256SUMS holds their checksums: they are left out. A DIST_DIR without a
# release gets one first (`make release`).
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
