#!/usr/bin/env bash
# Makes sure that what a make target needs is there. Packages are named as in
# Debian. Usage: scripts/ensure-packages.sh PACKAGE...
#
# On Debian and its kin (dpkg-query and apt-get on PATH) the missing packages
# are installed, with sudo when not run as root; nothing happens when all are
# present. Elsewhere the tool each package brings is looked for on PATH
# instead, and the first one missing stops the build with one line naming it;
# libraries, which have no tool to look for, are left to CMake to find.
set -euo pipefail

# The tool a package brings, as a command to look for ("" for a library).
tool_of() {
  case $1 in
    g++) echo g++ ;;
    man-db) echo man ;;
    util-linux) echo prlimit ;;
    dpkg-dev) echo dpkg-shlibdeps ;;
    devscripts) echo hardening-check ;;
    qemu-user) echo qemu-aarch64 ;;
    g++-mingw-w64-x86-64) echo x86_64-w64-mingw32-g++-posix ;;
    g++-*-linux-gnu) echo "${1#g++-}-g++" ;;
    python3-matplotlib) echo "" ;;
    lib* | googletest | wine64) echo "" ;;
    *) echo "$1" ;;
  esac
}

if command -v dpkg-query > /dev/null 2>&1; then
  missing=()
  for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q '^install ok installed$'; then
      missing+=("$package")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && exit 0
  if ! command -v apt-get > /dev/null 2>&1; then
    echo "missing Debian packages: ${missing[*]} (no apt-get here to install them)" >&2
    exit 1
  fi
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
  fi
  echo "installing: ${missing[*]}"
  $sudo apt-get update -q
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
  exit 0
fi

for package in "$@"; do
  tool=$(tool_of "$package")
  if [ -n "$tool" ] && ! command -v "$tool" > /dev/null 2>&1; then
    echo "$tool not found: install it (Debian package $package) and try again" >&2
    exit 1
  fi
done
