#!/usr/bin/env bash
# Runs each libFuzzer target of a fuzz build (the list CMake writes to
# FUZZ_DIR/fuzz_targets.txt) for SECONDS seconds from its seeds
# (fuzz/corpus/<name> for fuzz_<name>, and those that FUZZ_DIR/fuzz_table_seeds
# makes from the clean-up's rules in FUZZ_DIR/table_seeds/<name>), keeping what it finds in
# FUZZ_DIR/corpus/<target> and a failing input in FUZZ_DIR/artifacts/. Ends
# with one line per target saying whether a failure was found and after how
# many runs; exits 1 if any was.
# Usage: scripts/run-fuzzers.sh FUZZ_DIR SECONDS
set -uo pipefail

fuzz_dir=$1
seconds=$2
mkdir -p "$fuzz_dir/artifacts"
mapfile -t targets < "$fuzz_dir/fuzz_targets.txt"
"$fuzz_dir/fuzz_table_seeds" "$fuzz_dir/table_seeds" || exit 1

summary=()
failed=0
for target in "${targets[@]}"; do
  seeds=fuzz/corpus/${target#fuzz_}
  log=$fuzz_dir/$target.log
  mkdir -p "$fuzz_dir/corpus/$target" "$fuzz_dir/table_seeds/${target#fuzz_}"
  echo "== $target for $seconds s"
  "$fuzz_dir/$target" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$fuzz_dir/artifacts/" "$fuzz_dir/corpus/$target" "$seeds" \
    "$fuzz_dir/table_seeds/${target#fuzz_}" > "$log" 2>&1
  status=$?
  grep -E '^(Done|stat::(average_exec_per_sec|new_units_added))' "$log"
  # The runs: libFuzzer's final count, else its last progress line ("#1234 ...").
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  [ -n "$runs" ] || runs=$(sed -n 's/^#\([0-9][0-9]*\).*/\1/p' "$log" | tail -n 1)
  if [ $status -eq 0 ]; then
    summary+=("$target: no failure found in ${runs:-an unknown number of} runs ($seconds s)")
  else
    failed=1
    tail -n 40 "$log"
    saved=$(sed -n 's/.*Test unit written to \(.*\)$/\1/p' "$log" | tail -n 1)
    summary+=("$target: FAILURE found after ${runs:-an unknown number of} runs (input: ${saved:-none saved}; log: $log)")
  fi
done
printf '%s\n' "${summary[@]}"
exit $failed
