#!/usr/bin/env bash
# Runs scripts/build-deps.sh against stand-ins for dpkg-checkbuilddeps, dpkg,
# apt-get, sudo and id, which print what they are asked and answer from
# files, in the cases a user meets: nothing missing; an install that is
# announced, waits for apt's lock and installs debian/control's Build-Depends
# under the profiles given; a cross build's architecture told to dpkg first;
# INSTALL_PACKAGES=no, no apt-get, and no root and no sudo, where the missing
# packages are named with the commands that install them; and a system
# without dpkg, where the tools are looked for on PATH, those only the tests
# need being no stop.
# Usage: tests/build_deps.sh SCRIPT
set -euo pipefail

script=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/wiki_filter_build_deps.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The stand-ins. dpkg-checkbuilddeps names as unmet what $work/unmet holds
# (given -d, what $work/unmet_extra holds). dpkg knows amd64, and the foreign
# architectures of $work/foreign. apt-get and dpkg --add-architecture write
# their arguments to $work/apt.log; an update fails on a busy lock as long as
# $work/busy_updates holds a number above 0, counting it down. sudo writes
# "sudo" to the log and runs the rest. id -u prints $work/uid.
fakes=$work/fakes
mkdir -p "$fakes"
cat > "$fakes/dpkg-checkbuilddeps" << EOF_FAKE
#!/bin/sh
file=$work/unmet
case " \$* " in *" -d "*) file=$work/unmet_extra ;; esac
[ -s "\$file" ] || exit 0
echo "dpkg-checkbuilddeps: error: Unmet build dependencies: \$(cat "\$file")" >&2
exit 1
EOF_FAKE
cat > "$fakes/dpkg" << EOF_FAKE
#!/bin/sh
case \$1 in
  --print-architecture) echo amd64 ;;
  --print-foreign-architectures) cat "$work/foreign" ;;
  *) echo "dpkg \$*" >> "$work/apt.log" ;;
esac
EOF_FAKE
cat > "$fakes/apt-get" << EOF_FAKE
#!/bin/sh
echo "apt-get \$*" >> "$work/apt.log"
busy=\$(cat "$work/busy_updates")
if [ "\$*" != "\${*#*update}" ] && [ "\$busy" -gt 0 ]; then
  echo \$((busy - 1)) > "$work/busy_updates"
  echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2
  exit 100
