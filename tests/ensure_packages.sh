#!/usr/bin/env bash
# Runs scripts/ensure-packages.sh against stand-ins for dpkg-query, apt-get,
# sudo and id, which print what they are asked and answer from files, in the
# cases a user meets: which dpkg states count as installed; installs that are
# announced and wait for apt's lock; optional packages that apt-get cannot
# install; INSTALL_PACKAGES=no, no apt-get, and no
# root and no sudo, where missing packages are named with the command that
# installs them; optional packages that are no stop; and a system without
# dpkg, where tools are looked for on PATH.
# Usage: tests/ensure_packages.sh SCRIPT
set -euo pipefail

script=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/wiki_filter_ensure.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The stand-ins. dpkg-query answers ${Status} from $work/states ("PACKAGE
# STATUS" lines; a package not there is unknown). apt-get writes its
# arguments to $work/apt.log, and an update fails on a busy lock as long as
# $work/busy_updates holds a number above 0, counting it down; an install
# fails when it is asked for a package that UNAVAILABLE names. sudo writes
# "sudo" to the log and runs the rest. id -u prints $work/uid.
fakes=$work/fakes
mkdir -p "$fakes"
cat > "$fakes/dpkg-query" << EOF
#!/bin/sh
for package; do :; done
line=\$(grep "^\$package " "$work/states") || { echo "dpkg-query: no packages found matching \$package" >&2; exit 1; }
echo "\${line#* }"
EOF
cat > "$fakes/apt-get" << EOF
#!/bin/sh
echo "apt-get \$*" >> "$work/apt.log"
case " \$* " in
  *" install "*)
    for package in \${UNAVAILABLE:-}; do
      case " \$* " in *" \$package "*) echo "E: Unable to locate package \$package" >&2; exit 100 ;; esac
    done ;;
esac
busy=\$(cat "$work/busy_updates")
if [ "\$*" != "\${*#*update}" ] && [ "\$busy" -gt 0 ]; then
  echo \$((busy - 1)) > "$work/busy_updates"
  echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2
  exit 100
