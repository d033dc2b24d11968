#!/usr/bin/env bash
# Packs FOLDER into ARCHIVE (.tar.gz) so that the same files give the same bytes
# (docs/releasing.md, The same bytes again).
# Usage: scripts/reproducible-tarball.sh FOLDER ARCHIVE
set -euo pipefail
export LC_ALL=C

folder=$(cd "$1" && pwd)
archive=$2
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  echo "reproducible-tarball: SOURCE_DATE_EPOCH is not set" >&2
  exit 1
fi
for tool in tar gzip; do
  if ! command -v "$tool" > /dev/null 2>&1; then
    echo "reproducible-tarball: $tool not found: install it (Debian package $tool) and try again" >&2
    exit 1
  fi
done
# --no-recursion with the full list keeps each entry once, the top one first.
(cd "$(dirname "$folder")" && find "$(basename "$folder")" -print0 | sort -z |
  tar --null --no-recursion -T - --format=gnu --owner=root:0 --group=root:0 \
      --mtime="@$SOURCE_DATE_EPOCH" --mode='u+w,go-w,a+rX' -cf -) | gzip -9n > "$archive.tmp"
mv "$archive.tmp" "$archive"
