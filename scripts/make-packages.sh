#!/usr/bin/env bash
# Builds and tests the release artifacts of one platform (native, aarch64, i686,
# windows, debian) in DIST_DIR, from a fresh build-package-PLATFORM/ (docs/releasing.md,
# The artifacts); each tree's release-programs names its programs for the build record.
# Usage: scripts/make-packages.sh PLATFORM DIST_DIR
set -euo pipefail

platform=$1
dist=$2
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# shellcheck source=release-env.sh
. scripts/release-env.sh
mkdir -p "$dist"
dist=$(cd "$dist" && pwd)
jobs=${JOBS:-$(nproc 2> /dev/null || echo 2)}

toolchain=()
runner=""
cross=""
# Each platform's build profiles; a cross one's Debian architecture, emulator and toolchain.
case $platform in
  native) needs=(nocheck) ;;
  aarch64) needs=(nocheck pkg.wiki-filter.emulated) cross=arm64 runner=qemu-aarch64 ;;
  i686) needs=(nocheck pkg.wiki-filter.emulated) cross=i386 runner=qemu-i386 ;;
  windows)
    needs=(nocheck pkg.wiki-filter.windows)
    # wiki_filter_dump.exe's libraries, cross-built once (scripts/windows-libraries.sh).
    toolchain=(--toolchain cmake/mingw-w64-x86_64.cmake
      -DWIKI_FILTER_WINDOWS_LIBRARIES="$root/build-windows-libraries/x86_64-w64-mingw32")
    ;;
  debian) ;;
  *)
    echo "make-packages: no platform $platform (native, aarch64, i686, windows, debian)" >&2
    exit 2
    ;;
esac
[ -z "$cross" ] || toolchain=(--toolchain "cmake/$platform-linux-gnu.cmake")
# checksum_and_list FILE...: NAME.sha256 beside each, checked at once, and
# each one's size and checksum printed.
checksum_and_list() {
  local made name
  for made in "$@"; do
    name=$(basename "$made")
    (cd "$dist" && sha256sum "$name" > "$name.sha256" && sha256sum --quiet -c "$name.sha256")
    echo "$name: $(stat -c %s "$made") bytes, sha256 $(cut -d' ' -f1 "$made.sha256")"
  done
}

if [ "$platform" = debian ]; then
  scripts/build-deps.sh pkg.wiki-filter.release pkg.wiki-filter.emulated
  scripts/build-deps.sh --arch arm64 cross nocheck
  scripts/build-deps.sh --arch i386 cross nocheck
  build=build-package-debian
  rm -rf "$build"
  echo "== debian: the source package and its .debs in $build (SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH, $release_date)"
  scripts/make-debian-source.sh "$build"
  debian_version=$(dpkg-parsechangelog -l debian/changelog -S Version)
  : > "$build/release-programs"
  native=$(dpkg --print-architecture)
  for architecture in amd64 arm64 i386; do
    options=(-us -uc)
    build_options="noautodbgsym parallel=$jobs"
    if [ "$architecture" = "$native" ]; then
      options+=(-sa)
    else
      options+=(-B -a "$architecture" -Pcross,nocheck)
      build_options="nocheck $build_options"
    fi
    echo "== debian: dpkg-buildpackage ${options[*]} (log: $build/$architecture.log)"
    # Debian's .buildinfo records LANG, the LC_ variables and make's flags:
    # the same ones whoever builds, and none of the make that runs this.
    (cd "$build/wiki_filter-$version" && env -u LANGUAGE -u MAKEFLAGS -u MFLAGS -u MAKELEVEL -u MAKEOVERRIDES \
      LANG=C LC_ALL=C DEB_BUILD_OPTIONS="$build_options" \
      dpkg-buildpackage "${options[@]}" > "../$architecture.log" 2>&1) || { tail -n 40 "$build/$architecture.log"; exit 1; }
    # The packages that went into the programs, for the build record.
    # debhelper's build tree is obj-<GNU type of the host>.
    objects=$build/wiki_filter-$version/obj-$(dpkg-architecture -a"$architecture" -qDEB_HOST_GNU_TYPE 2> /dev/null)
    cmake --build "$objects" --target linked_packages > /dev/null
    while IFS=$'\t' read -r path linking packages; do
      cp "$packages" "$build/$(basename "$path")-$architecture.packages"
      printf '%s\t%s\t%s\t%s\n' "wiki-filter_${debian_version}_$architecture.deb" "$path" "$linking" \
        "$root/$build/$(basename "$path")-$architecture.packages" >> "$build/release-programs"
    done < "$objects/release-programs.tsv"
  done
  artifacts=()
  for made in "$build/wiki-filter_$version.orig.tar.gz" "$build/wiki-filter_$debian_version.debian.tar.xz" \
      "$build/wiki-filter_$debian_version.dsc" "$build"/wiki-filter_"$debian_version"_*.deb \
      "$build"/wiki-filter_"$debian_version"_*.buildinfo "$build"/wiki-filter_"$debian_version"_*.changes; do
    mv -f "$made" "$dist/"
    artifacts+=("$dist/$(basename "$made")")
  done
  checksum_and_list "${artifacts[@]}"
  [ "${PACKAGE_TESTS:-ON}" = OFF ] || scripts/test-packages.sh "${artifacts[@]}"
  exit 0
fi

# What the build needs: debian/control's Build-Depends under these profiles.
scripts/build-deps.sh "${needs[@]}"
[ -z "$cross" ] || scripts/build-deps.sh --arch "$cross" cross nocheck
[ "$platform" != windows ] || scripts/windows-libraries.sh "$root/build-windows-libraries"

build=build-package-$platform
rm -rf "$build"
echo "== $platform: building in $build (SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH, $release_date)"
cmake --log-level=NOTICE --no-warn-unused-cli -S . -B "$build" "${toolchain[@]}" -DCMAKE_BUILD_TYPE=Release \
  -DWIKI_FILTER_TESTS=OFF -DWIKI_FILTER_WERROR="${WERROR:-OFF}"
cmake --build "$build" -j "$jobs"
cmake --build "$build" -j "$jobs" --target linked_packages
(cd "$build" && cpack > cpack.log 2>&1) || { cat "$build/cpack.log"; exit 1; }

artifacts=()
: > "$build/release-programs"
while read -r made; do
  name=$(basename "$made")
  # The programs the archive holds, by their path in it (the zip's under its top folder).
  top=""
  [[ $name != *.zip ]] || top=${name%.zip}/
  awk -F'\t' -v artifact="$name" -v top="$top" '{ print artifact "\t" top $1 "\t" $2 "\t" $3 }' \
    "$build/release-programs.tsv" >> "$build/release-programs"
  if [[ $name == *.tar.gz ]]; then
    rm -rf "$build/repack" && mkdir -p "$build/repack" && tar -xzf "$made" -C "$build/repack"
    scripts/reproducible-tarball.sh "$build/repack/${name%.tar.gz}" "$made"
  fi
  mv -f "$made" "$dist/$name"
  artifacts+=("$dist/$name")
done < <(sed -n 's/^CPack: - package: \(.*\) generated\.$/\1/p' "$build/cpack.log")
[ ${#artifacts[@]} -gt 0 ] || { echo "make-packages: cpack made nothing (see $build/cpack.log)" >&2; exit 1; }
checksum_and_list "${artifacts[@]}"
[ "${PACKAGE_TESTS:-ON}" = OFF ] || WIKI_FILTER_RUNNER=$runner scripts/test-packages.sh "${artifacts[@]}"
