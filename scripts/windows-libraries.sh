#!/usr/bin/env bash
# Cross-builds wiki_filter_dump.exe's static libraries from Debian's signed source
# packages into FOLDER/x86_64-w64-mingw32 and lists them in FOLDER/libraries.tsv, written
# last: while it is there nothing is built again (docs/windows.md, wiki_filter_dump.exe).
# Usage: scripts/windows-libraries.sh FOLDER
set -euo pipefail
export LC_ALL=C

root=$(cd "$(dirname "$0")/.." && pwd)
folder=$(realpath -m "${1:?usage: windows-libraries.sh FOLDER}")
record=$folder/libraries.tsv
[ -s "$record" ] && exit 0

host=x86_64-w64-mingw32
cc=$host-gcc-posix
ar=$host-ar
prefix=$folder/$host
sources=$folder/sources
jobs=$(nproc 2> /dev/null || echo 2)
# The libraries' own code is built as Debian builds it, optimised, with no
# time stamp or path of this machine in it.
cflags="-O2 -g0 -ffile-prefix-map=$sources=."
rm -rf "$prefix" "$sources"
mkdir -p "$prefix/include" "$prefix/lib" "$sources"
# apt fetches as its own user where it can write the folder.
if [ "$(id -u)" -eq 0 ] && id _apt > /dev/null 2>&1; then
  chown _apt "$sources"
fi

# shellcheck source=scripts/apt.sh
. "$root/scripts/apt.sh"
install_rights

# The source entries of this machine's release, added where apt has none.
has_source_entries() {
  grep -qsE '^[[:space:]]*(Types:.*deb-src|deb-src[[:space:]])' /etc/apt/sources.list /etc/apt/sources.list.d/*.list \
    /etc/apt/sources.list.d/*.sources
}
if ! has_source_entries; then
  if [ -n "$why_not" ]; then
    echo "windows-libraries: apt has no source entries (deb-src) to fetch the libraries from, and they cannot be" \
      "added here ($why_not)" >&2
    exit 1
  fi
  added=$(mktemp)
  {
    for list in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [ -f "$list" ] && sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$list"
    done
  } > "$added.list"
  for list in /etc/apt/sources.list.d/*.sources; do
    [ -f "$list" ] || continue
    # Each stanza whose types hold deb, again as deb-src.
    awk 'BEGIN { RS = ""; ORS = "\n\n" }
         /(^|\n)Types:[^\n]*deb([ \t\n]|$)/ { sub(/(^|\n)Types:[^\n]*/, "\nTypes: deb-src"); sub(/^\n/, ""); print }' \
      "$list" >> "$added"
  done
  [ ! -s "$added.list" ] || $sudo install -m 644 "$added.list" /etc/apt/sources.list.d/wiki-filter-sources.list
  [ ! -s "$added" ] || $sudo install -m 644 "$added" /etc/apt/sources.list.d/wiki-filter-sources.sources
  rm -f "$added" "$added.list"
  echo "== windows-libraries: source entries added to apt (/etc/apt/sources.list.d/wiki-filter-sources.*)"
  update_package_lists
fi

# fetch SOURCE: the source package unpacked in $sources/SOURCE, after its
# signature was checked; its version goes to `version`.
fetch() {
  local name=$1 dsc
  (cd "$sources" && apt-get source -q --download-only "$name" > /dev/null)
  dsc=$(ls "$sources"/"$name"_*.dsc)
  version=$(sed -n 's/^Version: //p' "$dsc")
  dpkg-source --require-valid-signature -x "$dsc" "$sources/$name" > /dev/null
}

lines=()

# archive LIBRARY FLAGS SOURCE...: the sources compiled with FLAGS into $prefix/lib/LIBRARY.
archive() {
  local library=$1 flags=$2 file object objects=()
  shift 2
  for file in "$@"; do
    object=${file//\//_}
    # shellcheck disable=SC2086
    $cc $cflags $flags -c "$file" -o "${object%.c}.o"
    objects+=("${object%.c}.o")
  done
  $ar rcsD "$prefix/lib/$library" "${objects[@]}"
}

echo "== windows-libraries: bzip2"
fetch bzip2
(cd "$sources/bzip2"; archive libbz2.a -D_FILE_OFFSET_BITS=64 {blocksort,huffman,crctable,randtable,compress,decompress,bzlib}.c
  cp bzlib.h "$prefix/include/")
lines+=("bzip2-mingw-w64	$version	bzip2 $version	libbz2.a, 1 header")

echo "== windows-libraries: libzstd (decompression only)"
fetch libzstd
(cd "$sources/libzstd/lib"; archive libzstd.a "-DZSTD_DISABLE_ASM -DZSTD_LEGACY_SUPPORT=0 -Icommon" common/*.c decompress/*.c
  cp zstd.h zstd_errors.h "$prefix/include/")
lines+=("libzstd-mingw-w64	$version	libzstd $version	libzstd.a, 2 headers")

# cmake_configure NAME SOURCE_DIR ARGUMENTS...: the library's own CMake
# build, cross and static, set up in $folder/build-NAME; cmake_build NAME
# TARGET builds it.
cmake_configure() {
  local name=$1 source=$2
  shift 2
  cmake --log-level=ERROR -Wno-dev -S "$source" -B "$folder/build-$name" \
    --toolchain "$root/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_FLAGS="$cflags -w" \
    -DBUILD_SHARED_LIBS=OFF "$@" > /dev/null
}
cmake_build() {
  cmake --build "$folder/build-$1" -j "$jobs" --target "$2" > /dev/null
}

echo "== windows-libraries: xz-utils (liblzma)"
fetch xz-utils
cmake_configure xz "$sources/xz-utils"
cmake_build xz liblzma
cp "$folder/build-xz/liblzma.a" "$prefix/lib/"
cp -r "$sources/xz-utils/src/liblzma/api/lzma.h" "$sources/xz-utils/src/liblzma/api/lzma" "$prefix/include/"
lines+=("xz-utils-mingw-w64	$version	xz-utils $version	liblzma.a, $(($(ls "$prefix/include/lzma" | wc -l) + 1)) headers")

echo "== windows-libraries: expat"
fetch expat
expat_source=$sources/expat
[ -f "$expat_source/CMakeLists.txt" ] || expat_source=$sources/expat/expat
cmake_configure expat "$expat_source" -DEXPAT_SHARED_LIBS=OFF -DEXPAT_BUILD_TOOLS=OFF -DEXPAT_BUILD_EXAMPLES=OFF \
  -DEXPAT_BUILD_TESTS=OFF -DEXPAT_BUILD_DOCS=OFF -DEXPAT_BUILD_PKGCONFIG=OFF
# Debian's patches test the features by value (#if XML_DTD == 1), as the
# configure script defines them; expat's CMake defines them empty.
sed -i -e 's/^#define XML_DTD$/#define XML_DTD 1/' -e 's/^#define XML_NS$/#define XML_NS 1/' \
  "$folder/build-expat/expat_config.h"
cmake_build expat expat
cp "$(find "$folder/build-expat" -maxdepth 1 -name 'libexpat*.a' | head -n 1)" "$prefix/lib/libexpat.a"
cp "$expat_source/lib/expat.h" "$expat_source/lib/expat_external.h" "$prefix/include/"
lines+=("expat-mingw-w64	$version	expat $version	libexpat.a, 2 headers")

printf '%s\n' "${lines[@]}" > "$record.new"
mv "$record.new" "$record"
echo "== windows-libraries: built in $prefix"
