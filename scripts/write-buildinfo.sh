#!/usr/bin/env bash
# Writes the build record of a release, DIST_DIR/wiki_filter-<version>.buildinfo,
# in the spirit of Debian's .buildinfo files: what was built from what, so that
# anyone can check that the same commit, built with the same packages, gives
# the same bytes (`make test-reproducible`). Fields, in this order:
#   Format, Source, Version, Release-Date, Commit, Source-Date-Epoch
#   Build-Origin, Build-Architecture   the system and dpkg's architecture
#   Checksums-Sha256                   SHA-256 and size of every artifact of
#                                      this version in DIST_DIR (each file with
#                                      a NAME.sha256 beside it), the source
#                                      archive and the source package's files
#                                      among them (not Debian's own .buildinfo
#                                      and .changes, which carry the time of
#                                      their build)
#   Build-Tools                        the packages of the tools that write
#                                      bytes of an artifact besides the
#                                      compilers: CMake and the archive library
#                                      it packs with, gzip, tar, and dpkg-deb
#                                      and debhelper, which make the .debs
#   Old-Packages                       only when the release was let go on with
#                                      a package whose code goes into a program
#                                      older than the archive's
#                                      (RELEASE_ALLOW_OLD_PACKAGES=yes): each
#                                      with its version and the archive's
# then, for each program of each artifact, a paragraph (an archive may hold several):
#   Program    the artifact and the program's path in it
#   Linking    static, or dynamic (the .deb's)
#   C-Library  the package that gave the C library (libc.a, libc.so, or on
#              Windows the msvcrt import library) and the files it gave
#   C++-Runtime the package that gave the C++ runtime (libstdc++), likewise:
#              Debian's native, multilib or cross package, or mingw-w64's
#   Packages   every package whose code went into the program, one a line,
#              as the build listed it (PROGRAM.packages, see
#              scripts/program-packages.sh): name, version, [source],
#              then what it gave
# The programs are those of the artifacts in DIST_DIR, as the build trees
# that made them name them: each line "ARTIFACT<TAB>PATH<TAB>LINKING<TAB>
# PACKAGES_FILE" of a file release-programs in a build tree build*/ of the
# sources (scripts/make-packages.sh writes them). The commit is RELEASE_COMMIT,
# else HEAD of the git clone, else that of the file COMMIT of an unpacked
# source archive. Nothing in it depends on where, when or by whom the release
# was built.
# Usage: scripts/write-buildinfo.sh DIST_DIR
set -euo pipefail

dist=$1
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
  local libc runtime
  libc=$(awk -F'\t' -v pattern="(^| )$pattern([ ,]|$)" '$4 ~ pattern { print $1 " " $2 " [" $3 "]: " $4; exit }' "$packages")
  if [ -z "$libc" ]; then
    echo "write-buildinfo: $packages names no package that gave ${pattern//\\/}" >&2
    exit 1
  fi
  runtime=$(awk -F'\t' '$4 ~ /(^| )libstdc\+\+\.(a|so)([ ,]|$)/ { print $1 " " $2 " [" $3 "]: " $4; exit }' "$packages")
  if [ -z "$runtime" ]; then
    echo "write-buildinfo: $packages names no package that gave libstdc++" >&2
    exit 1
  fi
  echo
  echo "Program: $artifact $path"
  echo "Linking: $linking"
  echo "C-Library: $libc"
  echo "C++-Runtime: $runtime"
  echo "Packages:"
  awk -F'\t' '{ print " " $1 " " $2 " [" $3 "]: " $4 }' "$packages"
}

if [ -n "${RELEASE_COMMIT:-}" ]; then
  commit=$RELEASE_COMMIT
elif command -v git > /dev/null 2>&1 && git rev-parse --verify -q HEAD > /dev/null 2>&1; then
  commit=$(git rev-parse HEAD)
elif [ -s COMMIT ]; then
  commit=$(cat COMMIT)
else
  echo "write-buildinfo: no commit: neither a git clone nor a source archive with its file COMMIT" >&2
  exit 1
fi

# The artifacts of this version, as DIST_DIR holds them.
artifacts=$(cd "$dist" && for sums in *.sha256; do
  [ -f "${sums%.sha256}" ] || continue
  case ${sums%.sha256} in
    # Debian's own .buildinfo and .changes carry the time of their build.
    wiki-filter_*.buildinfo | wiki-filter_*.changes) ;;
    wiki-filter_"$version"[._-]* | wiki_filter-"$version"[.-]*) echo "${sums%.sha256}" ;;
  esac
done | sort)
if [ -z "$artifacts" ]; then
  echo "write-buildinfo: no artifact of version $version in $dist" >&2
  exit 1
fi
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
  while read -r file; do
    echo " $(sha256sum "$dist/$file" | cut -d' ' -f1) $(stat -c %s "$dist/$file") $file"
  done <<< "$artifacts"
  echo "Build-Tools:"
  for tool in cmake gzip tar dpkg-deb dh; do
    package=$(tool_package "$tool")
    echo " $package"
  done
  library=$(linked_library_package cmake 'libarchive')
  [ -n "$library" ] && echo " $library"
  if [ -n "${RELEASE_OLD_PACKAGES:-}" ]; then
    echo "Old-Packages:"
    sed 's/^/ /' <<< "$RELEASE_OLD_PACKAGES"
  fi

  while read -r artifact; do
    case $artifact in
      # Sources: the source archive, and the source package made of it.
      wiki_filter-"$version".tar.gz | *.orig.tar.gz | *.debian.tar.xz | *.dsc) continue ;;
    esac
    lines=$(cat build*/release-programs 2> /dev/null | awk -F'\t' -v artifact="$artifact" '$1 == artifact' | sort -u)
    if [ -z "$lines" ]; then
      echo "write-buildinfo: no build tree (build*/release-programs) names the programs of $artifact" >&2
      exit 1
    fi
    while IFS=$'\t' read -r _ path linking packages; do
      program_paragraph "$artifact" "$path" "$linking" "$packages"
    done <<< "$lines"
  done <<< "$artifacts"
} > "$record.tmp"
mv "$record.tmp" "$record"
