#!/usr/bin/env bash
# Makes sure that the compiler and the C library of a Linux cross build are
# installed, the C library at the version of this machine's own (libc6-dev),
# so that the programs of every processor carry the same C library with the
# same security fixes, the ones Debian ships for its own systems:
#   aarch64  the cross compiler g++-aarch64-linux-gnu, and libc6-dev:arm64,
#            Debian's arm64 C library installed beside the native one
#            (multiarch; dpkg is told of the arm64 architecture first), which
#            that compiler links instead of its own copy,
#            libc6-dev-arm64-cross, which Debian does not update
#            (cmake/aarch64-linux-gnu.cmake)
#   i686     this machine's g++, and libc6-dev-i386, the 32-bit C library of
#            this x86-64 system (multilib), with g++'s 32-bit runtime
#            (lib32stdc++-<N>-dev, at the version of g++'s own), which g++
#            links with -m32 (cmake/i686-linux-gnu.cmake)
# The packages of one library for two architectures must have the same
# version. When the archive no longer has this machine's version (a newer one
# came out since), the newest is installed for both, the native one included,
# with one line saying so. Nothing happens when all is in place; elsewhere
# than on Debian the script stops with one line. As with ensure-packages.sh,
# apt-get waits up to LOCK_TIMEOUT seconds for another run's lock, and with
# INSTALL_PACKAGES=no (or not root and no sudo) the missing packages are
# named with the commands that install them, and the script stops.
# Usage: scripts/ensure-cross-toolchain.sh aarch64|i686
set -euo pipefail
export LC_ALL=C

platform=${1:-}
root=$(cd "$(dirname "$0")/.." && pwd)

# The version of an installed package, or nothing (and status 0, so that the
# callers' messages say what is missing).
installed_version() {
  { dpkg-query -W -f='${db:Status-Abbrev} ${Version}\n' "$1" 2> /dev/null || true; } | sed -n 's/^ii  *//p'
}

case $platform in
  aarch64) "$root/scripts/ensure-packages.sh" g++-aarch64-linux-gnu ;;
  i686) "$root/scripts/ensure-packages.sh" g++ ;;
  *)
    echo "ensure-cross-toolchain: no platform \"$platform\" (aarch64, i686)" >&2
    exit 2
    ;;
esac
if ! command -v dpkg-query > /dev/null 2>&1 || ! command -v apt-get > /dev/null 2>&1; then
  echo "ensure-cross-toolchain: the $platform C library comes from Debian's packages, and there is no dpkg-query and apt-get here" >&2
  exit 1
fi
native=$(dpkg --print-architecture)
libc=$(installed_version "libc6-dev:$native")
if [ -z "$libc" ]; then
  echo "ensure-cross-toolchain: this machine's C library for building is missing: install it (Debian package libc6-dev) and try again" >&2
  exit 1
fi

architecture=""
case $platform in
  aarch64)
    architecture=arm64
    wanted=("libc6-dev:arm64=$libc" "libc6:arm64=$libc")
    natives=(libc6-dev libc6)
    ;;
  i686)
    major=$(g++ -dumpversion | cut -d. -f1)
    runtime=$(installed_version "libstdc++-$major-dev:$native")
    if [ -z "$runtime" ]; then
      echo "ensure-cross-toolchain: g++'s C++ library is missing: install it (Debian package libstdc++-$major-dev) and try again" >&2
      exit 1
    fi
    # lib32stdc++-<N>-dev brings the x32 runtime too, whose C library
    # (libc6-x32) must be of the native one's version as well. Not
    # gcc-multilib: it cannot be installed beside the cross compilers (the
    # toolchain file names the folder of the asm/ headers it would link).
    wanted=("libc6-dev-i386=$libc" "libc6-i386=$libc" "libc6-x32=$libc" "lib32stdc++-$major-dev=$runtime")
    natives=(libc6-dev libc6 "libstdc++-$major-dev" "libgcc-$major-dev")
    ;;
esac

# in_place: every wanted package is installed, at its version where one is given.
in_place() {
  local package version
  for package in "${wanted[@]}"; do
    version=$(installed_version "${package%=*}")
    [ -n "$version" ] && [[ $package != *=* || $version = "${package#*=}" ]] || return 1
  done
}
in_place && exit 0

# install_rights, update_package_lists, install_packages
source "$root/scripts/apt.sh"
# The architecture dpkg must be told of first, if any.
new_architecture=""
if [ -n "$architecture" ] && ! dpkg --print-foreign-architectures | grep -qx "$architecture"; then
  new_architecture=$architecture
fi
install_rights
if [ -n "$why_not" ]; then
  commands="apt-get install ${wanted[*]}"
  if [ -n "$new_architecture" ]; then
    commands="dpkg --add-architecture $new_architecture; apt-get update; $commands"
  fi
  [ "$(id -u)" -eq 0 ] || commands=$(sed 's/\(^\|; \)/&sudo /g' <<< "$commands")
  echo "missing Debian packages ($why_not): ${wanted[*]}; install them with \"$commands\" and try again" >&2
  exit 1
fi

# in_archive: apt knows every wanted package, at its version where one is given.
in_archive() {
  local package
  for package in "${wanted[@]}"; do
    apt-cache show "$package" > /dev/null 2>&1 || return 1
  done
}

if [ -n "$new_architecture" ]; then
  echo "ensure-cross-toolchain: adding the $new_architecture architecture to dpkg"
  $sudo dpkg --add-architecture "$new_architecture"
fi
if ! in_archive; then
  update_package_lists
fi
if in_archive; then
  echo "installing the missing Debian packages with apt-get: ${wanted[*]} (INSTALL_PACKAGES=no names them and stops instead)"
  install_packages "${wanted[@]}"
else
  echo "ensure-cross-toolchain: the archive no longer has this machine's libc6-dev $libc; installing the newest C library for both processors: ${natives[*]} ${wanted[*]%=*}"
  install_packages "${natives[@]}" "${wanted[@]%=*}"
  libc=$(installed_version "libc6-dev:$native")
fi

foreign=$(installed_version "${wanted[0]%=*}")
if [ "$foreign" != "$libc" ]; then
  echo "ensure-cross-toolchain: ${wanted[0]%=*} is at \"$foreign\", not at this machine's libc6-dev $libc" >&2
  exit 1
fi
