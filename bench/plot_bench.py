#!/usr/bin/env python3
"""Draws the benchmark table as a chart: the median wall time of each program on
each workload, on a log scale, so that the gaps between the baseline, the
literal build and wiki_filter show at a glance.

    plot_bench.py RESULTS_JSON [DUMP_RESULTS_JSON] OUTPUT_PNG

RESULTS_JSON is what bench/run_bench.py writes; DUMP_RESULTS_JSON, what
bench/dump_bench.py writes, adds two rows: wiki_filter_dump's figures, each as
a share of its target, and its times by processors beside the decompressor's
alone. Needs matplotlib (Debian: python3-matplotlib).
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


# wiki_filter_dump's figures: the key, its label, and whether more is better.
DUMP_FIGURES = [
    ("conversion_mb_per_s", "conversion, MB/s\n(one processor)", True),
    ("blocks_speedup", "plain XML:\n1 processor / all", True),
    ("bzip2_ratio", ".bz2 end to end / de-\ncompressor alone (worst)", False),
    ("parts_speedup", "4 parts of bzip2:\n--jobs 1 / --jobs 2", True),
    ("peak_mib_all", "peak resident size,\nMiB (all processors)", False),
]


def plot_dump(axes, dump):
    """One bar per figure, as a share of its target, so that 1 is the target."""
    shares, labels, colours = [], [], []
    for key, label, more_is_better in DUMP_FIGURES:
        value, target = dump[key], dump["targets"][key]
        if key == "blocks_speedup" and dump["processors"] < 15:
            target = 1  # no target with fewer than 15 processors
        shares.append(value / target)
        met = value >= target if more_is_better else value <= target
        colours.append("#1b9e77" if met else "#d95f02")
        labels.append("%s\n%.3g (target %s %g)" % (label, value, ">=" if more_is_better else "<=", target))
    bars = axes.bar(range(len(shares)), shares, 0.5, color=colours)
    axes.bar_label(bars, labels=[f"{share:.2f}" for share in shares], fontsize=7, padding=2)
    axes.axhline(1, color="#555555", linewidth=0.8, linestyle="--")
    axes.set_xticks(range(len(shares)))
    axes.set_xticklabels(labels, fontsize=7)
    axes.set_ylim(0, max(shares + [1]) * 1.25)
    axes.set_ylabel("measured / target")
    axes.set_title(f"wiki_filter_dump: median of {dump['runs']} runs (green: target met)")


def plot_processors(axes, dump):
    """The program's median times by processors on each input, solid, and the
    decompressor's alone on the same processors, dashed, on log scales."""
    table = dump["table"]
    processors = [row["processors"] for row in table]
    axes.plot(processors, [row["plain_seconds"] for row in table], marker="o", color="#7570b3",
              label="plain XML")
    for (label, _), colour in zip(table[0]["compressed"].items(), ["#1b9e77", "#d95f02", "#e7298a"]):
        axes.plot(processors, [row["compressed"][label]["seconds"] for row in table], marker="o", color=colour,
                  label=label)
        axes.plot(processors, [row["compressed"][label]["alone_seconds"] for row in table], linestyle="--",
                  color=colour, label=f"{label}: {dump['decompressor']} alone")
    axes.set_xscale("log", base=2)
    axes.set_yscale("log")
    axes.set_xticks(processors)
    axes.set_xticklabels([str(count) for count in processors])
    axes.set_xlabel("processors (taskset)")
    axes.set_ylabel("median wall time, s")
    axes.set_title("wiki_filter_dump by processors (output to /dev/null)")
    axes.legend(fontsize=7, ncol=2, frameon=False)
    axes.grid(which="major", linestyle=":", linewidth=0.6)


def main():
    results_path, output_path = sys.argv[1], sys.argv[-1]
    with open(results_path) as f:
        results = json.load(f)
    dump = None
    if len(sys.argv) > 3:
        with open(sys.argv[2]) as f:
            dump = json.load(f)
    workloads = results["workloads"]
    width = 0.26
    if dump is None:
        figure, axes = plt.subplots(figsize=(9, 4.8), dpi=100)
    else:
        figure, (axes, dump_axes, processor_axes) = plt.subplots(3, 1, figsize=(9, 12.6), dpi=100,
                                                                 gridspec_kw={"height_ratios": [1.4, 1, 1.2]})
        plot_dump(dump_axes, dump)
        plot_processors(processor_axes, dump)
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
