#!/usr/bin/env bash
# Runs README.md's recipe for a compressed dump (the sh block after the line
# "<!-- recipe: compressed dump -->") as it stands, with sh and with bash, in
# each case a user can meet: a good dump; wiki_filter not on PATH; a mistyped
# dump name; the recipe's work folder there already, as that of a run still
# going; a damaged archive; a filter that stops first (a line too long, a
# program that cannot start); a run interrupted, once, at once or twice in a
# row. Every run must end within seconds, leave no work folder, pipe or
# process behind, end with the one line of its own that says whether
# wiki_filtered.txt is complete, with the status that goes with it, and
# leave an earlier wiki_filtered.txt byte for byte as it was unless it
# replaces it with a complete one. The manual page must show the same recipe,
# line for line.
# Usage: tests/compressed_dump_recipe.sh PROGRAM README MAN_PAGE
# WIKI_FILTER_RUNNER, when set, is put in front of PROGRAM (an emulator).
# Prints "skipped: <why>" when a tool it needs is missing, and "left out:
# <why>" when man is, which shows the manual page.
set -euo pipefail

program=$1
readme=$2
man_page=$3
for tool in gzip zcat mkfifo flock setsid; do
  if ! command -v "$tool" > /dev/null 2>&1; then
    echo "skipped: $tool not found"
    exit 0
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/wiki_filter_recipe.XXXXXX")
holder=""
trap '[ -z "$holder" ] || kill "$holder" 2> /dev/null; rm -rf "$work"' EXIT
recipe=$work/recipe.sh
awk '/^<!-- recipe: compressed dump -->$/ { found = 1; next }
     found && /^```sh$/ { inside = 1; next }
     inside && /^```$/ { exit }
     inside { print }' "$readme" > "$recipe"
if [ ! -s "$recipe" ]; then
  echo "no recipe found in $readme"
  exit 1
fi

# The recipe runs with a PATH of one folder alone, so it can call nothing
# else: wiki_filter (with the emulator in front of it, if any), zcat, mkdir,
# mkfifo, mv, rm and rmdir (and gzip, which zcat calls). The zcat says in the file
# "opened" that it has started, with its dump open as its standard input.
# While the file "slow" is there, it waits two seconds before it writes, so
# that a second run can start while the first one goes on; while "stalled"
# is there, it never writes, so that a run can be interrupted while the
# filter waits for input.
bin=$work/bin
mkdir -p "$bin"
read -r -a runner <<< "${WIKI_FILTER_RUNNER:-}"
printf '#!/bin/sh\nexec %s "$@"\n' "$(printf '%q ' "${runner[@]}" "$program")" > "$bin/wiki_filter"
sleep=$(command -v sleep)
zcat=$(command -v zcat)
cat > "$bin/zcat" << EOF
#!/bin/sh
: > "$work/opened"
[ ! -e "$work/stalled" ] || exec "$sleep" 60
[ ! -e "$work/slow" ] || "$sleep" 2
exec "$zcat" "\$@"
EOF
for tool in mkdir mkfifo mv rm rmdir; do
  ln -s "$(command -v $tool)" "$bin/$tool"
done
ln -s "$(command -v gzip)" "$bin/gzip"  # which zcat calls
chmod +x "$bin/wiki_filter" "$bin/zcat"
# The same without wiki_filter; and with one that cannot start, as when a
# library it needs is missing: it fails after a moment without ever opening
# wiki.txt, so the decompressor is left waiting for a reader.
no_filter=$work/no_filter
cannot_start=$work/cannot_start
mkdir -p "$no_filter" "$cannot_start"
for tool in zcat gzip mkdir mkfifo mv rm rmdir; do
  ln -s "$bin/$tool" "$no_filter/$tool"
  ln -s "$bin/$tool" "$cannot_start/$tool"
done
printf '#!/bin/sh\n%q 0.3\necho "%s" >&2\nexit 127\n' "$sleep" \
  'wiki_filter: error while loading shared libraries: libstdc++.so.6: cannot open shared object file' \
  > "$cannot_start/wiki_filter"
chmod +x "$cannot_start/wiki_filter"

