#!/usr/bin/env bash
# Builds and tests the source archive as a distribution takes it: unpacked in
# a scratch folder with no git clone around it, `make build` and `make test`
# must pass, with a git on PATH that records any call and fails, so that a
# build or a test that needs git is caught. The archive is DIST_DIR's
# wiki_filter-<version>.tar.gz, made first when it is not there. The real
# articles (CORPUS) are those of the clone, given by their absolute path.
# Usage: scripts/test-source-archive.sh DIST_DIR [CORPUS]
set -euo pipefail

dist=$1
corpus=${2:-}
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=release-env.sh
. "$root/scripts/release-env.sh"
archive=$dist/wiki_filter-$version.tar.gz
[ -f "$archive" ] || "$root/scripts/make-source-archive.sh" "$dist"
archive=$(readlink -f "$archive")
# The real articles by their absolute path, where they are.
[ -n "$corpus" ] && [ -f "$corpus" ] && corpus=$(readlink -f "$corpus") || corpus=""
work=$(mktemp -d "${TMPDIR:-/tmp}/wiki_filter_source.XXXXXX")
trap 'rm -rf "$work"' EXIT

tar -xzf "$archive" -C "$work"
top=$work/$(basename "$archive" .tar.gz)
if [ ! -f "$top/CMakeLists.txt" ]; then
  echo "FAILED: $(basename "$archive") has no $(basename "$top")/CMakeLists.txt" >&2
  exit 1
fi
mkdir "$work/bin"
cat > "$work/bin/git" <<EOS
#!/bin/sh
echo "git \$*" >> "$work/git-calls"
exit 1
EOS
chmod +x "$work/bin/git"

failed=0
for target in build test; do
  echo "== make $target in $top"
  if (cd "$top" && GIT_CEILING_DIRECTORIES=$work PATH=$work/bin:$PATH \
      make "$target" CORPUS="$corpus" > "$work/$target.log" 2>&1); then
    echo "ok:     make $target in the unpacked source archive"
    [ "$target" = test ] && sed -n '/tests passed/p;/^Skipped tests/,$p' "$work/$target.log"
  else
    tail -n 40 "$work/$target.log"
    echo "FAILED: make $target in the unpacked source archive"
    failed=1
  fi
done
if [ -s "$work/git-calls" ]; then
  echo "FAILED: the build or the tests called git:"
  sed 's/^/  /' "$work/git-calls"
  failed=1
else
  echo "ok:     nothing called git"
fi
exit $failed
