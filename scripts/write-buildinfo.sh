#!/usr/bin/env bash
# Writes the build record of a release, DIST_DIR/wiki_filter-<version>.buildinfo,
# in the spirit of Debian's .buildinfo files: what was built from what, so that
# anyone can check that the same commit, built with the same packages, gives
# the same bytes (`make test-reproducible`). Fields, in this order:
#   Format, Source, Version, Release-Date, Commit, Source-Date-Epoch
#   Build-Origin, Build-Architecture   the system and dpkg's architecture
#   Checksums-Sha256                   SHA-256 and size of every artifact of
#                                      this version in DIST_DIR, the source
#                                      archive and the source package's files
#                                      among them (not Debian's own .buildinfo
#                                      and .changes, which carry the time of
#                                      their build)
#   Build-Tools                        the packages of the tools that wrote
#                                      bytes of an artifact besides the
#                                      compilers: CMake and the archive library
#                                      it packs with, dpkg-shlibdeps, gzip, tar,
#                                      git (the source archive)
# then, for each program of each artifact, a paragraph:
#   Program    the artifact and the program's path in it
#   Linking    static, or dynamic (the .deb's)
#   C-Library  the package that gave the C library (libc.a, libc.so, or on
#              Windows the msvcrt import library) and the files it gave
#   Packages   every package whose code went into the program, one a line,
#              as the build listed it (PROGRAM.packages, see
#              scripts/program-packages.sh): name, version, [source],
#              then what it gave
# The programs are those of the build trees build-package-<platform>/, whose
# artifacts cpack named in its log, and for the platform "debian" the .debs
# that dpkg-buildpackage built in build-package-debian/; the commit is RELEASE_COMMIT, or HEAD.
# Nothing in it depends on where, when or by whom the release was built.
# Usage: scripts/write-buildinfo.sh DIST_DIR PLATFORM...
set -euo pipefail

dist=$1
shift
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# shellcheck source=release-env.sh
. scripts/release-env.sh
dist=$(cd "$dist" && pwd)
record=$dist/wiki_filter-$version.buildinfo

# The package of a command, with its version: "cmake 3.25.1-1". dpkg may
# know the command's path without /usr (merged /usr: /bin is /usr/bin).
tool_package() {
  local path candidate package=""
  path=$(readlink -f "$(command -v "$1")")
  for candidate in "$path" "${path#/usr}"; do
    package=$(dpkg-query -S "$candidate" 2> /dev/null | sed -n 1p | cut -d: -f1)
    [ -n "$package" ] && break
  done
  if [ -z "$package" ]; then
    echo "write-buildinfo: no Debian package holds $1 ($path)" >&2
    exit 1
  fi
  dpkg-query -W -f='${Package} ${Version}' "$package"
}

# The library PATTERN that a command is linked to, as a package with its version.
linked_library_package() {
  local path package
  path=$(ldd "$(readlink -f "$(command -v "$1")")" | awk -v pattern="$2" '$1 ~ pattern { print $3; exit }')
  [ -n "$path" ] || return 0
  package=$(dpkg-query -S "$(readlink -f "$path")" 2> /dev/null | sed -n 1p | cut -d: -f1-2 | sed 's/: .*//')
  [ -n "$package" ] && dpkg-query -W -f='${Package}:${Architecture} ${Version}' "$package"
}

# program_paragraph ARTIFACT PATH LINKING PACKAGES_FILE
program_paragraph() {
  local artifact=$1 path=$2 linking=$3 packages=$4 pattern
  if [ ! -s "$packages" ]; then
    echo "write-buildinfo: no list of packages at $packages (make-packages.sh builds it)" >&2
    exit 1
  fi
  case $artifact in
    *.zip) pattern='libmsvcrt\.a' ;;
    *.deb) pattern='libc\.so' ;;
    *) pattern='libc\.a' ;;
  esac
  local libc
  libc=$(awk -F'\t' -v pattern="(^| )$pattern([ ,]|$)" '$4 ~ pattern { print $1 " " $2 " [" $3 "]: " $4; exit }' "$packages")
  if [ -z "$libc" ]; then
    echo "write-buildinfo: $packages names no package that gave ${pattern//\\/}" >&2
    exit 1
  fi
  echo
  echo "Program: $artifact $path"
  echo "Linking: $linking"
  echo "C-Library: $libc"
  echo "Packages:"
  awk -F'\t' '{ print " " $1 " " $2 " [" $3 "]: " $4 }' "$packages"
}

commit=$(git rev-parse "${RELEASE_COMMIT:-HEAD}")
{
  echo "Format: 1.0"
  echo "Source: wiki_filter"
  echo "Version: $version"
  echo "Release-Date: $release_date"
  echo "Commit: $commit"
  echo "Source-Date-Epoch: $SOURCE_DATE_EPOCH"
  echo "Build-Origin: $(. /etc/os-release && echo "$PRETTY_NAME")"
  echo "Build-Architecture: $(dpkg --print-architecture)"
  echo "Checksums-Sha256:"
  (cd "$dist" && for file in wiki-filter_"$version".orig.tar.gz wiki-filter_"$version"-*.debian.tar.xz \
      wiki-filter_"$version"-*.dsc wiki-filter_"$version"-*.deb wiki_filter-"$version"*.tar.gz wiki_filter-"$version"-*.zip; do
    [ -f "$file" ] || continue  # a pattern that matched no file
    echo " $(sha256sum "$file" | cut -d' ' -f1) $(stat -c %s "$file") $file"
  done)
  echo "Build-Tools:"
  for tool in cmake dpkg-shlibdeps gzip tar git; do
    package=$(tool_package "$tool")
    echo " $package"
  done
  library=$(linked_library_package cmake 'libarchive')
  [ -n "$library" ] && echo " $library"

  for platform in "$@"; do
    build=build-package-$platform
    if [ "$platform" = debian ]; then
      # The .debs of the source package, built by dpkg-buildpackage.
      for deb in "$dist"/wiki-filter_"$version"-*_*.deb; do
        [ -f "$deb" ] || continue
        architecture=${deb##*_}
        architecture=${architecture%.deb}
        program_paragraph "$(basename "$deb")" usr/bin/wiki_filter dynamic "$build/wiki_filter-$architecture.packages"
      done
      continue
    fi
    while read -r made; do
      artifact=$(basename "$made")
      case $artifact in
        *.tar.gz) program_paragraph "$artifact" bin/wiki_filter static "$build/static/wiki_filter.packages" ;;
        *.zip)
          program_paragraph "$artifact" "${artifact%.zip}/wiki_filter.exe" \
            "static, calling KERNEL32.dll and msvcrt.dll of Windows" "$build/wiki_filter.exe.packages"
          ;;
      esac
    done < <(sed -n 's/^CPack: - package: \(.*\) generated\.$/\1/p' "$build/cpack.log")
  done
} > "$record.tmp"
mv "$record.tmp" "$record"
