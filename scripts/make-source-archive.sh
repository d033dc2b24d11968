#!/usr/bin/env bash
# Writes the source archive wiki_filter-<version>.tar.gz into DIST_DIR, from git or from
# an unpacked source archive, the same bytes both ways (docs/releasing.md, The source archive).
# Usage: scripts/make-source-archive.sh DIST_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# shellcheck source=release-env.sh
. scripts/release-env.sh
mkdir -p "$1"
dist=$(cd "$1" && pwd)
top=wiki_filter-$version
staging=$(mktemp -d)
trap 'rm -rf "$staging"' EXIT
mkdir "$staging/$top"
if command -v git > /dev/null 2>&1 && [ "$(git rev-parse --show-toplevel 2> /dev/null)" = "$(pwd -P)" ]; then
  git rev-parse --verify "${RELEASE_COMMIT:-HEAD}^{commit}" > "$staging/COMMIT"
  git archive --prefix="$top/" --add-file="$staging/COMMIT" "$(cat "$staging/COMMIT")" | tar -xf - -C "$staging"
elif [ -s COMMIT ]; then
  excludes=(--exclude="./${dist#"$root"/}")
  while read -r pattern; do
    pattern=${pattern#/} pattern=${pattern%/}
    [ -z "$pattern" ] || excludes+=("--exclude=./$pattern")
  done < <(grep -v '^#' .gitignore 2> /dev/null || true)
  tar -cf - "${excludes[@]}" . | tar -xf - -C "$staging/$top"
else
  echo "make-source-archive: $root is neither a git clone (Debian package git) nor an unpacked source archive" \
       "(with its file COMMIT): the archive is made of a commit's files" >&2
  exit 1
fi
scripts/reproducible-tarball.sh "$staging/$top" "$dist/$top.tar.gz"
(cd "$dist" && sha256sum "$top.tar.gz" > "$top.tar.gz.sha256")
echo "$top.tar.gz: $(stat -c %s "$dist/$top.tar.gz") bytes, sha256 $(cut -d' ' -f1 "$dist/$top.tar.gz.sha256")"
