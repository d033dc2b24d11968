#!/usr/bin/env bash
# Makes sure that what a make target needs is there. Packages are named as in
# Debian; those after --optional are wanted but not needed (a test that needs
# one is skipped without it).
# Usage: scripts/ensure-packages.sh PACKAGE... [--optional PACKAGE...]
#
# On Debian and its kin (dpkg-query and apt-get on PATH) the missing packages
# are installed with apt-get, with sudo when not run as root, after a line
# that names them; nothing happens when all are present. apt-get waits up to
# LOCK_TIMEOUT seconds (default 300) for another apt or dpkg run to finish.
# With INSTALL_PACKAGES=no, or where they cannot be installed (no apt-get; not
# root and no sudo), the missing packages are named in one line with the
# command that installs them, and the script stops; missing optional ones are
# named too, but the script goes on. Optional packages that apt-get cannot
# install (an archive without them) are left out the same way.
#
# Elsewhere the tool each package brings is looked for on PATH instead, and
# the first one missing stops the build with one line naming it and its
# package; libraries, which have no tool to look for, are left to CMake.
set -euo pipefail

# install_rights, update_package_lists, install_packages
here=${BASH_SOURCE[0]%/*}
[ "$here" != "${BASH_SOURCE[0]}" ] || here=.
source "$here/apt.sh"

# The tool a package brings, as a command to look for ("" for a library).
tool_of() {
  case $1 in
    man-db) echo man ;;
    util-linux) echo prlimit ;;
    dpkg-dev) echo dpkg-shlibdeps ;;
    devscripts) echo hardening-check ;;
    qemu-user) echo qemu-aarch64 ;;
    clang) echo clang++ ;;
    clang-[0-9]*) echo "clang++-${1#clang-}" ;;
    g++-mingw-w64-x86-64) echo x86_64-w64-mingw32-g++-posix ;;
    g++-*-linux-gnu) echo "${1#g++-}-g++" ;;
    python3-matplotlib) echo "" ;;
    lib* | googletest | wine64) echo "" ;;
    *) echo "$1" ;;
  esac
}

needed=()
optional=()
for argument in "$@"; do
  if [ "$argument" = --optional ]; then
    in_optional=1
  elif [ -n "${in_optional:-}" ]; then
    optional+=("$argument")
  else
    needed+=("$argument")
  fi
done

# Whether a package's files are in place: dpkg's state is "installed", or
# "triggers-pending" or "triggers-awaited" (configured; only a trigger of
# another package is still to run), with no error flag. "unpacked" and
# "half-configured" are not: their configuration never ran, and installing
# them again finishes it. Any selection counts ("hold ok installed").
# A package of several architectures has one line per architecture.
is_installed() {
  dpkg-query -W -f='${Status}\n' "$1" 2> /dev/null |
    grep -Eq '^[a-z]+ ok (installed|triggers-pending|triggers-awaited)$'
}

if command -v dpkg-query > /dev/null 2>&1; then
  missing=()
  missing_optional=()
  for package in "${needed[@]}"; do
    is_installed "$package" || missing+=("$package")
  done
  for package in "${optional[@]}"; do
    is_installed "$package" || missing_optional+=("$package")
  done
  all_missing=("${missing[@]}" "${missing_optional[@]}")
  [ ${#all_missing[@]} -eq 0 ] && exit 0

  install_rights
  if [ -n "$why_not" ]; then
    install="apt-get install"
    [ "$(id -u)" -eq 0 ] || install="sudo $install"
    if [ ${#missing[@]} -gt 0 ]; then
      echo "missing Debian packages ($why_not): ${all_missing[*]}; install them with" \
        "\"$install ${all_missing[*]}\" and try again" >&2
      exit 1
    fi
    echo "left out ($why_not): ${missing_optional[*]}; the tests that need them are skipped" \
      "(\"$install ${missing_optional[*]}\" brings them)"
    exit 0
  fi
  echo "installing the missing Debian packages with apt-get: ${all_missing[*]} (INSTALL_PACKAGES=no names them and stops instead)"
  update_package_lists
  status=0
  install_packages "${all_missing[@]}" || status=$?
  if [ $status -ne 0 ] && [ ${#missing_optional[@]} -gt 0 ]; then
    # Perhaps an optional package that this system's archive lacks: the
    # needed ones alone, then.
    status=0
    [ ${#missing[@]} -eq 0 ] || install_packages "${missing[@]}" || status=$?
    [ $status -ne 0 ] || echo "left out (apt-get could not install them with the rest): ${missing_optional[*]};" \
      "the tests that need them are skipped"
  fi
  exit $status
fi

for package in "${needed[@]}"; do
  tool=$(tool_of "$package")
  if [ -n "$tool" ] && ! command -v "$tool" > /dev/null 2>&1; then
    echo "$tool not found: install it (Debian package $package) and try again" >&2
    exit 1
  fi
done
left_out=()
for package in "${optional[@]}"; do
  tool=$(tool_of "$package")
  if [ -n "$tool" ] && ! command -v "$tool" > /dev/null 2>&1; then
    left_out+=("$tool (Debian package $package)")
  fi
done
if [ ${#left_out[@]} -gt 0 ]; then
  echo "left out, as not found: $(IFS=,; echo "${left_out[*]}" | sed 's/,/, /g'); the tests that need them are skipped"
fi
