#!/usr/bin/env bash
# Builds the source package of the commit with sbuild on a new Debian 12 root, for amd64
# and cross for arm64 and i386, with lintian and autopkgtest, as root (docs/releasing.md,
# The source package); WORK_DIR, the work folder, is kept with the logs after a failure.
# Usage: scripts/test-debian-build.sh
set -euo pipefail
export LC_ALL=C

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# shellcheck source=release-env.sh
. scripts/release-env.sh
if [ "$(id -u)" -ne 0 ]; then
  echo "test-debian-build: mmdebstrap makes the root, and sbuild's user gets its sub-ids, as root: run it as root" >&2
  exit 1
fi
work=${WORK_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/wiki_filter_sbuild.XXXXXX")}
trap 'status=$?; [ $status -eq 0 ] && rm -rf --one-file-system "$work" || echo "logs of the builds: $work/out/*.build"' EXIT
mkdir -p "$work/out"
chmod 755 "$work"
start=$SECONDS
step() { echo "== $* ($((SECONDS - start)) s so far)"; }

step "the source package of $(cat COMMIT 2> /dev/null || git rev-parse --short HEAD)"
scripts/make-debian-source.sh "$work/out" > /dev/null
dsc=$work/out/wiki-filter_$(dpkg-parsechangelog -l debian/changelog -S Version).dsc

step "a Debian 12 root (mmdebstrap --variant=buildd)"
# The package lists stay, and apt-utils, for autopkgtest.
mmdebstrap --quiet --mode=root --variant=buildd --include=apt-utils --skip=cleanup/apt/lists bookworm \
  "$work/bookworm.tar" "deb http://deb.debian.org/debian bookworm main" \
  "deb http://deb.debian.org/debian bookworm-updates main" "deb http://deb.debian.org/debian-security bookworm-security main" > "$work/mmdebstrap.log" 2>&1 ||
  { tail -n 40 "$work/mmdebstrap.log"; exit 1; }
grep -q '^sbuild:' /etc/subuid || usermod --add-subuids 200000-265535 --add-subgids 200000-265535 sbuild
printf '%s\n' "\$lintian_opts = ['--pedantic', '--fail-on', 'error,warning'];" '$lintian_require_success = 1;' \
  "\$autopkgtest_opts = ['--quiet', '--', 'unshare', '--tarball', '$work/bookworm.tar'];" \
  "\$autopkgtest_root_args = '';" '$autopkgtest_require_success = 1;' '1;' > "$work/sbuildrc"
chown -R sbuild: "$work"

for build in "amd64 --run-autopkgtest" "arm64 --host=arm64 --profiles=cross,nocheck" \
             "i386 --host=i386 --profiles=cross,nocheck"; do
  step "sbuild ${build#* }"
  # shellcheck disable=SC2086  # the options are words
  if (cd "$work/out" && runuser -u sbuild -- env -i HOME="$work" PATH=/usr/sbin:/usr/bin:/sbin:/bin \
      SBUILD_CONFIG="$work/sbuildrc" sbuild --chroot-mode=unshare --chroot="$work/bookworm.tar" --dist=unstable \
      --no-clean-source --run-lintian ${build#* } --jobs="${JOBS:-2}" "$dsc" > /dev/null 2>&1); then
    echo "ok:     ${build%% *}: built, lintian reports no error or warning$([[ $build == *autopkgtest* ]] && echo ", autopkgtest passes")"
  else
    log=$(ls "$work"/out/*_"${build%% *}".build)
    sed -n '/Summary/,$p' "$log"
    grep -E '^(E|W): |FAIL' "$log" | head -n 20
    echo "FAILED: ${build%% *}: sbuild (log: $log)"
    exit 1
  fi
done
step "done"
