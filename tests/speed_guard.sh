#!/usr/bin/env bash
# The speed guard: holds every branch of the clean-up and the marker search
# that exists for speed alone to what it buys, by counting instructions with
# callgrind. Counts do not depend on the machine's load, as times do: the same
# program on the same input gives the same count every time. Each check is a
# ratio of the program against itself (two workloads of speed_guard_workloads
# run by the same build), so that it holds with g++ and clang, with every
# search kernel and whatever the processor; the limits lie between what the
# code gives and what it gives without the branch the row names.
#
# Usage: tests/speed_guard.sh WORKLOADS_PROGRAM [ARTICLES [SKIP_REASON]]
# ARTICLES is a file of real articles (made-up ones are used without it);
# SKIP_REASON, when not empty, is printed as "skipped: SKIP_REASON" and
# nothing is measured (CMake gives one where callgrind cannot run the build's
# programs or where the counts mean nothing).
set -euo pipefail

program=$1
articles=${2:-}
skip_reason=${3:-}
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

# The instructions of measured_work() in one run of WORKLOAD.
count() {
  local log=$work/$1.log
  if ! valgrind --tool=callgrind --callgrind-out-file=/dev/null --toggle-collect='*measured_work*' \
    "$program" "$1" "$articles" > /dev/null 2> "$log"; then
    echo "FAILED: $program $1 under callgrind:" >&2
    cat "$log" >&2
    exit 1
  fi
  sed -n 's/^==[0-9]*== Collected : \([0-9]*\)$/\1/p' "$log"
}

# What each row guards, its two workloads, and the highest ratio it allows.
# The figures in the comments are those of x86-64 with g++ 12 and clang 14,
# the search kernel of the processor (sse2) and the portable one (swar).
rows=(
  # A hard line costs about 1.4 times one search over the same bytes without
  # the marker (1.37-1.42); 3.5 without the memchr that skips a rule whose
  # mark the line lacks, 3.8 with the rules in turn from the start of the line
  # instead of rules_start().
  "the rules in turn skip absent marks and start at the first marker|hard_lines|hard_lines_without_marker|1.75"
  # Real articles: the one pass costs about a quarter of the six rules in turn
  # (0.23); without it, clean_text_line is the rules in turn (about 1).
  "the one pass cleans a real article line|articles|articles_rules_in_turn|0.5"
)

printf '%-68s %12s %12s %7s %6s\n' "guard" "instructions" "against" "ratio" "limit"
failed=0
check() {
  local what=$1 measured=$2 against=$3 limit=$4
  local a b ratio verdict
  a=$(count "$measured")
  b=$(count "$against")
  ratio=$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.3f", a / b }')
  verdict=ok
  if awk -v r="$ratio" -v l="$limit" 'BEGIN { exit !(r > l) }'; then
    verdict=FAILED
    failed=1
  fi
  printf '%-68s %12s %12s %7s %6s %s\n' "$what" "$a" "$b" "$ratio" "$limit" "$verdict"
}

for row in "${rows[@]}"; do
  IFS='|' read -r what measured against limit <<< "$row"
  check "$what" "$measured" "$against" "$limit"
done
# Each search kernel of the build against the byte-at-a-time search: about
# 0.15 for sse2 and 0.23 for swar; a kernel whose block loop is gone or takes
# half the starts it should comes near 1 or doubles.
for kernel in $("$program" kernels); do
  check "the $kernel kernel searches a block at a time" "search_$kernel" search_bytewise 0.35
done

if [ $failed -ne 0 ]; then
  echo "FAILED: a change made the program do more work than the guard allows (see the rows above)"
fi
exit $failed
