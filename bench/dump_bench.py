#!/usr/bin/env python3
"""wiki_filter_dump's speed and memory, against its targets.

    dump_bench.py BIN_DIR INPUT_DIR CORPUS RUNS RESULTS_JSON [WINDOWS_EXE]

Makes its inputs from the real articles in CORPUS (kept in INPUT_DIR between
runs, and made anew when the corpus or this script changes), then measures,
with RUNS runs of each, alternately where two things are compared:

  conversion  the export read, converted and filtered on one processor
              (taskset -c 0, --jobs 1, plain XML, output to /dev/null), in MB/s
              of XML; target: at least 300
  blocks      the same on every processor (its blocks parsed side by side, the
              default --jobs) over one processor, as a ratio of wall times;
              target: at least 4 with 15 processors or more (none with fewer)
  bzip2       end to end on the export compressed with bzip2, against its
              decompressor alone (lbzip2 -dc to /dev/null), as a ratio of wall
              times; target: at most 1.15
  parts       the export in four parts, each of bzip2, with only the
              single-threaded bzip2 on PATH: --jobs 1 over --jobs 2, as a ratio
              of wall times; target: at least 1.7 on two processors; beside it,
              the same parts unpacked by bzip2 alone one at a time and two at a
              time, what the processors give (no target)
  windows     with WINDOWS_EXE (build-windows/wiki_filter_dump.exe) and wine:
              the Windows program under wine, unpacking bzip2 in its process,
              beside the Linux program on the same .bz2, as a ratio of wall
              times; no target, and only indicative: wine's start and its
              emulation of the system calls are in it
  memory      the program's own peak resident size (VmHWM of its process,
              not its decompressors') over all the runs above and a run on an
              export of pages of 2 MiB; target: at most 16 MiB with two
              processors or fewer, 64 MiB with more

Prints a Markdown table and writes the figures to RESULTS_JSON for
bench/plot_bench.py. Outputs go to /dev/shm where there is one, so that the
disk's write-back does not blur the comparison.
"""
import hashlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from xml.sax.saxutils import escape