fi
EOF
printf '#!/bin/sh\necho sudo >> "%s"\nexec "$@"\n' "$work/apt.log" > "$fakes/sudo"
printf '#!/bin/sh\ncat "%s"\n' "$work/uid" > "$fakes/id"
chmod +x "$fakes"/*
# Folders of commands for each kind of system: the stand-ins that system has,
# and the few real tools the script uses.
make_path() {
  local folder=$work/path.$1
  shift
  mkdir -p "$folder"
  local tool
  for tool in bash env grep mktemp cat rm sleep sed "$@"; do
    if [ -e "$fakes/$tool" ]; then
      ln -s "$fakes/$tool" "$folder/$tool"
    else
      ln -s "$(command -v "$tool")" "$folder/$tool"
    fi
  done
  echo "$folder"
}
debian=$(make_path debian dpkg-query apt-get sudo id)
no_sudo=$(make_path no_sudo dpkg-query apt-get id)
no_apt=$(make_path no_apt dpkg-query id)
no_dpkg=$(make_path no_dpkg cmake id)  # cmake is there; man and prlimit are not

failed=0
# run_case NAME PATH UID BUSY_UPDATES ENVIRONMENT ARGUMENTS STATES WANT_STATUS WANT_OUTPUT WANT_APT
# Runs the script; its status, its standard output and error (together, their
# lines joined with ";") and what apt-get and sudo were asked (likewise) must
# be what is wanted. STATES lists "PACKAGE=STATUS" with ","
# between them. WANT_OUTPUT and WANT_APT are extended regular expressions.
run_case() {
  local name=$1 path=$2 uid=$3 busy=$4 environment=$5 arguments=$6 states=$7 want_status=$8 want_output=$9
  local want_apt=${10}
  echo "$uid" > "$work/uid"
  echo "$busy" > "$work/busy_updates"
  : > "$work/apt.log"
  tr ',' '\n' <<< "$states" | sed 's/=/ /' > "$work/states"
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

timeout='-o DPkg::Lock::Timeout=300'
update="apt-get update -q $timeout"
install="apt-get install -y -q --no-install-recommends $timeout"
announce='installing the missing Debian packages with apt-get: '
declined='INSTALL_PACKAGES=no names them and stops instead'
# name | PATH | uid | busy updates | environment | arguments | states | status | output | apt-get
while IFS='|' read -r name path uid busy environment arguments states want_status want_output want_apt; do
  run_case "$name" "${!path}" "$uid" "$busy" "$environment" "$arguments" "$states" "$want_status" "$want_output" \
    "$want_apt"
done << EOF
files in place count as installed|debian|0|0||a b c d|a=install ok installed,b=install ok triggers-pending,c=install ok triggers-awaited,d=hold ok installed|0||
states without the files in place, or not configured, are installed|debian|0|0||a b c d e f|a=install ok unpacked,b=install ok half-configured,c=install ok half-installed,d=deinstall ok config-files,e=install reinstreq installed|0|${announce}a b c d e f \($declined\)|$update;$install a b c d e f
installs wait for apt's lock, and update is tried again while the lock is busy|debian|0|2||cmake --optional mandoc||0|${announce}cmake mandoc \($declined\);waiting up to 300 s for another apt run to finish: E: Could not get lock /var/lib/apt/lists/lock\. It is held by process 4242 \(apt-get\)|$update;$update;$update;$install cmake mandoc
a lock busy for longer than LOCK_TIMEOUT stops the install|debian|0|9|LOCK_TIMEOUT=0|cmake||100|${announce}cmake \($declined\);E: Could not get lock /var/lib/apt/lists/lock\. It is held by process 4242 \(apt-get\)|${update/300/0}
INSTALL_PACKAGES=no names the missing packages and stops|debian|0|0|INSTALL_PACKAGES=no|cmake g++ --optional mandoc|cmake=install ok installed|1|missing Debian packages \(INSTALL_PACKAGES=no\): g\+\+ mandoc; install them with "apt-get install g\+\+ mandoc" and try again|
INSTALL_PACKAGES=no goes on without optional packages|debian|0|0|INSTALL_PACKAGES=no|cmake --optional mandoc man-db|cmake=install ok installed,man-db=install ok installed|0|left out \(INSTALL_PACKAGES=no\): mandoc; the tests that need them are skipped \("apt-get install mandoc" brings them\)|
an optional package that apt-get cannot install is left out|debian|0|0|UNAVAILABLE=valgrind|cmake --optional mandoc valgrind||0|${announce}cmake mandoc valgrind \($declined\);E: Unable to locate package valgrind;left out \(apt-get could not install them with the rest\): mandoc valgrind; the tests that need them are skipped|$update;$install cmake mandoc valgrind;$install cmake
a needed package that apt-get cannot install stops|debian|0|0|UNAVAILABLE=cmake|cmake --optional mandoc||100|${announce}cmake mandoc \($declined\);E: Unable to locate package cmake;E: Unable to locate package cmake|$update;$install cmake mandoc;$install cmake
not root: installs with sudo|debian|1000|0||cmake||0|${announce}cmake \($declined\)|sudo;$update;sudo;$install cmake
not root and no sudo: names the packages|no_sudo|1000|0||cmake||1|missing Debian packages \(not root, and no sudo here\): cmake; install them with "sudo apt-get install cmake" and try again|
dpkg without apt-get: names the packages|no_apt|0|0||cmake||1|missing Debian packages \(no apt-get here\): cmake; install them with "apt-get install cmake" and try again|
no dpkg: a missing tool stops with its package|no_dpkg|0|0||cmake clang-14 libgtest-dev||1|clang\+\+-14 not found: install it \(Debian package clang-14\) and try again|
no dpkg: missing optional tools are named and no stop|no_dpkg|0|0||cmake libgtest-dev --optional mandoc man-db util-linux||0|left out, as not found: mandoc \(Debian package mandoc\), man \(Debian package man-db\), prlimit \(Debian package util-linux\); the tests that need them are skipped|
EOF
exit $failed
