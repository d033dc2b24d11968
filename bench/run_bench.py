#!/usr/bin/env python3
"""Runs wiki_filter, the literal build and the baseline on each workload,
several times alternately, and prints the median wall times, their ratios and
the peak resident memory of each, as a Markdown table; writes the same figures
to RESULTS_JSON for bench/plot_bench.py.

    run_bench.py BIN_DIR INPUT_DIR RUNS RESULTS_JSON [WORKLOAD,...]

The baseline, baseline_copy, is a plain line copier with the filter's output
contract (block reads, one writev per line) and no clean-up: a yardstick for
what the filter's own work costs, not a lower bound.

The growth column compares wiki_filter's run on the full input with that on the
half-size one, both less its start-up time; it is shown only where the half-size
run does at least GROWTH_MIN_SECONDS of work, as shorter runs are ruled by fixed
costs and timer noise (it once read -5.32 on a short run).
"""
import filecmp
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

WORKLOADS = ["typical", "short", "adversarial", "long_lines", "hard"]
GROWTH_MIN_SECONDS = 0.1
PROGRAMS = ["baseline_copy", "literal_filter", "wiki_filter"]


def run_once(program, input_path, work_dir):
    """Runs one program on one input; returns (seconds, peak RSS in KiB, output path)."""
    run_dir = os.path.join(work_dir, os.path.basename(program))
    os.makedirs(run_dir, exist_ok=True)
    link = os.path.join(run_dir, "wiki.txt")
    if os.path.lexists(link):
        os.remove(link)
    os.symlink(os.path.abspath(input_path), link)
    measure = os.path.join(os.path.dirname(program), "measure")
    result = subprocess.run([measure, program], cwd=run_dir, check=True, stderr=subprocess.PIPE, text=True)
    seconds, rss = result.stderr.split()[-2:]
    return float(seconds), int(rss), os.path.join(run_dir, "wiki_filtered.txt")


def main():
    bin_dir, input_dir, runs, results_path = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    workloads = sys.argv[5].split(",") if len(sys.argv) > 5 else WORKLOADS
    programs = {name: os.path.abspath(os.path.join(bin_dir, name)) for name in PROGRAMS}
    # Outputs go to memory (tmpfs) where there is one, so that disk write-back
    # does not blur the comparison of the programs' own work.
    scratch_root = "/dev/shm" if os.path.isdir("/dev/shm") else None
    work_dir = tempfile.mkdtemp(prefix="wiki_filter_bench_", dir=scratch_root)
    rows = []
    empty_input = os.path.join(input_dir, "empty.txt")
    open(empty_input, "wb").close()
    try:
        # Start-up alone, to tell the cost that grows with the input from the fixed one.
        startup = statistics.median(run_once(programs["wiki_filter"], empty_input, work_dir)[0] for _ in range(9))
        for workload in workloads:
            input_path = os.path.join(input_dir, workload + ".txt")
            half_path = os.path.join(input_dir, workload + "_half.txt")
            times = {name: [] for name in PROGRAMS}
            half_times = []
            peak = {name: 0 for name in PROGRAMS}
            for run in range(runs):
                order = PROGRAMS if run % 2 == 0 else list(reversed(PROGRAMS))
                outputs = {}
                for name in order:
                    seconds, rss, output = run_once(programs[name], input_path, work_dir)
                    times[name].append(seconds)
                    peak[name] = max(peak[name], rss)
                    outputs[name] = output
                if run == 0 and not filecmp.cmp(outputs["wiki_filter"], outputs["literal_filter"], shallow=False):
                    sys.exit(f"{workload}: wiki_filter and the literal build wrote different files")
                seconds, rss, _ = run_once(programs["wiki_filter"], half_path, work_dir)
                half_times.append(seconds)
                peak["wiki_filter"] = max(peak["wiki_filter"], rss)
            median = {name: statistics.median(values) for name, values in times.items()}
            size_mb = os.path.getsize(input_path) / 1e6
            half_work = statistics.median(half_times) - startup
            growth = (median["wiki_filter"] - startup) / half_work if half_work >= GROWTH_MIN_SECONDS else None
            rows.append((workload, size_mb, median, peak, growth))
            print(f"{workload}: done", file=sys.stderr)
    finally:
        shutil.rmtree(work_dir, ignore_errors=True)

    print(f"median of {runs} runs each; ratios of medians; peak RSS is the largest of all runs;")
    print(f"growth: wiki_filter's time on the full input over its time on the half-size input, "
          f"both less its start-up time on an empty input ({startup * 1000:.1f} ms)")
    print()
    print("| workload | input | baseline | literal | wiki_filter | wiki_filter / baseline | literal / wiki_filter "
          "| growth (2 = linear) | peak RSS baseline / literal / wiki_filter |")
    print("|---|---|---|---|---|---|---|---|---|")
    for workload, size_mb, median, peak, growth in rows:
        growth_text = f"{growth:.2f}" if growth is not None else "-"
        print(f"| {workload} | {size_mb:.0f} MB | {median['baseline_copy']:.3f} s | {median['literal_filter']:.3f} s "
              f"| {median['wiki_filter']:.3f} s | {median['wiki_filter'] / median['baseline_copy']:.2f}x "
              f"| {median['literal_filter'] / median['wiki_filter']:.0f}x | {growth_text} "
              f"| {peak['baseline_copy'] / 1024:.1f} / {peak['literal_filter'] / 1024:.1f} / "
              f"{peak['wiki_filter'] / 1024:.1f} MiB |")
    with open(results_path, "w") as f:
        json.dump({"runs": runs, "startup_seconds": startup,
                   "workloads": [{"name": workload, "megabytes": size_mb, "median_seconds": median,
                                  "peak_kib": peak, "growth": growth}
                                 for workload, size_mb, median, peak, growth in rows]}, f, indent=1)
    if any(growth is None for *_, growth in rows):
        print()
        print(f"-: growth not shown, as wiki_filter's half-size run does less than {GROWTH_MIN_SECONDS} s of work "
              "beyond start-up: too short for the ratio to mean anything where timings vary by milliseconds")

if __name__ == "__main__":
    main()
