#!/usr/bin/env bash
# Writes the source archive of the release into DIST_DIR:
# wiki_filter-<version>.tar.gz, every file of the commit checked out (git
# archive; RELEASE_COMMIT, when set, names another) under one top folder
# wiki_filter-<version>/, packed the same
# way every time (scripts/reproducible-tarball.sh: sorted, owner root, time
# stamps SOURCE_DATE_EPOCH, modes 755 and 644, gzip -n). It holds no .git:
# `make build` and `make test` need none (`make test-source-archive` checks).
# Usage: scripts/make-source-archive.sh DIST_DIR
set -euo pipefail

dist=$1
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# shellcheck source=release-env.sh
. scripts/release-env.sh
if ! command -v git > /dev/null 2>&1; then
  echo "make-source-archive: git not found: install it (Debian package git) and try again" >&2
  exit 1
fi
commit=${RELEASE_COMMIT:-HEAD}
if ! git rev-parse --verify -q "$commit^{commit}" > /dev/null; then
  echo "make-source-archive: $root is not a git clone with a commit: the archive is made of a commit's files" >&2
  exit 1
fi
mkdir -p "$dist"
staging=$(mktemp -d)
trap 'rm -rf "$staging"' EXIT
top=wiki_filter-$version
mkdir "$staging/$top"
git archive --format=tar "$commit" | tar -xf - -C "$staging/$top"
scripts/reproducible-tarball.sh "$staging/$top" "$dist/$top.tar.gz"
(cd "$dist" && sha256sum "$top.tar.gz" > "$top.tar.gz.sha256")
echo "$top.tar.gz: $(stat -c %s "$dist/$top.tar.gz") bytes, sha256 $(cut -d' ' -f1 "$dist/$top.tar.gz.sha256")"
