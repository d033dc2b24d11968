#!/usr/bin/env bash
# The speed guard: holds every branch of the clean-up and the marker search
# that exists for speed alone to what it buys, and the whole program to the
# speed of a plain line copier, by counting instructions with callgrind.
# Counts do not depend on the machine's load, as times do: the same program
# on the same input gives the same count every time. Each check is a ratio of
# two counts taken from the same build: of a workload of speed_guard_workloads
# against another that does not run the code under guard (a search over the
# same bytes), or of the program against the project's baseline line copier
# (bench/baseline_copy.cpp) on the same articles. So each holds with g++ and
# clang, with every search kernel, whatever the processor and whichever
# memchr and memmove the C library picks for it; the limits lie between what
# the code gives and what it gives with 1.2 times the work in the way the row
# names.
#
# Usage: tests/speed_guard.sh WORKLOADS_PROGRAM FILTER_PROGRAM BASELINE_PROGRAM COMPILER ARTICLES [SKIP_REASON]
#   WORKLOADS_PROGRAM  speed_guard_workloads of the build
#   FILTER_PROGRAM     wiki_filter of the same build
#   BASELINE_PROGRAM   baseline_copy of the same build
#   COMPILER           the compiler's name and version, as "GNU 12.2.0"
#   ARTICLES           a file of real articles, or "" (made-up ones are used)
#   SKIP_REASON        when given, printed as "skipped: SKIP_REASON" and
#                      nothing is measured (CMake gives one where callgrind
#                      cannot run the build's programs or where counts mean
#                      nothing)
set -euo pipefail