# make_dump NAME [LONG_AT]: 20,000 records that cannot be mistaken for those
# of another NAME; with LONG_AT, record LONG_AT has a text line longer than
# the program takes (so the decompressor has 2 MB left to write when the
# filter stops there).
make_dump() {
  awk -v name="$1" -v long_at="${2:--1}" 'BEGIN {
    for (i = 0; i < 20000; ++i) {
      if (i == long_at) {
        printf "%s %d\r\n", name, i
        for (j = 0; j < 1100; ++j) printf "%01000d", j
        printf "\r\n\r\n"
      } else {
        printf "%s %d\r\n[[File:%s.jpg|thumb|%s %d]] text thumb. more\r\n\r\n", name, i, name, name, i
      }
    }
  }'
}

# The dumps, gzipped, and what the program itself writes for each.
for dump in good other long; do
  mkdir -p "$work/direct.$dump"
  if [ $dump = long ]; then make_dump $dump 30; else make_dump $dump; fi > "$work/direct.$dump/wiki.txt"
  gzip -c "$work/direct.$dump/wiki.txt" > "$work/$dump.txt.gz"
  (cd "$work/direct.$dump" && "$bin/wiki_filter" 2> /dev/null) || true
  mv "$work/direct.$dump/wiki_filtered.txt" "$work/$dump.want"
  rm -rf "$work/direct.$dump"
done
# Cut off, as by a broken download; and no archive at all, as a web page
# saved under the dump's name.
head -c $(($(stat -c %s "$work/good.txt.gz") / 2)) "$work/good.txt.gz" > "$work/cut.txt.gz"
printf '<html><body>Not Found</body></html>\n' > "$work/page.txt.gz"

export LC_ALL=C  # mkdir's message as looked for below
setsid=$(command -v setsid)
failed=0
fail() {
  echo "FAILED: $*"
  failed=1
}

# start_recipe LOG FOLDER SHELL PATH [SIGNAL]: starts the recipe with SHELL
# in FOLDER, with PATH as its PATH and, if given, SIGNAL ignored from the
# start (as a caller may leave it), in a process group of its own; its
# output goes to LOG.out and LOG.err. Sets `run` to its process id.
start_recipe() {
  local shell ignore=""
  shell=$(command -v "$3")
  [ -z "${5:-}" ] || ignore="trap '' $5; "
  (cd "$2" && PATH=$4 exec "$setsid" "$shell" -c "${ignore}exec $shell \"\$0\"" "$recipe" \
     > "$1.out" 2> "$1.err" < /dev/null) &
  run=$!
}

# finish_recipe NAME: waits at most 20 s for the run started last, then
# sets `status`; a run still going then fails NAME and is killed.
finish_recipe() {
  local _
  for _ in $(seq 200); do
    kill -0 "$run" 2> /dev/null || break
    sleep 0.1
  done
  if kill -0 "$run" 2> /dev/null; then
    fail "$1: the run did not end within 20 s"
    kill -s KILL -- "-$run" 2> /dev/null || true
  fi
  status=0
  wait "$run" 2> /dev/null || status=$?
}

# wait_for_opened: until the decompressor of the run started last has its
# dump open.
wait_for_opened() {
  local _
  for _ in $(seq 100); do
    [ -e "$work/opened" ] && return
    sleep 0.1
  done
}

# left_running FOLDER: the processes working in FOLDER or in its work folder,
# once they have had three seconds to end (the last child of a killed
# decompressor needs a moment).
left_running() {
  local _ left
  for _ in $(seq 30); do
    left=$(find /proc -mindepth 2 -maxdepth 2 -name cwd \( -lname "$1" -o -lname "$1/wiki_filtered.partial" \) \
             2> /dev/null | sed 's,/cwd$,/cmdline,' |
           xargs -r cat 2> /dev/null | tr '\0' ' ')
    [ -n "$left" ] || return 0
    sleep 0.1
  done
  echo "$left"
}