EXPORT_SIZE = 200_000_000
PARTS = 4
TARGETS = {"conversion_mb_per_s": 300, "blocks_speedup": 4, "bzip2_ratio": 1.15, "parts_speedup": 1.7,
           "peak_mib": 16 if (os.cpu_count() or 1) <= 2 else 64}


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
    with open(os.path.join(folder, "export.xml"), "w", encoding="utf-8", errors="surrogateescape") as out:
        out.write(HEAD + "".join(pages) + TAIL)
    half = pages[: len(pages) // 2]
    per_part = (len(half) + PARTS - 1) // PARTS
    for part in range(PARTS):
        with open(os.path.join(folder, "part%d.xml" % part), "w", encoding="utf-8", errors="surrogateescape") as out:
            out.write(HEAD + "".join(half[part * per_part:(part + 1) * per_part]) + TAIL)
    with open(os.path.join(folder, "half.xml"), "w", encoding="utf-8", errors="surrogateescape") as out:
        out.write(HEAD + "".join(half) + TAIL)
    big = "[[File:Big.png|thumb|A big page]] " + "x" * (2 * 1024 * 1024)
    with open(os.path.join(folder, "big_pages.xml"), "w", encoding="utf-8") as out:
        out.write(HEAD + "".join(page("Big %d" % n, big, n) for n in range(20)) + TAIL)
    packer = shutil.which("lbzip2") or "bzip2"
    for name in ["half.xml"] + ["part%d.xml" % part for part in range(PARTS)]:
        path = os.path.join(folder, name)
        subprocess.run([packer, "-9", "-f", "-k", path], check=True)
        os.remove(path)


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
    """Runs a command; returns its wall time. With program_peak (a list), the
    peak resident size of the command's own process (VmHWM, in KiB), read
    from /proc while it runs, is appended to it."""
    start = time.perf_counter()
    process = subprocess.Popen(command, env=env, cwd=cwd, stdout=subprocess.DEVNULL)
    peak = 0
    status_path = "/proc/%d/status" % process.pid
    while process.poll() is None:
        try:
            for line in open(status_path):
                if line.startswith("VmHWM:"):
                    peak = max(peak, int(line.split()[1]))
        except OSError:
            pass
        time.sleep(0.01)
    seconds = time.perf_counter() - start
    if process.returncode != 0:
        sys.exit("failed (status %d): %s" % (process.returncode, " ".join(command)))
    if program_peak is not None:
        program_peak.append(peak)
    return seconds


def main():
    bin_dir, folder, corpus, runs, results_path = sys.argv[1:6]
    runs = int(runs)
    program = os.path.abspath(os.path.join(bin_dir, "wiki_filter_dump"))
    inputs(corpus, folder)
    scratch = tempfile.mkdtemp(prefix="wiki_filter_dump_bench_",
                               dir="/dev/shm" if os.path.isdir("/dev/shm") else None)
    peaks = []
    try:
        export = os.path.join(folder, "export.xml")
        conversion = [timed(["taskset", "-c", "0", program, "-q", "-j", "1", "-o", "/dev/null", export],
                            program_peak=peaks) for _ in range(runs)]
        megabytes = os.path.getsize(export) / 1e6
        every_processor = [timed([program, "-q", "-o", "/dev/null", export], program_peak=peaks)
                           for _ in range(runs)]

        compressed = os.path.join(folder, "half.xml.bz2")
        decompressor = shutil.which("lbzip2") or shutil.which("pbzip2") or shutil.which("bzip2")
        end_to_end, alone = [], []
        output = os.path.join(scratch, "wiki_filtered.txt")
        for run in range(runs):
            pair = [lambda: end_to_end.append(timed([program, "-q", "-o", output, compressed], program_peak=peaks)),
                    lambda: alone.append(timed([decompressor, "-dc", compressed]))]
            for measure in (pair if run % 2 == 0 else reversed(pair)):
                measure()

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
        for run in range(runs):
            four = [lambda: one_job.append(timed([program, "-q", "-j", "1", "-o", output] + parts, env=env,
                                                 program_peak=peaks)),
                    lambda: two_jobs.append(timed([program, "-q", "-j", "2", "-o", output] + parts, env=env,
                                                  program_peak=peaks)),
                    lambda: one_alone.append(timed(["/bin/sh", "-c", unpack], env=env)),
                    lambda: two_alone.append(timed(["/bin/sh", "-c", unpack_by_two], env=env))]
            for measure in (four if run % 2 == 0 else reversed(four)):
                measure()

        timed([program, "-q", "-o", output, os.path.join(folder, "big_pages.xml")], program_peak=peaks)

        windows, linux_beside = [], []
        windows_exe = sys.argv[6] if len(sys.argv) > 6 and sys.argv[6] else ""
        wine = shutil.which("wine")
        if windows_exe and wine:
            env = dict(os.environ, WINEDEBUG="-all")
            subprocess.run([wine, "cmd", "/c", "exit"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for run in range(runs):
                pair = [lambda: windows.append(timed([wine, os.path.abspath(windows_exe), "-q", "-o", output,
                                                      compressed], env=env)),
                        lambda: linux_beside.append(timed([program, "-q", "-o", output, compressed]))]
                for measure in (pair if run % 2 == 0 else reversed(pair)):
                    measure()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    results = {
        "runs": runs,
        "conversion_mb_per_s": megabytes / statistics.median(conversion),
        "conversion_megabytes": megabytes,
        "blocks_speedup": statistics.median(conversion) / statistics.median(every_processor),
        "bzip2_seconds": statistics.median(end_to_end),
        "decompressor_seconds": statistics.median(alone),
        "decompressor": os.path.basename(decompressor),
        "bzip2_ratio": statistics.median(end_to_end) / statistics.median(alone),
        "one_job_seconds": statistics.median(one_job),
        "two_jobs_seconds": statistics.median(two_jobs),
        "parts_speedup": statistics.median(one_job) / statistics.median(two_jobs),
        "bzip2_alone_one_seconds": statistics.median(one_alone),
        "bzip2_alone_two_seconds": statistics.median(two_alone),
        "bzip2_alone_speedup": statistics.median(one_alone) / statistics.median(two_alone),
        "peak_mib": max(peaks) / 1024,
        "windows_seconds": statistics.median(windows) if windows else None,
        "linux_beside_windows_seconds": statistics.median(linux_beside) if linux_beside else None,
        "processors": os.cpu_count(),
        "targets": TARGETS,
    }
    with open(results_path, "w") as out:
        json.dump(results, out, indent=1)
    met = {
        "conversion_mb_per_s": results["conversion_mb_per_s"] >= TARGETS["conversion_mb_per_s"],
        "blocks_speedup": results["blocks_speedup"] >= TARGETS["blocks_speedup"] or (os.cpu_count() or 1) < 15,
        "bzip2_ratio": results["bzip2_ratio"] <= TARGETS["bzip2_ratio"],
        "parts_speedup": results["parts_speedup"] >= TARGETS["parts_speedup"],
        "peak_mib": results["peak_mib"] <= TARGETS["peak_mib"],
    }
    mark = {True: "met", False: "MISSED"}
    print("wiki_filter_dump, median of %d runs each (%d processors):" % (runs, results["processors"]))
    print()
    print("| figure | measured | target | |")
    print("|---|---|---|---|")
    print("| conversion and filter, one processor, %.0f MB of XML | %.0f MB/s | at least %d MB/s | %s |"
          % (megabytes, results["conversion_mb_per_s"], TARGETS["conversion_mb_per_s"],
             mark[met["conversion_mb_per_s"]]))
    print("| the same on all %d processors: one processor / all | %.2fx | at least %dx with 15 processors | %s |"
          % (results["processors"], results["blocks_speedup"], TARGETS["blocks_speedup"],
             mark[met["blocks_speedup"]] if results["processors"] >= 15 else "no target here"))
    print("| end to end on .bz2 / %s -dc alone | %.3f s / %.3f s = %.2f | at most %.2f | %s |"
          % (results["decompressor"], results["bzip2_seconds"], results["decompressor_seconds"],
             results["bzip2_ratio"], TARGETS["bzip2_ratio"], mark[met["bzip2_ratio"]]))
    print("| %d parts, bzip2 alone on PATH: --jobs 1 / --jobs 2 | %.3f s / %.3f s = %.2f | at least %.1f | %s |"
          % (PARTS, results["one_job_seconds"], results["two_jobs_seconds"], results["parts_speedup"],
             TARGETS["parts_speedup"], mark[met["parts_speedup"]]))
    print("| the same parts, bzip2 alone: one at a time / two at a time (no target: what the processors give) "
          "| %.3f s / %.3f s = %.2f | | |"
          % (results["bzip2_alone_one_seconds"], results["bzip2_alone_two_seconds"], results["bzip2_alone_speedup"]))
    print("| peak resident size of the program (all runs, and pages of 2 MiB) | %.1f MiB | at most %d MiB | %s |"
          % (results["peak_mib"], TARGETS["peak_mib"], mark[met["peak_mib"]]))
    if windows:
        print("| the same .bz2: wiki_filter_dump.exe under wine (bzip2 unpacked in the process) / the Linux program "
              "(%s) (no target; only indicative under an emulator) | %.3f s / %.3f s = %.2f | | |"
              % (results["decompressor"], results["windows_seconds"], results["linux_beside_windows_seconds"],
                 results["windows_seconds"] / results["linux_beside_windows_seconds"]))


if __name__ == "__main__":
    main()
