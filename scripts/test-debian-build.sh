#!/usr/bin/env bash
# Builds the source package of the commit checked out as a distribution does:
# in a new Debian 12 root (mmdebstrap, variant buildd, with the architectures
# amd64, arm64 and i386) that holds its Build-Depends alone, installed there
# by apt-get build-dep as sbuild would (for the cross builds with
# crossbuild-essential-<arch> and <arch>'s C and C++ libraries). Then, with no
# network (a network namespace of its own) and as a user who is not root,
# dpkg-buildpackage builds the source package and the amd64 .debs (with the
# suite), and cross-builds those of arm64 and i386 (-Pcross,nocheck), one
# after the other in the same root. lintian (--pedantic) must report no error
# or warning on any of them, and autopkgtest (its chroot server, on the same
# root) must pass on the amd64 .deb. Each step says how long it took. The
# root is made in build-debian-root/ (ROOT_DIR) and removed at the end
# (KEEP_ROOT=1 keeps it, with the logs, after a failure). Runs as root.
# Usage: scripts/test-debian-build.sh
set -euo pipefail
export LC_ALL=C

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
# shellcheck source=release-env.sh
. scripts/release-env.sh
if [ "$(id -u)" -ne 0 ]; then
  echo "test-debian-build: mmdebstrap makes the root, and the build goes into it, as root: run it as root" >&2
  exit 1
fi
work=$(realpath -m "${ROOT_DIR:-build-debian-root}")
chroot_dir=$work/root
# Nothing of this machine is mounted into the root but in a mount namespace
# of the build's own (mmdebstrap's and in_root's), which ends with it; rm
# stays on the root's own file system all the same.
cleanup() {
  [ $? -eq 0 ] || [ -z "${KEEP_ROOT:-}" ] || return 0
  rm -rf --one-file-system "$work"
}
trap cleanup EXIT
rm -rf --one-file-system "$work"
mkdir -p "$work"

step_start=$SECONDS
step() {
  echo "== $* ($((SECONDS - step_start)) s so far)"
}

step "the source package of $(git rev-parse --short HEAD)"
scripts/make-debian-source.sh "$work/source" > /dev/null
debian_version=$(dpkg-parsechangelog -l debian/changelog -S Version)
dsc=wiki-filter_$debian_version.dsc

step "a Debian 12 root with the Build-Depends of amd64, and of arm64 and i386 for cross builds"
sources=$(grep -h '^deb ' /etc/apt/sources.list 2> /dev/null || true)
[ -n "$sources" ] || sources="deb http://deb.debian.org/debian bookworm main
deb http://deb.debian.org/debian bookworm-updates main
deb http://deb.debian.org/debian-security bookworm-security main"
major=$(g++ -dumpversion | cut -d. -f1)
cross=()
for architecture in arm64 i386; do
  cross+=("crossbuild-essential-$architecture" "libc6-dev:$architecture" "libstdc++-$major-dev:$architecture")
done
# The build-deps go in with apt-get build-dep inside the root, from the .dsc;
# the package lists stay, for autopkgtest (which installs apt-utils).
mmdebstrap --quiet --mode=root --variant=buildd --architectures=amd64,arm64,i386 --skip=cleanup/apt/lists \
  --customize-hook='mkdir -p "$1/build"' \
  --customize-hook="copy-in $work/source/$dsc $work/source/wiki-filter_$version.orig.tar.gz $work/source/wiki-filter_$debian_version.debian.tar.xz /build" \
  --chrooted-customize-hook='apt-get build-dep -y -q --no-install-recommends "/build/'"$dsc"'"' \
  --chrooted-customize-hook='apt-get build-dep -y -q --no-install-recommends -a arm64 -P cross,nocheck "/build/'"$dsc"'"' \
  --chrooted-customize-hook='apt-get build-dep -y -q --no-install-recommends -a i386 -P cross,nocheck "/build/'"$dsc"'"' \
  --chrooted-customize-hook='apt-get install -y -q --no-install-recommends '"${cross[*]}" \
  --chrooted-customize-hook='useradd --create-home --uid 1500 builder' \
  --chrooted-customize-hook='chown -R builder: /build' \
  bookworm "$chroot_dir" - <<< "$sources" > "$work/mmdebstrap.log" 2>&1 ||
  { tail -n 40 "$work/mmdebstrap.log"; exit 1; }

# in_root COMMAND: COMMAND run by the user builder in the root, with no
# network (a network namespace of its own holds only a loopback that is down)
# and a /proc of its own.
in_root() {
  unshare --net --mount --pid --fork sh -c '
    mount -t proc proc "$1/proc" && mount --rbind /dev "$1/dev" &&
    exec chroot "$1" runuser -u builder -- env -i HOME=/home/builder PATH=/usr/bin:/bin LANG=C.UTF-8 \
      SOURCE_DATE_EPOCH="$2" sh -c "$3"' sh "$chroot_dir" "$SOURCE_DATE_EPOCH" "$1"
}

step "no network in the build: the loopback alone, and down"
interfaces=$(in_root "sed -n 's/^ *\\([^:]*\\):.*/\\1/p' /proc/net/dev | tr '\\n' ' '")
if [ "$interfaces" != "lo " ]; then
  echo "FAILED: the build would have a network: $interfaces" >&2
  exit 1
fi
in_root "cd /build && dpkg-source -x $dsc wiki-filter > /dev/null"
jobs=${JOBS:-$(nproc 2> /dev/null || echo 2)}
for build in "amd64:" "arm64:-B -a arm64 -Pcross,nocheck" "i386:-B -a i386 -Pcross,nocheck"; do
  architecture=${build%%:*}
  options=${build#*:}
  build_options="parallel=$jobs"
  [ -z "$options" ] || build_options="nocheck $build_options"
  step "dpkg-buildpackage -us -uc $options, as builder with no network"
  in_root "cd /build/wiki-filter && DEB_BUILD_OPTIONS='$build_options' dpkg-buildpackage -us -uc $options" \
    > "$work/$architecture.log" 2>&1 || { tail -n 40 "$work/$architecture.log"; exit 1; }
done
ls "$chroot_dir/build"

failed=0
step "lintian --pedantic on the source package and the .debs"
for changes in "$chroot_dir"/build/wiki-filter_"$debian_version"_*.changes; do
  if lintian --pedantic --display-info --fail-on error,warning "$changes" 2> >(grep -v 'running with root' >&2); then
    echo "ok:     $(basename "$changes"): lintian reports no error or warning"
  else
    echo "FAILED: $(basename "$changes"): lintian"
    failed=1
  fi
done

step "autopkgtest on the amd64 .deb, in the same root (autopkgtest-virt-chroot)"
if autopkgtest --quiet "$chroot_dir/build/wiki-filter_${debian_version}_amd64.deb" "$chroot_dir/build/wiki-filter" \
    -- chroot "$chroot_dir" > "$work/autopkgtest.log" 2>&1; then
  echo "ok:     autopkgtest passes: $(grep -E '^filter +PASS' "$work/autopkgtest.log" || tail -n 1 "$work/autopkgtest.log")"
else
  tail -n 30 "$work/autopkgtest.log"
  echo "FAILED: autopkgtest"
  failed=1
fi
step "done"
exit $failed
