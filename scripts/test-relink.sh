#!/usr/bin/env bash
# Checks that a package target ships what the system links now: `make
# package` (scripts/make-packages.sh native, without its tests) is run, then
# run again with a dpkg-query on PATH that reports libc6-dev one version on,
# as after an upgrade. The second run must link the static program again and
# its tarball's notices must name the new version, where an ordinary build
# tree, which CMake relinks only when the project's own files change, would
# keep the old C library in.
# Usage: scripts/test-relink.sh
set -euo pipefail
export LC_ALL=C

root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/wiki_filter_relink.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$root"
libc=$(dpkg-query -W -f='${Version}' "libc6-dev:$(dpkg --print-architecture)")
mkdir "$work/bin"
cat > "$work/bin/dpkg-query" << EOF_FAKE
#!/bin/sh
# dpkg-query as it is, but with libc6-dev one version on.
case "\$*" in
  *libc6-dev*) /usr/bin/dpkg-query "\$@" | sed 's/$(sed 's/[.]/\\&/g' <<< "$libc")/&+upgraded/g' ;;
  *) exec /usr/bin/dpkg-query "\$@" ;;
esac
EOF_FAKE
chmod +x "$work/bin/dpkg-query"

failed=0
# package LABEL VERSION [PATH]: the tarball made with PATH must name libc6-dev at VERSION.
package() {
  local label=$1 want=$2
  if ! PATH=${3:-$PATH} PACKAGE_TESTS=OFF scripts/make-packages.sh native "$work/dist" > "$work/build.log" 2>&1; then
    tail -n 20 "$work/build.log"
    echo "FAILED: $label: make-packages.sh native"
    failed=1
    return
  fi
  local notices
  notices=$(tar -xzOf "$work"/dist/wiki_filter-*-Linux-*.tar.gz --wildcards '*/THIRD_PARTY_NOTICES.txt')
  if grep -q 'Linking CXX executable static/wiki_filter' "$work/build.log" &&
     awk -v want="$want" '$1 ~ /^libc6-dev(:|$)/ && $2 == want { found = 1 } END { exit !found }' <<< "$notices"; then
    echo "ok:     $label: the static program is linked, and its notices name libc6-dev $want"
  else
    echo "FAILED: $label: no link of static/wiki_filter, or notices without libc6-dev $want:"
    grep -E '^  libc6-dev' <<< "$notices" | sed 's/^/  /'
    failed=1
  fi
}
package "make package" "$libc"
package "make package after libc6-dev went to $libc+upgraded" "$libc+upgraded" "$work/bin:$PATH"
exit $failed
