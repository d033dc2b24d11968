#!/usr/bin/env bash
# Builds the release artifacts of one platform into DIST_DIR, writes a SHA-256
# file beside each (NAME.sha256, which `sha256sum -c` reads) and tests them as
# a user takes them (scripts/test-packages.sh).
# Usage: scripts/make-packages.sh PLATFORM DIST_DIR
#   native   this machine's processor (x86-64 on the development machine)
#   aarch64  64-bit ARM Linux, cross-built, tested under qemu-user
#   i686     32-bit x86 Linux, built with g++ -m32, tested under qemu-user
#   windows  x86-64 Windows, cross-built with mingw-w64, tested under wine
#
# The same commit gives the same bytes, whoever builds it, wherever and
# whenever (scripts/release-env.sh): the build happens in a tree of its own
# (build-package-<platform>/) with no tests. FRESH=ON empties that tree first,
# so that nothing of an earlier build is kept: CMake does not link a program
# again when only a system library changed (`make release` sets it). Beside
# each program the build leaves the list of the Debian packages that went
# into it (PROGRAM.packages, the target linked_packages), which the build
# record of a release gathers. The tarball that cpack makes is packed again
# (scripts/reproducible-tarball.sh), so that it has one top folder entry and
# every entry once. For the build record, BUILD_TREE/release-programs names
# the program of each artifact made: "ARTIFACT<TAB>PATH IN IT<TAB>LINKING<TAB>
# its PROGRAM.packages" (scripts/write-buildinfo.sh reads every build tree's).
# PACKAGE_TESTS=OFF skips the tests.
set -euo pipefail

platform=$1
dist=$2
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# shellcheck source=release-env.sh
. scripts/release-env.sh
mkdir -p "$dist"
dist=$(cd "$dist" && pwd)

toolchain=()
runner=""
case $platform in
  native)
    needs=(dpkg-dev lintian devscripts man-db)
    ;;
  aarch64 | i686)
    needs=(qemu-user dpkg-dev lintian devscripts man-db)
    toolchain=(--toolchain "cmake/$platform-linux-gnu.cmake")
    # As the toolchain file has it: the dynamic program takes its shared
    # libraries from the cross compiler's folder or from this system's own.
    case $platform in
      aarch64) runner="qemu-aarch64 -L /usr/aarch64-linux-gnu" ;;
      i686) runner="qemu-i386 -L /" ;;
    esac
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
case $platform in
  aarch64 | i686) scripts/ensure-cross-toolchain.sh "$platform" ;;
esac

build=build-package-$platform
if [ "${FRESH:-OFF}" = ON ]; then
  rm -rf "$build"
fi
echo "== $platform: building in $build (SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH, $release_date)"
cmake --log-level=NOTICE --no-warn-unused-cli -S . -B "$build" "${toolchain[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DWIKI_FILTER_TESTS=OFF -DWIKI_FILTER_WERROR="${WERROR:-OFF}"
jobs=${JOBS:-$(nproc 2> /dev/null || echo 2)}
cmake --build "$build" -j "$jobs"
cmake --build "$build" -j "$jobs" --target linked_packages
(cd "$build" && cpack > cpack.log 2>&1) || { cat "$build/cpack.log"; exit 1; }

artifacts=()
: > "$build/release-programs"
while read -r made; do
  name=$(basename "$made")
  case $name in
    *.deb) program=(usr/bin/wiki_filter dynamic "$build/wiki_filter.packages") ;;
    *.tar.gz) program=(bin/wiki_filter static "$build/static/wiki_filter.packages") ;;
    *.zip) program=("${name%.zip}/wiki_filter.exe" "static, calling KERNEL32.dll and msvcrt.dll of Windows"
                     "$build/wiki_filter.exe.packages") ;;
  esac
  printf '%s\t%s\t%s\t%s\n' "$name" "${program[0]}" "${program[1]}" "$root/${program[2]}" >> "$build/release-programs"
  if [[ $name == *.tar.gz ]]; then
    unpacked=$build/repack
    rm -rf "$unpacked"
    mkdir -p "$unpacked"
    tar -xzf "$made" -C "$unpacked"
    scripts/reproducible-tarball.sh "$unpacked/${name%.tar.gz}" "$made"
    rm -rf "$unpacked"
  fi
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
