#!/usr/bin/env python3
"""wiki_filter_dump's speed and memory, against its targets.

    dump_bench.py BIN_DIR INPUT_DIR CORPUS RUNS RESULTS_JSON [WINDOWS_EXE]

Makes its inputs from the real articles in CORPUS (kept in INPUT_DIR between
runs, and made anew when the corpus or this script changes): a 200 MB
export, the same compressed as one bzip2 file, as a multistream bzip2 file
(one bzip2 stream per hundred pages, the form of the largest public dump)
and as four bzip2 parts, an export of its pages five times over (1 GB), and
an export of pages of 2 MiB. Then it measures,
with RUNS runs of each, alternately where two things are compared:

  processors  on 1, 2, 4, 8 and all processors (taskset -c 0-N), the program
              (its default --jobs, output to /dev/null) on the plain export,
              the .bz2, the multistream .bz2 and the four parts, each beside
              the fastest decompressor alone on the same processors (lbzip2
              -n N, else pbzip2 -pN, else bzip2, -dc to /dev/null; the parts
              one after another, as the program reads them); target: end to
              end at most 1.2 times the decompressor alone on two processors
              and on all
  blocks      the 1 GB export on one processor (--jobs 1) and on all, as a
              ratio of wall times; target: at least 4 with 15 processors
              (none with fewer)
  output      the .bz2 on all processors with its output in a file in
              /dev/shm (removed before each run), against the same to
              /dev/null: what writing the output costs (no target)
  conversion  the same on one processor, in MB/s of XML; target: at least 300
  parts       the four parts with only the single-threaded bzip2 on PATH:
              --jobs 1 over --jobs 2, as a ratio of wall times; target: at
              least 1.7 on two processors; beside it, the same parts unpacked
              by bzip2 alone one at a time and two at a time, what the
              processors give (no target)
  windows     with WINDOWS_EXE (build-windows/wiki_filter_dump.exe) and wine:
              the Windows program under wine, unpacking bzip2 in its process,
              beside the Linux program on the same .bz2, as a ratio of wall
              times; no target, and only indicative: wine's start and its
              emulation of the system calls are in it
  memory      the program's own peak resident size (VmHWM of its process,
              not its decompressors') over the runs on two processors and on
              all, with a run on the pages of 2 MiB on each; target: at most
              16 MiB on two processors, 64 MiB on 15

Prints Markdown tables and writes the figures to RESULTS_JSON for
bench/plot_bench.py. Outputs go to /dev/shm where there is one, so that the
disk's write-back does not blur the comparison.
"""
import bz2
import hashlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from xml.sax.saxutils import escape

EXPORT_SIZE = 200_000_000
# The plain export whose reading on one processor and on all is compared:
# five times as large, so that the start of the run and the drain of its
# last blocks weigh little beside its work.
LARGE_COPIES = 5
PARTS = 4
PAGES_PER_STREAM = 100
TARGETS = {"conversion_mb_per_s": 300, "blocks_speedup": 4, "bzip2_ratio": 1.2, "parts_speedup": 1.7,
           "peak_mib_two": 16, "peak_mib_all": 64}
# The compressed forms of the export, as the table names them.
COMPRESSED = [("one .bz2 file", ["export.xml.bz2"]), ("multistream .bz2", ["multistream.xml.bz2"]),
              ("four .bz2 parts", ["part%d.xml.bz2" % part for part in range(PARTS)])]


def wikitext(text):
    # The corpus holds each article on one line, its line breaks turned into
    # spaces; these put back the usual ones, so that the export has the line
    # breaks (one every 60 bytes or so) a real one has.
    for mark in (" ==", " {{", " |", " *"):
        text = text.replace(mark, "\n" + mark[1:])
    return text.replace(". ", ".\n")