# Absolute, as the programs run in a scratch folder.
absolute() {
  case $1 in
    /*) echo "$1" ;;
    *) echo "$PWD/$1" ;;
  esac
}
workloads=$(absolute "$1")
filter=$(absolute "$2")
baseline=$(absolute "$3")
compiler=$4
articles=$5
skip_reason=${6:-}
if [ -n "$skip_reason" ]; then
  echo "skipped: $skip_reason"
  exit 0
fi
if ! command -v valgrind > /dev/null 2>&1; then
  echo "skipped: valgrind not found (Debian package valgrind)"
  exit 0
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/wiki_filter_speed_guard.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The instructions callgrind counts in one run of a command, inside the
# functions that TOGGLE matches (all of the run when TOGGLE is empty). The
# command runs in $work/run.
instructions() {
  local toggle=$1 name=$2
  shift 2
  local log=$work/$name.log
  local options=(--tool=callgrind --callgrind-out-file=/dev/null)
  [ -n "$toggle" ] && options+=("--toggle-collect=$toggle")
  if ! (cd "$work/run" && valgrind "${options[@]}" "$@" > /dev/null 2> "$log"); then
    echo "FAILED: $* under callgrind:" >&2
    cat "$log" >&2
    exit 1
  fi
  sed -n 's/^==[0-9]*== Collected : \([0-9]*\)$/\1/p' "$log"
}
mkdir -p "$work/run"

# The instructions of measured_work() in one run of a workload.
count() {
  instructions '*measured_work*' "$1" "$workloads" "$1" "$articles"
}

if [ -n "$articles" ] && [ -f "$articles" ]; then
  echo "articles: $articles"
else
  echo "articles: made up by speed_guard_workloads (no real articles given)"
fi
kernel_in_use=$("$workloads" kernel_in_use)
echo "compiler: $compiler; the program's search kernel: $kernel_in_use"
printf '%-66s %12s %12s %7s %8s\n' "guard" "instructions" "against" "ratio" "limit"
failed=0
# Prints one row: what it guards, the two counts, their ratio, the highest
# ratio allowed, and whether it holds.
row() {
  local what=$1 a=$2 b=$3 limit=$4 ratio verdict=ok
  # A count that could not be taken (its run failed and said why) fails the row.
  if [ -z "$a" ] || [ -z "$b" ] || [ "$b" = 0 ]; then
    printf '%-66s %12s %12s %7s %8s FAILED\n' "$what" "${a:--}" "${b:--}" - "$limit"
    failed=1
    return
  fi
  ratio=$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.3f", a / b }')
  if awk -v r="$ratio" -v l="$limit" 'BEGIN { exit !(r > l) }'; then
    verdict=FAILED
    failed=1
  fi
  printf '%-66s %12s %12s %7s %8s %s\n' "$what" "$a" "$b" "$ratio" "$limit" "$verdict"
}
check() {
  row "$1" "$(count "$2")" "$(count "$3")" "$4"
}

# The figures in the comments are those of x86-64 with g++ 12 and clang 14,
# the processor's search kernel (sse2), and the real articles
# (../shared/corpus/articles.wiki.txt; the made-up ones give about the same),
# where valgrind gives the C library's AVX2 variants of memchr and memmove,
# with ERMS (rep movsb, which callgrind counts a byte at a time). A processor
# without AVX2 gets the SSE2 variants without ERMS (valgrind shows either
# both or neither), and every ratio lower: these are
# GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX2,-AVX,-ERMS, and -ERMS alone.

# A hard line costs 1.556 (g++) and 1.516 (clang) times one search over the
# same bytes without the marker (1.314 and 1.095 with the other variants);
# 1.931 and 1.865 with two needless memchr passes per rule; 3.1-3.2 without the
# memchr that skips a rule whose mark the line lacks, and 3.7-3.9 with the
# rules in turn from the start of the line instead of rules_start().
check "the rules in turn skip absent marks and start at the first marker" hard_lines hard_lines_without_marker 1.75
# On the articles the clean-up costs 1.464 (g++) and 1.461 (clang) times the
# marker search alone over the same lines with the same kernel (1.392 on the
# made-up ones; 1.091 with the other variants), 1.75 with 1.2 times its
# work; 4.22 (g++) without the one pass (the rules in turn from
# rules_start()).
check "the one pass cleans an article line at the speed of the search" articles "search_$kernel_in_use" 1.65
# Each search kernel of the build against the byte-at-a-time search that the
# kernels end with, on the same lines: sse2 0.146 (g++) and 0.147 (clang)
# (0.29 when its block loop takes half the starts it should, 1 without the
# loop); swar 0.231 (g++) and 0.191 (clang), which differ by as much as the
# loss to catch, so each compiler has its own limit (0.37-0.4 with groups of
# one word instead of four, about 1 without the groups). NEON is not counted
# here (callgrind cannot run under qemu); it is held to about the SSE2 limit.
kernel_limit() {
  case $1 in
    sse2) echo 0.17 ;;
    neon) echo 0.2 ;;
    *) if [[ "$compiler" == Clang* ]]; then echo 0.22; else echo 0.26; fi ;;
  esac
}
kernels=$("$workloads" kernels)
for kernel in $kernels; do
  check "the $kernel kernel searches a block at a time" "search_$kernel" search_bytewise "$(kernel_limit "$kernel")"
done

# The whole program against the baseline line copier, both built here, on the
# same articles written as records (CR LF line ends), each count less that of
# the same program on an empty input, so that loading the program and its
# libraries, which differs by compiler and C library, is left out: 24.54
# (g++) and 25.07 (clang), 24.01 on the made-up articles (14.0 and 8.1 with
# the other variants); 40.9 and 41.8 with a copy of every line once more,
# and 83.3 and 93.6 with every CR removed a byte at a time.
"$workloads" write_articles "$articles" "$work/articles.txt"
: > "$work/empty.txt"
# The instructions of one run of PROGRAM in $work/run on the input file INPUT.
run_on() {
  ln -sf "$2" "$work/run/wiki.txt"
  instructions '' "$(basename "$1")" "$1"
}
difference() {
  if [ -n "$1" ] && [ -n "$2" ]; then echo $(($1 - $2)); fi
}
filter_count=$(difference "$(run_on "$filter" "$work/articles.txt")" "$(run_on "$filter" "$work/empty.txt")")
baseline_count=$(difference "$(run_on "$baseline" "$work/articles.txt")" "$(run_on "$baseline" "$work/empty.txt")")
row "the whole program against the baseline line copier" "$filter_count" "$baseline_count" 28.5

if [ $failed -ne 0 ]; then
  echo "FAILED: a change made the program do more work than the guard allows (see the rows above)"
fi
exit $failed
