#!/usr/bin/env bash
# Writes the source archive of the release into DIST_DIR:
# wiki_filter-<version>.tar.gz, every file of the commit checked out (git
# archive; RELEASE_COMMIT, when set, names another) under one top folder
# wiki_filter-<version>/, and the file COMMIT, the commit's full name, packed
# the same way every time (scripts/reproducible-tarball.sh: sorted, owner
# root, time stamps SOURCE_DATE_EPOCH, modes 755 and 644, gzip -n). It holds
# no .git: `make build`, `make test` and `make release` need none (`make
# test-source-archive` and `make test-reproducible` check).
# In an unpacked source archive, with no git clone, the archive is made again
# from its own files, COMMIT among them: every file of the folder but those
# that .gitignore names at its top (the build trees, dist/) and DIST_DIR,
# which gives the same bytes as the archive it came from.
# Usage: scripts/make-source-archive.sh DIST_DIR
set -euo pipefail

dist=$1
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# shellcheck source=release-env.sh
. scripts/release-env.sh
mkdir -p "$dist"
dist=$(cd "$dist" && pwd)
staging=$(mktemp -d)
trap 'rm -rf "$staging"' EXIT
top=wiki_filter-$version
mkdir "$staging/$top"
if command -v git > /dev/null 2>&1 && [ "$(git rev-parse --show-toplevel 2> /dev/null)" = "$(pwd -P)" ]; then
  commit=${RELEASE_COMMIT:-HEAD}
  if ! git rev-parse --verify -q "$commit^{commit}" > /dev/null; then
    echo "make-source-archive: $root is a git clone with no commit $commit" >&2
    exit 1
  fi
  git archive --format=tar "$commit" | tar -xf - -C "$staging/$top"
  git rev-parse "$commit^{commit}" > "$staging/$top/COMMIT"
elif [ -s COMMIT ]; then
  # The folder as it was unpacked: what .gitignore names at the top (each
  # pattern "/name/" or "/name") and DIST_DIR are left out.
  excludes=()
  while read -r pattern; do
    pattern=${pattern#/}
    pattern=${pattern%/}
    [ -n "$pattern" ] && excludes+=("--exclude=./$pattern")
  done < <(grep -v '^#' .gitignore 2> /dev/null || true)
  case $dist in
    "$root"/*) excludes+=("--exclude=./${dist#"$root"/}") ;;
  esac
  tar -cf - "${excludes[@]}" . | tar -xf - -C "$staging/$top"
else
  echo "make-source-archive: $root is neither a git clone (Debian package git) nor an unpacked source archive" \
       "(with its file COMMIT): the archive is made of a commit's files" >&2
  exit 1
fi
scripts/reproducible-tarball.sh "$staging/$top" "$dist/$top.tar.gz"
(cd "$dist" && sha256sum "$top.tar.gz" > "$top.tar.gz.sha256")
echo "$top.tar.gz: $(stat -c %s "$dist/$top.tar.gz") bytes, sha256 $(cut -d' ' -f1 "$dist/$top.tar.gz.sha256")"
