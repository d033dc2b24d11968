#!/usr/bin/env bash
# wiki_filter_dump's speed guard: all the program does to an export
# (cutting it into blocks and handing them to two workers, parsing its
# markup, taking each page's title and text, turning line breaks into
# spaces, the clean-up, the output), held to what it costs now, by counting
# instructions with callgrind (of every thread together). The yardstick is expat alone on the same export
# in the same blocks, counting the bytes of its texts (expat_baseline.cpp,
# built here with the same compiler); each count is taken less that of the
# same program on an export without pages, so that loading the programs and
# their libraries is left out.
#
# Usage: tests/dump/dump_speed_guard.sh DUMP_PROGRAM BASELINE_PROGRAM ARTICLES [SKIP_REASON]
#   ARTICLES  a file of real articles in the three-line form; the export is
#             made of two copies of them (without it the guard skips)
set -euo pipefail
program=$1
baseline=$2
articles=$3
skip_reason=${4:-}
if [ -n "$skip_reason" ]; then
  echo "skipped: $skip_reason"
  exit 0
fi
if ! command -v valgrind > /dev/null 2>&1; then
  echo "skipped: valgrind not found (Debian package valgrind)"
  exit 0
fi
if [ -z "$articles" ] || [ ! -f "$articles" ]; then
  echo "skipped: no real articles given to make the export of"
  exit 0
fi
python=$(command -v python3) || { echo "skipped: no python3 (Debian package python3) to make the export"; exit 0; }

work=$(mktemp -d "${TMPDIR:-/tmp}/wiki_filter_dump_speed_guard.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The export: each article a page with its line breaks back in place (one
# every 60 bytes or so, as in a real export) and its text escaped.
"$python" - "$articles" "$work/export.xml" "$work/empty.xml" << 'PYTHON'
import sys
from xml.sax.saxutils import escape
lines = open(sys.argv[1], "rb").read().decode("utf-8", "surrogateescape").split("\r\n")
head = '<mediawiki xmlns="http://www.mediawiki.org/xml/export-0.11/" version="0.11">\n'
pages = []
for copy in range(2):
    for at in range(0, len(lines) - 2, 3):
        text = lines[at + 1]
        for mark in (" ==", " {{", " |", " *"):
            text = text.replace(mark, "\n" + mark[1:])
        text = text.replace(". ", ".\n")
        pages.append("<page><title>%s %d</title><ns>0</ns><revision><id>1</id><text xml:space=\"preserve\">%s"
                     "</text></revision></page>\n" % (escape(lines[at]), copy, escape(text, {'"': "&quot;"})))
with open(sys.argv[2], "w", encoding="utf-8", errors="surrogateescape") as out:
    out.write(head + "".join(pages) + "</mediawiki>\n")
with open(sys.argv[3], "w") as out:
    out.write(head + "</mediawiki>\n")
PYTHON

# The instructions of one run of a command.
instructions() {
  local log=$work/callgrind.log
  if ! valgrind --tool=callgrind --callgrind-out-file=/dev/null "$@" > /dev/null 2> "$log"; then
    echo "FAILED: $* under callgrind:" >&2
    cat "$log" >&2
    exit 1
  fi
  sed -n 's/^==[0-9]*== Collected : \([0-9]*\)$/\1/p' "$log"
}
# The instructions of a program on the export, less those on the empty one.
work_of() {
  echo $(($(instructions "$@" "$work/export.xml") - $(instructions "$@" "$work/empty.xml")))
}
dump_count=$(work_of "$program" -q -j 2 -o /dev/null)
floor_count=$(work_of "$baseline")
ratio=$(awk -v a="$dump_count" -v b="$floor_count" 'BEGIN { printf "%.3f", a / b }')

# On the real articles the program costs 0.256 (g++ 12) and 0.251 (clang 14)
# times expat alone: it takes the texts' character data, nearly every byte,
# without the parser (plain_text.hpp). Before it did, the program cost
# 1.273 and 1.304 (every byte through expat, in blocks), and 0.382 with g++
# when LFs were counted with std::popcount, which x86-64 without POPCNT
# makes a call of libgcc's for each word. A text's start tag found at a
# wrong offset makes every block read again on one parser (about 1.27).
# The limit: 1.2 times the program's own count.
limit=0.31
printf '%-62s %12s %12s %7s %8s\n' "guard" "instructions" "against" "ratio" "limit"
verdict=ok
if awk -v r="$ratio" -v l="$limit" 'BEGIN { exit !(r > l) }'; then
  verdict=FAILED
fi
printf '%-62s %12s %12s %7s %8s %s\n' "an export read at a quarter of the parser's cost" "$dump_count" "$floor_count" \
  "$ratio" "$limit" "$verdict"
if [ "$verdict" != ok ]; then
  echo "FAILED: a change made wiki_filter_dump do more work than the guard allows"
  exit 1
fi
