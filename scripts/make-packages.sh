#!/usr/bin/env bash
# Builds the release artifacts of one platform into DIST_DIR, writes a SHA-256
# file beside each (NAME.sha256, which `sha256sum -c` reads) and tests them as
# a user takes them (scripts/test-packages.sh).
# Usage: scripts/make-packages.sh PLATFORM DIST_DIR
#   native   this machine's processor (x86-64 on the development machine)
#   aarch64  64-bit ARM Linux, cross-built, tested under qemu-user
#   i686     32-bit x86 Linux, cross-built, tested under qemu-user
#   windows  x86-64 Windows, cross-built with mingw-w64, tested under wine
#
# The same commit gives the same bytes, whoever builds it, wherever and
# whenever: the build happens in a tree of its own with no tests, under umask
# 022, in UTC (a zip stores local times) and the C locale, with
# SOURCE_DATE_EPOCH (the time stamp of every archive member) taken from the
# release date of this version in CHANGELOG.md unless it is set.
# PACKAGE_TESTS=OFF skips the tests (scripts/test-reproducible.sh does).
set -euo pipefail

platform=$1
dist=$2
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
umask 022
export TZ=UTC LC_ALL=C
mkdir -p "$dist"
dist=$(cd "$dist" && pwd)

version=$(sed -n 's/^project(wiki_filter VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
release_date=$(sed -n "s/^## \[$version\] - \([0-9-]*\)\$/\1/p" CHANGELOG.md)
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(date -u -d "$release_date" +%s)
fi
export SOURCE_DATE_EPOCH

toolchain=()
runner=""
case $platform in
  native)
    needs=(dpkg-dev lintian devscripts man-db)
    ;;
  aarch64 | i686)
    needs=("g++-$platform-linux-gnu" qemu-user dpkg-dev lintian devscripts man-db)
    toolchain=(--toolchain "cmake/$platform-linux-gnu.cmake")
    qemu=qemu-$([ "$platform" = i686 ] && echo i386 || echo aarch64)
    runner="$qemu -L /usr/$platform-linux-gnu"
    ;;
  windows)
    needs=(g++-mingw-w64-x86-64 wine wine64 unzip)
    toolchain=(--toolchain cmake/mingw-w64-x86_64.cmake)
    ;;
  *)
    echo "make-packages: no platform $platform (native, aarch64, i686, windows)" >&2
    exit 2
    ;;
esac
scripts/ensure-packages.sh "${needs[@]}"

build=build-package-$platform
echo "== $platform: building in $build (SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH, $release_date)"
cmake --log-level=NOTICE --no-warn-unused-cli -S . -B "$build" "${toolchain[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DWIKI_FILTER_TESTS=OFF -DWIKI_FILTER_WERROR="${WERROR:-OFF}"
cmake --build "$build" -j "$(nproc 2> /dev/null || echo 2)"
(cd "$build" && cpack > cpack.log 2>&1) || { cat "$build/cpack.log"; exit 1; }

artifacts=()
while read -r made; do
  name=$(basename "$made")
  mv -f "$made" "$dist/$name"
  (cd "$dist" && sha256sum "$name" > "$name.sha256" && sha256sum --quiet -c "$name.sha256")
  artifacts+=("$dist/$name")
done < <(sed -n 's/^CPack: - package: \(.*\) generated\.$/\1/p' "$build/cpack.log")
if [ ${#artifacts[@]} -eq 0 ]; then
  echo "make-packages: cpack made nothing (see $build/cpack.log)" >&2
  exit 1
fi
for artifact in "${artifacts[@]}"; do
  echo "$(basename "$artifact"): $(stat -c %s "$artifact") bytes, sha256 $(cut -d' ' -f1 "$artifact.sha256")"
done

if [ "${PACKAGE_TESTS:-ON}" != OFF ]; then
  WIKI_FILTER_RUNNER=$runner scripts/test-packages.sh "${artifacts[@]}"
fi