def page(title, text, number):
    return ("  <page>\n    <title>%s</title>\n    <ns>0</ns>\n    <id>%d</id>\n    <revision>\n"
            "      <id>%d</id>\n      <parentid>%d</parentid>\n      <timestamp>2026-01-01T00:00:00Z</timestamp>\n"
            "      <contributor>\n        <username>Editor</username>\n        <id>7</id>\n      </contributor>\n"
            "      <comment>copyedit</comment>\n      <model>wikitext</model>\n      <format>text/x-wiki</format>\n"
            "      <text bytes=\"%d\" xml:space=\"preserve\">%s</text>\n      <sha1>0</sha1>\n    </revision>\n"
            "  </page>\n") % (escape(title), number, number * 10, number * 10 - 1, len(text),
                              escape(text, {'"': "&quot;"}))


HEAD = ('<mediawiki xmlns="http://www.mediawiki.org/xml/export-0.11/" version="0.11" xml:lang="en">\n'
        "  <siteinfo>\n    <sitename>Wikipedia</sitename>\n  </siteinfo>\n")
TAIL = "</mediawiki>\n"


def make_exports(corpus, folder):
    lines = open(corpus, "rb").read().decode("utf-8", "surrogateescape").split("\r\n")
    articles = [(lines[i], wikitext(lines[i + 1])) for i in range(0, len(lines) - 2, 3)]
    pages, size, number = [], 0, 0
    while size < EXPORT_SIZE:
        for title, text in articles:
            number += 1
            pages.append(page("%s (copy %d)" % (title, number), text, number))
            size += len(pages[-1])

    def write(name, text):
        with open(os.path.join(folder, name), "w", encoding="utf-8", errors="surrogateescape") as out:
            out.write(text)

    write("export.xml", HEAD + "".join(pages) + TAIL)
    with open(os.path.join(folder, "large.xml"), "w", encoding="utf-8", errors="surrogateescape") as out:
        out.write(HEAD)
        for _ in range(LARGE_COPIES):
            out.write("".join(pages))
        out.write(TAIL)
    per_part = (len(pages) + PARTS - 1) // PARTS
    for part in range(PARTS):
        write("part%d.xml" % part, HEAD + "".join(pages[part * per_part:(part + 1) * per_part]) + TAIL)
    big = "[[File:Big.png|thumb|A big page]] " + "x" * (2 * 1024 * 1024)
    write("big_pages.xml", HEAD + "".join(page("Big %d" % n, big, n) for n in range(20)) + TAIL)
    # The multistream file: the head, a hundred pages at a time, and the
    # tail, each a bzip2 stream of its own.
    streams = [HEAD] + ["".join(pages[at:at + PAGES_PER_STREAM]) for at in range(0, len(pages), PAGES_PER_STREAM)]
    with open(os.path.join(folder, "multistream.xml.bz2"), "wb") as out:
        for stream in streams + [TAIL]:
            out.write(bz2.compress(stream.encode("utf-8", "surrogateescape"), 9))
    packer = shutil.which("lbzip2") or "bzip2"
    for name in ["part%d.xml" % part for part in range(PARTS)]:
        subprocess.run([packer, "-9", "-f", os.path.join(folder, name)], check=True)
    subprocess.run([packer, "-9", "-f", "-k", os.path.join(folder, "export.xml")], check=True)


def inputs(corpus, folder):
    stamp_path = os.path.join(folder, "stamp.json")
    stamp = {"corpus": os.path.abspath(corpus), "size": os.path.getsize(corpus),
             "corpus_sha256": hashlib.sha256(open(corpus, "rb").read()).hexdigest(),
             "script_sha256": hashlib.sha256(open(__file__, "rb").read()).hexdigest()}
    if os.path.exists(stamp_path) and json.load(open(stamp_path)) == stamp:
        return
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    print("making the inputs of the dump benchmark (a minute or two)", file=sys.stderr)
    make_exports(corpus, folder)
    json.dump(stamp, open(stamp_path, "w"))


