#!/usr/bin/env python3
"""Draws the benchmark table as a chart: the median wall time of each program on
each workload, on a log scale, so that the gaps between the baseline, the
literal build and wiki_filter show at a glance.

    plot_bench.py RESULTS_JSON OUTPUT_PNG

RESULTS_JSON is what bench/run_bench.py writes. Needs matplotlib (Debian:
python3-matplotlib).
"""
import json
import sys

import matplotlib

matplotlib.use("Agg")  # no display: write the file only
import matplotlib.pyplot as plt  # noqa: E402

PROGRAMS = [
    ("baseline_copy", "baseline (plain line copy)", "#9e9e9e"),
    ("literal_filter", "literal build", "#d95f02"),
    ("wiki_filter", "wiki_filter", "#1b9e77"),
]


def main():
    results_path, output_path = sys.argv[1], sys.argv[2]
    with open(results_path) as f:
        results = json.load(f)
    workloads = results["workloads"]
    width = 0.26
    figure, axes = plt.subplots(figsize=(9, 4.8), dpi=100)
    for index, (program, label, colour) in enumerate(PROGRAMS):
        xs = [position + (index - 1) * width for position in range(len(workloads))]
        seconds = [workload["median_seconds"][program] for workload in workloads]
        bars = axes.bar(xs, seconds, width, label=label, color=colour)
        axes.bar_label(bars, labels=[f"{value:.3g}" for value in seconds], fontsize=7, padding=2)
    axes.set_yscale("log")
    every = [workload["median_seconds"][program] for workload in workloads for program, _, _ in PROGRAMS]
    axes.set_ylim(min(every) / 2, max(every) * 3)
    axes.set_ylabel("median wall time, seconds (log scale)")
    axes.set_xticks(range(len(workloads)))
    axes.set_xticklabels([f"{workload['name']}\n{workload['megabytes']:.0f} MB" for workload in workloads])
    axes.set_title(f"make bench: median of {results['runs']} runs per program and workload")
    axes.legend(loc="upper center", bbox_to_anchor=(0.5, -0.14), ncol=len(PROGRAMS), fontsize=8, frameon=False)
    axes.grid(axis="y", which="major", linestyle=":", linewidth=0.6)
    figure.tight_layout()
    # No time stamp or software name in the file: the same results give the same bytes.
    figure.savefig(output_path, metadata={"Software": None})
    print(f"chart written to {output_path}")


if __name__ == "__main__":
    main()
