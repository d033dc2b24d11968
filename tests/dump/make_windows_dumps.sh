#!/usr/bin/env bash
# Makes the compressed dumps that the Windows end-to-end tests
# (dump_windows_test.cpp) read, with the formats' own programs of this
# machine, which a Windows program under wine cannot start: the example
# export in each compression, as one stream and as two (its two halves
# packed one after the other), and cut off in the middle. A program that is
# missing leaves its files out; the tests name them.
# Usage: tests/dump/make_windows_dumps.sh EXPORT FOLDER
set -euo pipefail
export LC_ALL=C

export_file=$1
folder=$2
mkdir -p "$folder"
cd "$folder"
rm -f export.*
size=$(stat -c %s "$export_file")
head -c $((size / 2)) "$export_file" > half.1
tail -c +$((size / 2 + 1)) "$export_file" > half.2
pack() {  # pack SUFFIX PROGRAM ARGUMENTS...: export.SUFFIX, export.two.SUFFIX and export.cut.SUFFIX
  local suffix=$1
  shift
  command -v "$1" > /dev/null || return 0
  "$@" < "$export_file" > "export.$suffix"
  { "$@" < half.1; "$@" < half.2; } > "export.two.$suffix"
  head -c $(($(stat -c %s "export.$suffix") / 2)) "export.$suffix" > "export.cut.$suffix"
}
cp "$export_file" export.xml
pack bz2 bzip2 -c
pack gz gzip -c -n
pack xz xz -c
pack zst zstd -c -q
if command -v pbzip2 > /dev/null; then
  pbzip2 -c -b1 < "$export_file" > export.pbzip2.bz2
fi
if command -v pzstd > /dev/null; then
  pzstd -c -q -p 2 < "$export_file" > export.pzstd.zst
fi
if command -v 7za > /dev/null; then
  7za a -bd -bso0 export.7z "$export_file" > /dev/null
fi
rm -f half.1 half.2