def timed(command, env=None, cwd=None, program_peak=None):
    """Runs a command; returns its wall time, taken as soon as it has ended.
    With program_peak (a list), the peak resident size of the command's own
    process (VmHWM, in KiB), read from /proc by a thread while it runs, is
    appended to it."""
    start = time.perf_counter()
    process = subprocess.Popen(command, env=env, cwd=cwd, stdout=subprocess.DEVNULL)
    peak = [0]
    watcher = None
    if program_peak is not None:
        def watch():
            status_path = "/proc/%d/status" % process.pid
            while process.returncode is None:
                try:
                    for line in open(status_path):
                        if line.startswith("VmHWM:"):
                            peak[0] = max(peak[0], int(line.split()[1]))
                except OSError:
                    return
                time.sleep(0.01)
        watcher = threading.Thread(target=watch)
        watcher.start()
    process.wait()
    seconds = time.perf_counter() - start
    if watcher is not None:
        watcher.join()
    if process.returncode != 0:
        sys.exit("failed (status %d): %s" % (process.returncode, " ".join(command)))
    if program_peak is not None:
        program_peak.append(peak[0])
    return seconds


def decompressor_alone(processors):
    """The fastest installed bzip2 decompressor on `processors` processors, as
    a command without its file: lbzip2 and pbzip2 told how many threads to
    use (lbzip2 otherwise starts one per processor online, whatever the
    affinity)."""
    if shutil.which("lbzip2"):
        return ["lbzip2", "-n", str(processors), "-dc"]
    if shutil.which("pbzip2"):
        return ["pbzip2", "-p%d" % processors, "-dc"]
    return ["bzip2", "-dc"]


def processor_counts():
    every = len(os.sched_getaffinity(0))
    return sorted({count for count in (1, 2, 4, 8) if count < every} | {every})


def alternately(runs, measures):
    """Runs each measure `runs` times, in one order on even rounds and in the
    reverse order on odd ones."""
    for run in range(runs):
        for measure in (measures if run % 2 == 0 else list(reversed(measures))):
            measure()


