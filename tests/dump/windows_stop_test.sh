#!/usr/bin/env bash
# wiki_filter_dump.exe stopped by Ctrl+C under wine: the program runs on a
# terminal of its own (script(1)), where wine gives it a console and turns a
# SIGINT into the console's Ctrl+C event. Its dump is a FIFO that the test
# feeds: once the program has opened it (its control handler is in place by
# then), the test writes the start of an export and sends the SIGINT. The
# run must say it was stopped, end with the status of a Ctrl+C
# (0xC000013A, which a Unix parent sees as 58), and leave the earlier output
# and nothing else in the folder.
# Usage: tests/dump/windows_stop_test.sh WINE PROGRAM EXPORT
set -euo pipefail
export LC_ALL=C WINEDEBUG=-all

wine=$1
program=$(realpath "$2")
export_file=$(realpath "$3")
if ! command -v script > /dev/null; then
  echo "skipped: no script(1) to give the program a terminal (Debian package bsdutils)"
  exit 0
fi
folder=$(mktemp -d)
trap 'exec 3>&- 2> /dev/null || true; rm -rf "$folder"' EXIT
cd "$folder"
mkfifo dump.xml
printf 'earlier\r\n' > wiki_filtered.txt
# The program's process number goes to a file; the status and what the
# terminal showed to the typescript.
script -q -e -c "'$wine' '$program' dump.xml & echo \$! > pid; wait \$!; echo \"status \$?\"" typescript \
  > /dev/null 2>&1 < /dev/null &
session=$!
# Opening the writing end waits until the program has opened the dump.
exec 3> dump.xml
timeout 60 bash -c 'until [ -s pid ]; do sleep 0.01; done'
head -c 1000 "$export_file" >&3
kill -INT "$(cat pid)"
timeout 60 tail --pid="$session" -f /dev/null
exec 3>&-
said=$(tr -d '\r' < typescript | sed 's/\x1b\[[0-9;?]*[a-zA-Z]//g')
failed=0
check() {
  if eval "$2"; then echo "ok:     $1"; else echo "FAILED: $1"; failed=1; fi
}
check "it says it was stopped" "grep -q 'wiki_filter_dump: stopped by SIGINT; \"wiki_filtered.txt\" was not written' <<< \"\$said\""
check "it ends with the status of a Ctrl+C (58 of 0xC000013A)" "grep -qx 'status 58' <<< \"\$said\""
check "the earlier output is as it was" "[ \"\$(cat wiki_filtered.txt)\" = \$'earlier\\r' ]"
check "nothing else is left" "[ \"\$(ls | sort | tr '\\n' ' ')\" = 'dump.xml pid typescript wiki_filtered.txt ' ]"
if [ $failed -ne 0 ]; then
  echo "the terminal showed:"
  printf '%s\n' "$said"
fi
exit $failed
