#!/usr/bin/env bash
# Runs ctest in a build directory, then names every test that was skipped and
# why, from ctest's log: a GoogleTest skip message, a "skipped: <why>" line
# of one of the project's own test scripts (or "left out: <why>" for a part
# of one), or a case of a table left out on this system ("[   NOTE   ] case
# ... left out here: <why>"). Exits with ctest's status.
# Usage: scripts/run-ctest.sh BUILD_DIR [CTEST_ARGUMENTS...]
set -uo pipefail

build_dir=$1
shift
# A test that hangs (a program waiting on a pipe for ever) fails after ten
# minutes instead of holding up the whole run.
(cd "$build_dir" && ctest --output-on-failure --timeout 600 "$@")
status=$?

log=$build_dir/Testing/Temporary/LastTest.log
[ -f "$log" ] || exit $status
awk '
  # "3/20 Testing: NAME" opens the log of one ctest test.
  /^[0-9]+\/[0-9]+ Testing: / { test = substr($0, index($0, ": ") + 2); next }
  # GoogleTest: "file:line: Skipped", the message, then "[  SKIPPED ] NAME (N ms)".
  /(:[0-9]+:|\([0-9]+\):) Skipped$/ { in_message = 1; message = ""; next }
  # The ctest name where it holds the GoogleTest one (a prefix such as
  # "static_program." tells copies apart), else the GoogleTest name.
  in_message && /^\[  SKIPPED \] / {
    name = index(test, $4) ? test : $4
    skipped[++count] = name ": " (message == "" ? "(no reason given)" : message)
    in_message = 0
    next
  }
  in_message { message = message (message == "" ? "" : " ") $0; next }
  /^skipped: / { skipped[++count] = test ": " substr($0, 10) }
  /^left out: / { skipped[++count] = test ": " substr($0, 11) }
  # A case of a table that a test leaves out on this system: "[   NOTE   ] case ... left out here: <why>".
  /^\[ RUN      \] / { gtest = $4; next }
  /^\[   NOTE   \] / { skipped[++count] = gtest ": " substr($0, 14) }
  END {
    if (count == 0) {
      print "Skipped tests: none."
    } else {
      print "Skipped tests (" count "):"
      for (i = 1; i <= count; ++i) print "  " skipped[i]
    }
  }
' "$log"
exit $status
