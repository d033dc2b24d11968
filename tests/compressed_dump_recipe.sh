#!/usr/bin/env bash
# Runs README.md's recipe for a compressed dump (the sh block after the line
# "<!-- recipe: compressed dump -->") as it stands, twice at once in one
# folder, each with a dump of its own: the first run's output must hold its
# own dump only, filtered exactly, and the second must stop without touching
# it. The manual page must show the same recipe, line for line.
# Usage: tests/compressed_dump_recipe.sh PROGRAM README MAN_PAGE
# WIKI_FILTER_RUNNER, when set, is put in front of PROGRAM (an emulator).
# Prints "skipped: <why>" when a tool it needs is missing.
set -euo pipefail

program=$1
readme=$2
man_page=$3
for tool in gzip zcat mkfifo; do
  if ! command -v "$tool" > /dev/null 2>&1; then
    echo "skipped: $tool not found"
    exit 0
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/wiki_filter_recipe.XXXXXX")
trap 'rm -rf "$work"' EXIT
recipe=$work/recipe.sh
awk '/^<!-- recipe: compressed dump -->$/ { found = 1; next }
     found && /^```sh$/ { inside = 1; next }
     inside && /^```$/ { exit }
     inside { print }' "$readme" > "$recipe"
if [ ! -s "$recipe" ]; then
  echo "no recipe found in $readme"
  exit 1
fi

# The commands the recipe calls: wiki_filter (with the emulator in front of
# it, if any), and a zcat that opens its file, says so in the file "opened",
# and then waits a second before it writes, so that the second run starts
# while the first one is still reading.
bin=$work/bin
mkdir -p "$bin"
read -r -a runner <<< "${WIKI_FILTER_RUNNER:-}"
printf '#!/bin/sh\nexec %s "$@"\n' "$(printf '%q ' "${runner[@]}" "$program")" > "$bin/wiki_filter"
printf '#!/bin/sh\nexec < "$1"\n: > %q\nsleep 1\nexec %q\n' "$work/opened" "$(command -v zcat)" > "$bin/zcat"
chmod +x "$bin/wiki_filter" "$bin/zcat"

# Two dumps whose records cannot be mistaken for each other.
make_dump() {
  awk -v name="$1" 'BEGIN {
    for (i = 0; i < 20000; ++i)
      printf "%s %d\r\n[[File:%s.jpg|thumb|%s %d]] text thumb. more\r\n\r\n", name, i, name, name, i
  }'
}
folder=$work/folder
mkdir -p "$folder"
make_dump first | gzip > "$folder/dump.txt.gz"
make_dump first > "$work/first.txt"
make_dump second | gzip > "$work/second.txt.gz"
want=$work/want.txt
(cd "$work" && mkdir expected && cp first.txt expected/wiki.txt && cd expected && "$bin/wiki_filter")
rm -f "$work/opened"
mv "$work/expected/wiki_filtered.txt" "$want"

# In the C locale, so that mkfifo's message is the one looked for below.
export LC_ALL=C
failed=0
(cd "$folder" && PATH=$bin:$PATH sh "$recipe" > "$work/first.out" 2> "$work/first.err") &
first=$!
# The second run starts once the first one's decompressor has its dump open.
for _ in $(seq 600); do
  [ -e "$work/opened" ] && break
  sleep 0.1
done
mv "$work/second.txt.gz" "$folder/dump.txt.gz"  # the second run's dump, under the same name
second_status=0
(cd "$folder" && PATH=$bin:$PATH sh "$recipe" > "$work/second.out" 2> "$work/second.err") || second_status=$?
first_status=0
wait $first || first_status=$?

if [ $first_status -eq 0 ] && grep -qx done "$work/first.out" && cmp -s "$folder/wiki_filtered.txt" "$want"; then
  echo "ok:     the first run's output holds its own dump, filtered exactly"
else
  echo "FAILED: the first run (status $first_status, said \"$(cat "$work/first.out" "$work/first.err")\")" \
    "left an output that is not its own dump filtered"
  failed=1
fi
if grep -q 'File exists' "$work/second.err" && ! grep -qx done "$work/second.out"; then
  echo "ok:     the second run stopped at mkfifo: $(head -n 1 "$work/second.err")"
else
  echo "FAILED: the second run (status $second_status) said \"$(cat "$work/second.out" "$work/second.err")\""
  failed=1
fi
if [ -e "$folder/wiki.txt" ]; then
  echo "FAILED: the named pipe wiki.txt is left behind"
  failed=1
fi

if command -v man > /dev/null 2>&1; then
  page=$(MANWIDTH=200 MANPAGER=cat LC_ALL=C.UTF-8 man -E UTF-8 -l "$man_page" 2> /dev/null)
  missing=0
  while IFS= read -r line; do
    trimmed=$(sed 's/^ *//' <<< "$line")
    if [ -n "$trimmed" ] && ! grep -qF -- "$trimmed" <<< "$page"; then
      echo "FAILED: the manual page lacks the recipe's line: $trimmed"
      missing=1
    fi
  done < "$recipe"
  if [ $missing -eq 0 ]; then echo "ok:     the manual page shows the same recipe"; else failed=1; fi
fi
exit $failed