fi
EOF_FAKE
printf '#!/bin/sh\necho sudo >> "%s"\nexec "$@"\n' "$work/apt.log" > "$fakes/sudo"
printf '#!/bin/sh\ncat "%s"\n' "$work/uid" > "$fakes/id"
printf '#!/bin/sh\necho 12\n' > "$fakes/g++"
chmod +x "$fakes"/*
# Folders of commands for each kind of system: the stand-ins that system has,
# and the few real tools the script uses.
make_path() {
  local folder=$work/path.$1
  shift
  mkdir -p "$folder"
  local tool
  for tool in bash env grep mktemp cat rm sleep sed awk tr cut dirname "$@"; do
    if [ -e "$fakes/$tool" ]; then
      ln -s "$fakes/$tool" "$folder/$tool"
    else
      ln -s "$(command -v "$tool")" "$folder/$tool"
    fi
  done
  echo "$folder"
}
debian=$(make_path debian dpkg-checkbuilddeps dpkg apt-get sudo id g++)
no_sudo=$(make_path no_sudo dpkg-checkbuilddeps dpkg apt-get id g++)
no_apt=$(make_path no_apt dpkg-checkbuilddeps dpkg id g++)
no_dpkg=$(make_path no_dpkg cmake id)  # cmake is there; mandoc, man, the decompressors and python3 are not

failed=0
# run_case NAME PATH UID BUSY_UPDATES FOREIGN ENVIRONMENT ARGUMENTS UNMET UNMET_EXTRA WANT_STATUS WANT_OUTPUT WANT_APT
# Runs the script; its status, its standard output and error (together, their
# lines joined with ";") and what apt-get, dpkg and sudo were asked (likewise)
# must be what is wanted (extended regular expressions).
run_case() {
  local name=$1 path=$2 uid=$3 busy=$4 foreign=$5 environment=$6 arguments=$7 unmet=$8 unmet_extra=$9
  local want_status=${10} want_output=${11} want_apt=${12}
  echo "$uid" > "$work/uid"
  echo "$busy" > "$work/busy_updates"
  echo "$foreign" > "$work/foreign"
  echo "$unmet" > "$work/unmet"
  echo "$unmet_extra" > "$work/unmet_extra"
  : > "$work/apt.log"
  local status=0 output apt
  # shellcheck disable=SC2086  # the environment and the arguments are lists of words
  output=$(env -i PATH="$path" LOCK_RETRY_SECONDS=0 $environment "$(command -v bash)" "$script" $arguments 2>&1) ||
    status=$?
  output=$(tr '\n' ';' <<< "$output" | sed 's/;$//')
  apt=$(tr '\n' ';' < "$work/apt.log" | sed 's/;$//')
  if [ "$status" != "$want_status" ] || [[ ! $output =~ ^$want_output$ ]] || [[ ! $apt =~ ^$want_apt$ ]]; then
    echo "FAILED: $name: status $status (want $want_status)"
    echo "        said:    $output"
    echo "        wanted:  $want_output"
    echo "        apt-get: $apt"
    echo "        wanted:  $want_apt"
    failed=1
  else
    echo "ok:     $name: status $status${output:+, said: $output}"
  fi
}

source_dir=$(cd "$(dirname "$script")/.." && pwd)
timeout='-o DPkg::Lock::Timeout=300'
options="-y -q --no-install-recommends $timeout"
update="apt-get update -q $timeout"
announce='installing the missing Debian packages with apt-get: '
declined='INSTALL_PACKAGES=no names them and stops instead'
# name | PATH | uid | busy updates | foreign | environment | arguments | unmet | unmet extra | status | output | apt-get
while IFS='|' read -r name path uid busy foreign environment arguments unmet extra want_status want_output want_apt; do
  run_case "$name" "${!path}" "$uid" "$busy" "$foreign" "$environment" "$arguments" "$unmet" "$extra" \
    "$want_status" "$want_output" "$want_apt"
done << EOF_CASES
nothing missing: nothing said, nothing installed|debian|0|0|||nocheck|||0||
the missing Build-Depends are named and installed under the profiles given|debian|0|0|||nocheck pkg.wiki-filter.windows|cmake (>= 3.25) wine||0|${announce}cmake wine \($declined\)|$update;apt-get build-dep -P nocheck,pkg.wiki-filter.windows $options \./
the install waits while another run holds the lists' lock|debian|0|2|||pkg.wiki-filter.speed-guard|valgrind||0|${announce}valgrind \($declined\);waiting up to 300 s for another apt run to finish: E: Could not get lock /var/lib/apt/lists/lock\. It is held by process 4242 \(apt-get\)|$update;$update;$update;apt-get build-dep -P pkg.wiki-filter.speed-guard $options \./
a lock busy for longer than LOCK_TIMEOUT stops the install|debian|0|9||LOCK_TIMEOUT=0|nocheck|cmake||100|${announce}cmake \($declined\);E: Could not get lock /var/lib/apt/lists/lock\. It is held by process 4242 \(apt-get\)|${update/300/0}
a cross build's architecture is told to dpkg, and its toolchain installed|debian|0|0|||--arch arm64 cross nocheck||crossbuild-essential-arm64 libc6-dev:arm64|0|${announce}crossbuild-essential-arm64 libc6-dev:arm64 \($declined\)|dpkg --add-architecture arm64;$update;apt-get install $options crossbuild-essential-arm64 libc6-dev:arm64 libstdc\+\+-12-dev:arm64;apt-get build-dep -P cross,nocheck -a arm64 $options \./
a missing compiler comes with the rest|debian|0|0|arm64||nocheck --also clang||clang|0|${announce}clang \($declined\)|$update;apt-get install $options clang;apt-get build-dep -P nocheck $options \./
INSTALL_PACKAGES=no names what is missing and how to install it, and stops|debian|0|0||INSTALL_PACKAGES=no|nocheck|cmake (>= 3.25)||1|missing Debian packages \(INSTALL_PACKAGES=no\): cmake; install them with "apt-get build-dep -P nocheck $source_dir" and try again|
INSTALL_PACKAGES=no names the cross build's steps too|debian|0|0||INSTALL_PACKAGES=no|--arch i386 cross nocheck||libc6-dev:i386|1|missing Debian packages \(INSTALL_PACKAGES=no\): libc6-dev:i386; install them with "dpkg --add-architecture i386; apt-get update; apt-get build-dep -P cross,nocheck -a i386 $source_dir; apt-get install crossbuild-essential-i386 libc6-dev:i386 libstdc\+\+-12-dev:i386" and try again|
not root: installs with sudo|debian|1000|0|||nocheck|cmake||0|${announce}cmake \($declined\)|sudo;$update;sudo;apt-get build-dep -P nocheck $options \./
not root and no sudo: names the packages|no_sudo|1000|0|||nocheck|cmake||1|missing Debian packages \(not root, and no sudo here\): cmake; install them with "sudo apt-get build-dep -P nocheck $source_dir" and try again|
dpkg without apt-get: names the packages|no_apt|0|0|||nocheck|cmake||1|missing Debian packages \(no apt-get here\): cmake; install them with "apt-get build-dep -P nocheck $source_dir" and try again|
no dpkg: a missing tool stops with its package|no_dpkg|0|0|||nocheck pkg.wiki-filter.fuzz|||1|clang\+\+-14 not found: install it \(Debian package clang-14\) and try again|
no dpkg: missing tools that only the tests need are named and no stop|no_dpkg|0|0||||||0|left out, as not found: bzip2 \(Debian package bzip2\), lbzip2 \(Debian package lbzip2\), pbzip2 \(Debian package pbzip2\), pigz \(Debian package pigz\), xz \(Debian package xz-utils\), zstd \(Debian package zstd\), 7za \(Debian package p7zip-full\), mandoc \(Debian package mandoc\), man \(Debian package man-db\), python3 \(Debian package python3\); the tests that need them are skipped|
no dpkg: nothing the tests need is looked for under nocheck|no_dpkg|0|0|||nocheck|||0||
EOF_CASES
exit $failed
