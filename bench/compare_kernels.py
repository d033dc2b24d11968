#!/usr/bin/env python3
"""Compares the clean-up with the processor's marker search and with the portable one: runs the
cleanup_benchmark of two builds alternately, several times each, and prints the median GB/s of
each line for each build and their ratio, as a Markdown table. Alternating, and taking medians,
keeps the ratio from depending on which build ran while the machine was busier.

    compare_kernels.py NATIVE_BENCHMARK PORTABLE_BENCHMARK [RUNS]
"""
import json
import statistics
import subprocess
import sys

FILTER = "^BM_(ArticleLine|LineWithoutMarker|HardLine)"


def run(benchmark):
    """Runs one cleanup_benchmark; returns its kernel's name and {benchmark name: GB/s}."""
    result = subprocess.run([benchmark, f"--benchmark_filter={FILTER}", "--benchmark_format=json"],
                            check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    report = json.loads(result.stdout)
    rates = {entry["name"]: entry["bytes_per_second"] / 1e9 for entry in report["benchmarks"]}
    return report["context"].get("marker search", "?"), rates


def main():
    native, portable = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    rates = {native: {}, portable: {}}
    kernels = {}
    for _ in range(runs):
        for benchmark in (native, portable):
            kernels[benchmark], got = run(benchmark)
            for name, rate in got.items():
                rates[benchmark].setdefault(name, []).append(rate)
    print(f"the clean-up alone, GB/s of text line (CPU time), median of {runs} runs of each build, alternately:")
    print()
    print(f"| line | {kernels[native]} | {kernels[portable]} (portable) | {kernels[portable]} / {kernels[native]} |")
    print("|---|---|---|---|")
    for name in rates[native]:
        fast = statistics.median(rates[native][name])
        slow = statistics.median(rates[portable][name])
        print(f"| {name.removeprefix('BM_')} | {fast:.2f} | {slow:.2f} | {slow / fast:.0%} |")


if __name__ == "__main__":
    main()