# check_run NAME LOG FOLDER WANT_STATUS [WANT_STDERR...]: what every run must
# do. WANT_STATUS is 0 or "failure" (not 0). The standard error must be
# exactly the lines given (extended regular expressions; blank lines are left
# out), the last of them the recipe's own; the standard output must be the
# recipe's one line on success and empty otherwise. No work folder (with its
# pipe) and no process may be left behind in FOLDER.
check_run() {
  local name=$1 log=$2 folder=$3 want_status=$4
  shift 4
  local said
  said="status $status, said \"$(cat "$log.out" "$log.err")\""
  if { [ "$want_status" = 0 ] && [ $status -ne 0 ]; } || { [ "$want_status" != 0 ] && [ $status -eq 0 ]; }; then
    fail "$name: $said"
    return
  fi
  local want_out=""
  [ "$want_status" != 0 ] || want_out="wiki_filtered.txt is complete"
  if [ "$(cat "$log.out")" != "$want_out" ]; then
    fail "$name: the standard output is not \"$want_out\": $said"
    return
  fi
  local lines=() line
  while IFS= read -r line; do
    # An emulator's own note on a program that a signal ended with a core
    # dump (QUIT): no Linux of that processor prints it.
    if [ -n "${runner[*]}" ] && [[ $line == "qemu: uncaught target signal "* ]]; then
      continue
    fi
    [ -z "$line" ] || lines+=("$line")
  done < "$log.err"
  if [ ${#lines[@]} -ne $# ]; then
    fail "$name: ${#lines[@]} lines on the standard error where $# were wanted: $said"
    return
  fi
  local i=0 pattern
  for pattern in "$@"; do
    if [[ ! ${lines[$i]} =~ ^$pattern$ ]]; then
      fail "$name: line $((i + 1)) of the standard error is not /$pattern/: $said"
      return
    fi
    i=$((i + 1))
  done
  if [ -e "$folder/wiki_filtered.partial" ]; then
    fail "$name: the work folder wiki_filtered.partial is left behind"
    return
  fi
  local left
  left=$(left_running "$folder")
  if [ -n "$left" ]; then
    fail "$name: left running:$left"
    return
  fi
  echo "ok:     $name: status $status, $( (cat "$log.out"; grep . "$log.err") | tr '\n' '|' | sed 's/|$//; s/|/ | /g')"
}

incomplete='wiki_filtered\.txt is incomplete \(filter: '
shells=(sh)
if command -v bash > /dev/null 2>&1; then shells+=(bash); fi
for shell in "${shells[@]}"; do
  # name | dump (none: no dump.txt.gz) | PATH | a signal ignored from the start | an earlier output (yes or
  # empty) | the lines of the standard error, ~ between them (none: success). Beside the dump lies a wiki.txt
  # of the user's, which the recipe must not touch.
  while IFS='|' read -r name dump path ignored earlier want; do
    folder=$work/$dump.$shell.$RANDOM
    mkdir -p "$folder"
    [ "$dump" = none ] || cp "$work/$dump.txt.gz" "$folder/dump.txt.gz"
    echo "a wiki.txt of the user's" > "$folder/wiki.txt"
    [ -z "$earlier" ] || echo "an earlier output" > "$folder/wiki_filtered.txt"
    start_recipe "$folder" "$folder" "$shell" "$path" "$ignored"
    finish_recipe "$name ($shell)"
    IFS='~' read -r -a patterns <<< "$want"
    want_status=failure
    [ -n "$want" ] || want_status=0
    check_run "$name ($shell)" "$folder" "$folder" $want_status "${patterns[@]}"
    if [ "$(cat "$folder/wiki.txt")" != "a wiki.txt of the user's" ]; then
      fail "$name ($shell): the wiki.txt beside the dump was touched"
    fi
    # A run that succeeded published what the program writes for the dump;
    # any other left the earlier output as it was, or none.
    if [ -z "$want" ]; then
      cmp -s "$folder/wiki_filtered.txt" "$work/$dump.want" ||
        fail "$name ($shell): wiki_filtered.txt is not what the program writes for the dump"
    elif [ -n "$earlier" ]; then
      [ "$(cat "$folder/wiki_filtered.txt")" = "an earlier output" ] ||
        fail "$name ($shell): the earlier wiki_filtered.txt was changed"
    elif [ -e "$folder/wiki_filtered.txt" ]; then
      fail "$name ($shell): wiki_filtered.txt was made"
    fi
  done <<EOF
a good dump|good|$bin|||
a good dump, with an earlier output|good|$bin||yes|
wiki_filter not on PATH|good|$no_filter|||wiki_filter is not on PATH
a mistyped dump name, with an earlier output|none|$bin||yes|.*dump\.txt\.gz: No such file.*
a cut-off archive|cut|$bin|||gzip: stdin: unexpected end of file~${incomplete}0, decompressor: 1\)
a cut-off archive, with an earlier output|cut|$bin||yes|gzip: stdin: unexpected end of file~${incomplete}0, decompressor: 1\)
not an archive|page|$bin|||gzip: stdin: not in gzip format~${incomplete}0, decompressor: 1\)
a line too long|long|$bin|||wiki_filter: line 92 of "wiki\.txt" is longer than 1023999 bytes; stopped there~${incomplete}1, decompressor: [0-9]+\)
a filter that cannot start|good|$cannot_start|||wiki_filter: error while loading .*~${incomplete}127, decompressor: [0-9]+\)
a filter that cannot start, TERM ignored|good|$cannot_start|TERM||wiki_filter: error while loading .*~${incomplete}127, decompressor: [0-9]+\)
EOF

  # The work folder there already, as that of a run still going (or one
  # killed with kill -9): it and the output are left as they were, and
  # nothing is started.
  name="the work folder there already ($shell)"
  folder=$work/exists.$shell
  mkdir -p "$folder/wiki_filtered.partial"
  cp "$work/good.txt.gz" "$folder/dump.txt.gz"
  echo "another run's output" > "$folder/wiki_filtered.partial/wiki_filtered.txt"
  echo "an earlier output" > "$folder/wiki_filtered.txt"
  rm -f "$work/opened"
  start_recipe "$folder" "$folder" "$shell" "$bin"
  finish_recipe "$name"
  check_run "$name" "$folder" "$folder.none" failure \
    "mkdir: cannot create directory 'wiki_filtered\.partial': File exists"
  if [ "$(cat "$folder/wiki_filtered.partial/wiki_filtered.txt" "$folder/wiki_filtered.txt")" != "another run's output
an earlier output" ] || [ -e "$work/opened" ]; then
    fail "$name: the files were touched, or the decompressor started"
  fi

  # An earlier output held by another program (flock(1)): the filter writes
  # a file of its own, and the rename replaces the name; the holder keeps
  # the file it has open.
  name="an earlier output held by another program ($shell)"
  folder=$work/held.$shell
  mkdir -p "$folder"
  cp "$work/good.txt.gz" "$folder/dump.txt.gz"
  echo "an earlier output" > "$folder/wiki_filtered.txt"
  flock --no-fork "$folder/wiki_filtered.txt" sleep 60 &
  holder=$!
  while flock --nonblock "$folder/wiki_filtered.txt" true; do sleep 0.05; done
  start_recipe "$folder" "$folder" "$shell" "$bin"
  finish_recipe "$name"
  check_run "$name" "$folder" "$folder" 0
  held=""
  for descriptor in "/proc/$holder/fd/"*; do
    case $(readlink "$descriptor") in "$folder/wiki_filtered.txt"*) held=$(cat "$descriptor") ;; esac
  done
  if ! cmp -s "$folder/wiki_filtered.txt" "$work/good.want" || [ "$held" != "an earlier output" ]; then
    fail "$name: the output is not the dump filtered, or the holder's file was changed"
  fi
  kill "$holder"
  wait "$holder" 2> /dev/null || true
  holder=""

  # A complete output that cannot be moved onto its name (a folder is there,
  # holding a folder of that name, so mv cannot replace it): the output stays
  # whole in the work folder, without the pipe, and the recipe says where.
  name="a complete output that cannot be moved ($shell)"
  folder=$work/unmoved.$shell
  mkdir -p "$folder/wiki_filtered.txt/wiki_filtered.txt"
  cp "$work/good.txt.gz" "$folder/dump.txt.gz"
  start_recipe "$folder" "$folder" "$shell" "$bin"
  finish_recipe "$name"
  if [ $status -ne 1 ] || [ -s "$folder.out" ] ||
     ! grep -q '^wiki_filtered.txt is complete in wiki_filtered.partial, but was not moved$' "$folder.err"; then
    fail "$name: status $status, said \"$(cat "$folder.out" "$folder.err")\""
  elif ! cmp -s "$folder/wiki_filtered.partial/wiki_filtered.txt" "$work/good.want" ||
       [ -e "$folder/wiki_filtered.partial/wiki.txt" ]; then
    fail "$name: the work folder does not hold the whole output alone"
  else
    echo "ok:     $name: status $status, $(grep . "$folder.err" | tail -n 1)"
  fi

  # Interrupted while the filter waits for input, by Ctrl-C or Ctrl-\ (INT
  # or QUIT to the process group) or by kill (TERM to it).
  touch "$work/stalled"
  for signal in INT QUIT TERM; do
    name="interrupted by $signal ($shell)"
    folder=$work/interrupted.$signal.$shell
    mkdir -p "$folder"
    cp "$work/good.txt.gz" "$folder/dump.txt.gz"
    rm -f "$work/opened"
    start_recipe "$folder" "$folder" "$shell" "$bin"
    wait_for_opened
    kill -s $signal -- "-$run"
    finish_recipe "$name"
    check_run "$name" "$folder" "$folder" failure 'wiki_filtered\.txt is incomplete: interrupted'
  done

  # Interrupted in its first milliseconds (INT as soon as the work folder is
  # there, before or while the two programs start), and by two INT in quick
  # succession at times spread over the start: each time one closing line,
  # the earlier output as it was, nothing left.
  for trial in $(seq 25); do
    if [ "$trial" -le 5 ]; then
      name="INT at once, trial $trial ($shell)"
      delay=""
    else
      name="two INT in quick succession, trial $((trial - 5)) ($shell)"
      delay=0.0$((RANDOM % 5))$((RANDOM % 10))
    fi
    folder=$work/quick.$trial.$shell
    mkdir -p "$folder"
    cp "$work/good.txt.gz" "$folder/dump.txt.gz"
    echo "an earlier output" > "$folder/wiki_filtered.txt"
    start_recipe "$folder" "$folder" "$shell" "$bin"
    until [ -d "$folder/wiki_filtered.partial" ] || ! kill -0 "$run" 2> /dev/null; do :; done
    if [ -z "$delay" ]; then
      kill -s INT -- "-$run" 2> /dev/null
    else
      sleep "$delay"
      kill -s INT -- "-$run" 2> /dev/null
      kill -s INT -- "-$run" 2> /dev/null
    fi
    finish_recipe "$name"
    check_run "$name" "$folder" "$folder" failure 'wiki_filtered\.txt is incomplete: interrupted'
    [ "$(cat "$folder/wiki_filtered.txt")" = "an earlier output" ] || fail "$name: the earlier output was changed"
  done
  rm -f "$work/stalled"

  # Twice at once in one folder, each run with a dump of its own: the first
  # run's output must hold its own dump only, filtered exactly, and the
  # second must stop at mkdir, leaving the first run's work folder alone.
  folder=$work/twice.$shell
  mkdir -p "$folder"
  cp "$work/good.txt.gz" "$folder/dump.txt.gz"
  rm -f "$work/opened"
  touch "$work/slow"
  start_recipe "$folder.first" "$folder" "$shell" "$bin"
  first=$run
  wait_for_opened
  cp "$work/other.txt.gz" "$folder/other.txt.gz"
  mv "$folder/other.txt.gz" "$folder/dump.txt.gz"  # the second run's dump, under the same name
  start_recipe "$folder.second" "$folder" "$shell" "$bin"
  finish_recipe "a second run while the first is going ($shell)"
  check_run "a second run while the first is going ($shell)" "$folder.second" "$folder.none" failure \
    "mkdir: cannot create directory 'wiki_filtered\.partial': File exists"
  run=$first
  finish_recipe "the first of two runs at once ($shell)"
  check_run "the first of two runs at once ($shell)" "$folder.first" "$folder" 0
  if ! cmp -s "$folder/wiki_filtered.txt" "$work/good.want"; then
    fail "the first of two runs at once ($shell): its output is not its own dump filtered"
  fi
  rm -f "$work/slow"
done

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
else
  echo "left out: the manual page's copy of the recipe, as man is not installed (Debian package man-db)"
fi
exit $failed