def main():
    bin_dir, folder, corpus, runs, results_path = sys.argv[1:6]
    runs = int(runs)
    program = os.path.abspath(os.path.join(bin_dir, "wiki_filter_dump"))
    inputs(corpus, folder)
    scratch = tempfile.mkdtemp(prefix="wiki_filter_dump_bench_",
                               dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    affinity = sorted(os.sched_getaffinity(0))
    every = len(affinity)
    peaks = {}  # processors: peak resident sizes of the program's runs
    table = []
    try:
        export = os.path.join(folder, "export.xml")
        megabytes = os.path.getsize(export) / 1e6
        conversion = []
        for processors in processor_counts():
            cpus = ["taskset", "-c", ",".join(str(cpu) for cpu in affinity[:processors])]
            peak = peaks.setdefault(processors, [])
            row = {"processors": processors, "plain_seconds": None, "compressed": {}}
            plain = []
            alternately(runs, [lambda: plain.append(timed(cpus + [program, "-q", "-o", "/dev/null", export],
                                                          program_peak=peak))])
            row["plain_seconds"] = statistics.median(plain)
            for label, names in COMPRESSED:
                files = [os.path.join(folder, name) for name in names]
                alone_command = " ".join(" ".join(decompressor_alone(processors) + [path]) + " > /dev/null;"
                                         for path in files)
                end_to_end, alone = [], []
                alternately(runs, [
                    lambda: end_to_end.append(timed(cpus + [program, "-q", "-o", "/dev/null"] + files,
                                                    program_peak=peak)),
                    lambda: alone.append(timed(cpus + ["/bin/sh", "-c", alone_command]))])
                row["compressed"][label] = {"seconds": statistics.median(end_to_end),
                                            "alone_seconds": statistics.median(alone),
                                            "ratio": statistics.median(end_to_end) / statistics.median(alone)}
            timed(cpus + [program, "-q", "-o", "/dev/null", os.path.join(folder, "big_pages.xml")],
                  program_peak=peak)
            table.append(row)

        # The large plain export on one processor (--jobs 1) and on all.
        large = os.path.join(folder, "large.xml")
        large_megabytes = os.path.getsize(large) / 1e6
        large_all = []
        alternately(runs, [
            lambda: conversion.append(timed(["taskset", "-c", str(affinity[0]), program, "-q", "-j", "1", "-o",
                                             "/dev/null", large])),
            lambda: large_all.append(timed([program, "-q", "-o", "/dev/null", large], program_peak=peaks[every]))])

        # Writing the output into a file, on all processors.
        compressed = os.path.join(folder, "export.xml.bz2")
        output = os.path.join(scratch, "wiki_filtered.txt")

        def into_file():
            if os.path.exists(output):
                os.remove(output)
            into_a_file.append(timed([program, "-q", "-o", output, compressed]))

        into_a_file, into_null = [], []
        alternately(runs, [into_file, lambda: into_null.append(timed([program, "-q", "-o", "/dev/null",
                                                                       compressed]))])

        only_bzip2 = os.path.join(scratch, "bin")
        os.makedirs(only_bzip2, exist_ok=True)
        if not os.path.exists(os.path.join(only_bzip2, "bzip2")):
            os.symlink(shutil.which("bzip2"), os.path.join(only_bzip2, "bzip2"))
        env = dict(os.environ, PATH=only_bzip2)
        parts = [os.path.join(folder, "part%d.xml.bz2" % part) for part in range(PARTS)]
        # What the processors give bzip2 alone, the same parts one at a time
        # and two at a time: the most the program's --jobs 2 can gain here.
        unpack = " ".join("bzip2 -dc %s > /dev/null;" % part for part in parts)
        unpack_by_two = "(%s) & (%s) & wait" % tuple(" ".join("bzip2 -dc %s > /dev/null;" % part
                                                            for part in parts[start::2]) for start in (0, 1))
        one_job, two_jobs, one_alone, two_alone = [], [], [], []
        alternately(runs, [
            lambda: one_job.append(timed([program, "-q", "-j", "1", "-o", "/dev/null"] + parts, env=env)),
            lambda: two_jobs.append(timed([program, "-q", "-j", "2", "-o", "/dev/null"] + parts, env=env)),
            lambda: one_alone.append(timed(["/bin/sh", "-c", unpack], env=env)),
            lambda: two_alone.append(timed(["/bin/sh", "-c", unpack_by_two], env=env))])

        windows, linux_beside = [], []
        windows_exe = sys.argv[6] if len(sys.argv) > 6 and sys.argv[6] else ""
        wine = shutil.which("wine")
        if windows_exe and wine:
            env = dict(os.environ, WINEDEBUG="-all")
            subprocess.run([wine, "cmd", "/c", "exit"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            alternately(runs, [
                lambda: windows.append(timed([wine, os.path.abspath(windows_exe), "-q", "-o", output, compressed],
                                             env=env)),
                lambda: linux_beside.append(timed([program, "-q", "-o", output, compressed]))])
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    last = table[-1]
    two = next((row for row in table if row["processors"] == 2), None)
    results = {
        "runs": runs,
        "processors": every,
        "decompressor": decompressor_alone(every)[0],
        "table": table,
        "conversion_mb_per_s": large_megabytes / statistics.median(conversion),
        "conversion_megabytes": large_megabytes,
        "large_one_seconds": statistics.median(conversion),
        "large_all_seconds": statistics.median(large_all),
        "blocks_speedup": statistics.median(conversion) / statistics.median(large_all),
        "bzip2_ratio": max(entry["ratio"] for row in table if row in (two, last)
                           for entry in row["compressed"].values()),
        "file_output_seconds": statistics.median(into_a_file),
        "null_output_seconds": statistics.median(into_null),
        "one_job_seconds": statistics.median(one_job),
        "two_jobs_seconds": statistics.median(two_jobs),
        "parts_speedup": statistics.median(one_job) / statistics.median(two_jobs),
        "bzip2_alone_one_seconds": statistics.median(one_alone),
        "bzip2_alone_two_seconds": statistics.median(two_alone),
        "bzip2_alone_speedup": statistics.median(one_alone) / statistics.median(two_alone),
        "peak_mib_two": max(peaks[2]) / 1024 if 2 in peaks else None,
        "peak_mib_all": max(peaks[every]) / 1024,
        "windows_seconds": statistics.median(windows) if windows else None,
        "linux_beside_windows_seconds": statistics.median(linux_beside) if linux_beside else None,
        "targets": TARGETS,
    }
    with open(results_path, "w") as out:
        json.dump(results, out, indent=1)
    mark = {True: "met", False: "MISSED"}

    print("wiki_filter_dump by processors, median of %d runs each, output to /dev/null; beside each .bz2 figure, "
          "%s alone on the same processors:" % (runs, results["decompressor"]))
    print()
    print("| processors | plain XML, %.0f MB | %s |" % (megabytes, " | ".join(label for label, _ in COMPRESSED)))
    print("|---|---|%s" % ("---|" * len(COMPRESSED)))
    for row in table:
        cells = ["%.3f s / %.3f s = %.2f" % (entry["seconds"], entry["alone_seconds"], entry["ratio"])
                 for entry in row["compressed"].values()]
        print("| %d | %.3f s (%.0f MB/s) | %s |" % (row["processors"], row["plain_seconds"],
                                                    megabytes / row["plain_seconds"], " | ".join(cells)))
    print()
    print("| figure | measured | target | |")
    print("|---|---|---|---|")
    for row in (two, last) if two is not None and two is not last else (last,):
        for label, entry in row["compressed"].items():
            print("| %s on %d processors: program / decompressor alone | %.2f | at most %.1f | %s |"
                  % (label, row["processors"], entry["ratio"], TARGETS["bzip2_ratio"],
                     mark[entry["ratio"] <= TARGETS["bzip2_ratio"]]))
    print("| plain XML, %.0f MB: 1 processor / %d | %.3f s / %.3f s = %.2fx | at least %dx with 15 processors | %s |"
          % (large_megabytes, every, results["large_one_seconds"], results["large_all_seconds"],
             results["blocks_speedup"], TARGETS["blocks_speedup"],
             mark[results["blocks_speedup"] >= TARGETS["blocks_speedup"]] if every >= 15 else "no target here"))
    print("| conversion and filter, one processor, --jobs 1, %.0f MB | %.0f MB/s | at least %d MB/s | %s |"
          % (large_megabytes, results["conversion_mb_per_s"], TARGETS["conversion_mb_per_s"],
             mark[results["conversion_mb_per_s"] >= TARGETS["conversion_mb_per_s"]]))
    print("| the .bz2 on %d processors, output in a file in /dev/shm / to /dev/null (no target) | %.3f s / %.3f s "
          "= %.2f | | |" % (every, results["file_output_seconds"], results["null_output_seconds"],
                            results["file_output_seconds"] / results["null_output_seconds"]))
    print("| %d parts, bzip2 alone on PATH: --jobs 1 / --jobs 2 | %.3f s / %.3f s = %.2f | at least %.1f "
          "(two processors) | %s |"
          % (PARTS, results["one_job_seconds"], results["two_jobs_seconds"], results["parts_speedup"],
             TARGETS["parts_speedup"], mark[results["parts_speedup"] >= TARGETS["parts_speedup"]]))
    print("| the same parts, bzip2 alone: one at a time / two at a time (no target: what the processors give) "
          "| %.3f s / %.3f s = %.2f | | |"
          % (results["bzip2_alone_one_seconds"], results["bzip2_alone_two_seconds"], results["bzip2_alone_speedup"]))
    if results["peak_mib_two"] is not None:
        print("| peak resident size of the program, two processors (and pages of 2 MiB) | %.1f MiB | at most %d MiB "
              "| %s |" % (results["peak_mib_two"], TARGETS["peak_mib_two"],
                          mark[results["peak_mib_two"] <= TARGETS["peak_mib_two"]]))
    print("| peak resident size of the program, %d processors (and pages of 2 MiB) | %.1f MiB | at most %d MiB%s "
          "| %s |" % (every, results["peak_mib_all"], TARGETS["peak_mib_all"], " (15 processors)" if every != 15 else "",
                      mark[results["peak_mib_all"] <= TARGETS["peak_mib_all"]]))
    if windows:
        print("| the same .bz2: wiki_filter_dump.exe under wine (bzip2 unpacked in the process) / the Linux program "
              "(%s) (no target; only indicative under an emulator) | %.3f s / %.3f s = %.2f | | |"
              % (results["decompressor"], results["windows_seconds"], results["linux_beside_windows_seconds"],
                 results["windows_seconds"] / results["linux_beside_windows_seconds"]))


if __name__ == "__main__":
    main()
