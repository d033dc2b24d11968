#!/usr/bin/env bash
# Makes sure that what a make target needs, debian/control's Build-Depends under the
# build profiles given, is installed or named (CONTRIBUTING.md, Packages on Debian).
# --arch ARCH: a cross build's, with what sbuild adds to one; --also PACKAGE: one more.
# Usage: scripts/build-deps.sh [--arch ARCH] [--also PACKAGE] [PROFILE...]
set -euo pipefail
export LC_ALL=C

root=$(cd "$(dirname "$0")/.." && pwd)
control=$root/debian/control

architecture=""
also=()
profiles=()
while [ $# -gt 0 ]; do
  case $1 in
    --arch) architecture=$2; shift 2 ;;
    --also) [ -z "$2" ] || also+=("$2"); shift 2 ;;
    *) profiles+=("$1"); shift ;;
  esac
done
profile_list=$(IFS=,; echo "${profiles[*]}")

# Without dpkg: the Build-Depends of the profiles, "PACKAGE TEST_ONLY" a line (1 for
# <!nocheck>), alternatives, versions and architectures dropped, restrictions evaluated.
build_depends() {
  awk -v profiles=" ${profiles[*]} " '
    /^Build-Depends:/ { on = 1; sub(/^Build-Depends:/, ""); }
    on && /^[A-Z]/ && !/^Build-Depends:/ { on = 0 }
    on { text = text " " $0 }
    END {
      n = split(text, items, ",")
      for (i = 1; i <= n; ++i) {
        item = items[i]
        sub(/\|.*/, "", item)
        if (item !~ /[a-z]/) continue
        name = item; sub(/^[ \t]*/, "", name); sub(/[ \t(<\[].*/, "", name)
        if (name ~ /^debhelper-compat$/) continue
        lists = 0; holds = 0; test_only = 0
        rest = item
        while (match(rest, /<[^>]*>/)) {
          list = substr(rest, RSTART + 1, RLENGTH - 2); rest = substr(rest, RSTART + RLENGTH)
          ++lists
          m = split(list, terms, " "); ok = 1
          for (j = 1; j <= m; ++j) {
            term = terms[j]
            if (term == "!nocheck") test_only = 1
            if (term ~ /^!/) { if (index(profiles, " " substr(term, 2) " ")) ok = 0 }
            else if (!index(profiles, " " term " ")) ok = 0
          }
          if (ok) holds = 1
        }
        if (lists == 0 || holds) print name " " test_only
      }
    }' "$control"
}

# The tool a package brings, as a command to look for ("" for a library).
tool_of() {
  case $1 in
    man-db) echo man ;;
    dpkg-dev) echo dpkg-buildpackage ;;
    devscripts) echo hardening-check ;;
    qemu-user) echo qemu-aarch64 ;;
    clang) echo clang++ ;;
    clang-[0-9]*) echo "clang++-${1#clang-}" ;;
    g++-mingw-w64-x86-64) echo x86_64-w64-mingw32-g++-posix ;;
    g++-*-linux-gnu) echo "${1#g++-}-g++" ;;
    gnupg) echo gpg ;;
    xz-utils) echo xz ;;
    p7zip-full) echo 7za ;;
    python3-matplotlib | uidmap) echo "" ;;
    lib* | zlib1g-dev | googletest | wine64 | debian-keyring | debian-archive-keyring) echo "" ;;
    *) echo "$1" ;;
  esac
}

if ! command -v dpkg > /dev/null 2>&1; then
  left_out=()
  while read -r package test_only; do
    tool=$(tool_of "$package")
    if [ -n "$tool" ] && ! command -v "$tool" > /dev/null 2>&1; then
      if [ "$test_only" = 1 ]; then
        left_out+=("$tool (Debian package $package)")
      else
        echo "$tool not found: install it (Debian package $package) and try again" >&2
        exit 1
      fi
    fi
  done < <(build_depends; for package in "${also[@]}"; do echo "$package 0"; done)
  if [ ${#left_out[@]} -gt 0 ]; then
    echo "left out, as not found: $(IFS=,; echo "${left_out[*]}" | sed 's/,/, /g'); the tests that need them are skipped"
  fi
  exit 0
fi

# What sbuild adds to a cross build: the cross compiler, the architecture's C and C++ libraries.
cross=()
if [ -n "$architecture" ] && [ "$architecture" != "$(dpkg --print-architecture)" ]; then
  major=12
  command -v g++ > /dev/null 2>&1 && major=$(g++ -dumpversion | cut -d. -f1)
  cross=("crossbuild-essential-$architecture" "libc6-dev:$architecture" "libstdc++-$major-dev:$architecture")
fi

# The options of the profiles and the architecture, for dpkg-checkbuilddeps and apt-get build-dep.
options=()
[ -z "$profile_list" ] || options+=(-P "$profile_list")
[ -z "$architecture" ] || options+=(-a "$architecture")
extra=("${cross[@]}" "${also[@]}")
# What is missing, as dpkg-checkbuilddeps names it (and dpkg-dev, which brings it).
missing=()
if ! command -v dpkg-checkbuilddeps > /dev/null 2>&1; then
  missing+=(dpkg-dev)
else
  unmet() {
    "$@" 2>&1 | sed -n 's/^dpkg-checkbuilddeps: error: Unmet build dependencies: //p' |
      sed -e 's/ ([^)]*)//g' -e 's/ | [^ ]*//g'
  }
  read -r -a missing <<< "$(unmet dpkg-checkbuilddeps "${options[@]}" "$control")"
  if [ ${#extra[@]} -gt 0 ]; then
    read -r -a missing_extra <<< "$(unmet dpkg-checkbuilddeps -d "$(IFS=,; echo "${extra[*]}")" "$control")"
    missing+=("${missing_extra[@]}")
  fi
fi
[ ${#missing[@]} -eq 0 ] && exit 0

build_dep=(apt-get build-dep "${options[@]}")
commands="${build_dep[*]} $root"
[ ${#extra[@]} -eq 0 ] || commands="$commands; apt-get install ${extra[*]}"
new_architecture=""
if [ ${#cross[@]} -gt 0 ] && ! dpkg --print-foreign-architectures | grep -qx "$architecture"; then
  new_architecture=$architecture
  commands="dpkg --add-architecture $architecture; apt-get update; $commands"
fi

# shellcheck source=apt.sh
source "$root/scripts/apt.sh"
install_rights
if [ -n "$why_not" ]; then
  [ "$(id -u)" -eq 0 ] || commands=$(sed 's/\(^\|; \)/&sudo /g' <<< "$commands")
  echo "missing Debian packages ($why_not): ${missing[*]}; install them with \"$commands\" and try again" >&2
  exit 1
fi

echo "installing the missing Debian packages with apt-get: ${missing[*]} (INSTALL_PACKAGES=no names them and stops instead)"
[ -z "$new_architecture" ] || $sudo dpkg --add-architecture "$new_architecture"
update_package_lists
[ ${#extra[@]} -eq 0 ] || install_packages "${extra[@]}"
(cd "$root" && $sudo env DEBIAN_FRONTEND=noninteractive "${build_dep[@]}" "${apt_options[@]}" ./)
