#!/usr/bin/env bash
# The speed guard: holds every branch of the clean-up and the marker search
# that exists for speed alone to what it buys, by counting instructions with
# callgrind. Counts do not depend on the machine's load, as times do: the same
# program on the same input gives the same count every time. Each check is a
# ratio of the program against itself (two workloads of speed_guard_workloads
# run by the same build), so that it holds with g++ and clang, with every
# search kernel and whatever the processor; the limits lie between what the
# code gives and what it gives without the branch the row names. One figure
# more, the whole program's count on the real articles, is committed for the
# compiler that the releases are built with.
#
# Usage: tests/speed_guard.sh WORKLOADS_PROGRAM FILTER_PROGRAM COMPILER ARTICLES [SKIP_REASON]
#   WORKLOADS_PROGRAM  speed_guard_workloads of the build
#   FILTER_PROGRAM     wiki_filter of the same build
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
compiler=$3
articles=$4
skip_reason=${5:-}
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
# with the processor's search kernel (sse2) and with the portable one (swar),
# and with the C library's memchr and memmove for AVX2 and for SSE2 only.

# A hard line costs 1.15-1.56 times one search over the same bytes without
# the marker; 3.1-3.2 without the memchr that skips a rule whose mark the line
# lacks, and 3.7-3.9 with the rules in turn from the start of the line instead
# of rules_start().
check "the rules in turn skip absent marks and start at the first marker" hard_lines hard_lines_without_marker 2
# On real articles the one pass costs 0.18-0.23 of the six rules in turn;
# without it, clean_text_line costs 0.64-0.67 of them (the rules in turn with
# the start and the skip above).
check "the one pass cleans a real article line" articles articles_rules_in_turn 0.5
# Each search kernel of the build against the byte-at-a-time search that the
# kernels end with, on the same lines: sse2 0.15 (0.29 when its block loop
# takes half the starts it should, 1 without the loop); swar 0.19-0.23 (0.37-0.4
# with groups of one word instead of four, about 1 without the groups). NEON
# is not counted here (callgrind cannot run under qemu); it is held to about
# the SSE2 limit.
kernel_limit() {
  case $1 in
    sse2) echo 0.2 ;;
    neon) echo 0.25 ;;
    *) echo 0.3 ;;
  esac
}
kernels=$("$workloads" kernels)
for kernel in $kernels; do
  check "the $kernel kernel searches a block at a time" "search_$kernel" search_bytewise "$(kernel_limit "$kernel")"
done

# The whole program on the real articles, against the figure committed for
# the releases' compiler (g++ 12 on Debian 12) and kernel (sse2), with 10 %
# of room: a rebuild gives the same count to the instruction, and a processor
# without AVX2 gives fewer (the C library's memchr and memmove for SSE2).
# Elsewhere the row is left out and says why.
WHOLE_PROGRAM_FIGURE=6240889
WHOLE_PROGRAM_COMPILER="GNU 12."
WHOLE_PROGRAM_KERNEL=sse2
# The articles the figure was taken on (../shared/corpus/articles.wiki.txt).
WHOLE_PROGRAM_ARTICLES_SHA256=523b3363af32209313441414e83ba5ee2384cedfa65c502e458e105589c8ba3e
whole_program="the whole program's count on the real articles against the figure"
kernel_in_use=$("$workloads" kernel_in_use)
if [ -z "$articles" ] || [ ! -f "$articles" ]; then
  echo "left out: $whole_program, as no real articles are given"
elif [ "$(sha256sum < "$articles" | cut -d' ' -f1)" != "$WHOLE_PROGRAM_ARTICLES_SHA256" ]; then
  echo "left out: $whole_program, as the figure is for other articles than $articles (SHA-256 ${WHOLE_PROGRAM_ARTICLES_SHA256:0:12}...)"
elif [[ "$compiler" != "$WHOLE_PROGRAM_COMPILER"* ]]; then
  echo "left out: $whole_program, as the figure is for ${WHOLE_PROGRAM_COMPILER}x, not $compiler"
elif [ "$kernel_in_use" != "$WHOLE_PROGRAM_KERNEL" ]; then
  echo "left out: $whole_program, as the figure is for the $WHOLE_PROGRAM_KERNEL kernel, not $kernel_in_use"
else
  ln -s "$(cd "$(dirname "$articles")" && pwd)/$(basename "$articles")" "$work/run/wiki.txt"
  row "$whole_program" "$(instructions '' wiki_filter "$filter")" "$WHOLE_PROGRAM_FIGURE" 1.1
fi

if [ $failed -ne 0 ]; then
  echo "FAILED: a change made the program do more work than the guard allows (see the rows above)"
fi
exit $failed
