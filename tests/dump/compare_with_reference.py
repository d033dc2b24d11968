#!/usr/bin/env python3
"""wiki_filter_dump against a converter written apart, on random exports.

Usage: compare_with_reference.py DUMP_PROGRAM FILTER_PROGRAM SEEDS [ARTICLES]

For each seed from 1 to SEEDS: a random export (generate_export.py), with
random options (namespaces, redirects skipped), a random compression
(pzstd's and 7-Zip's among them), one to eight workers (--jobs) and blocks
of a random size, from one byte to a few MiB (WIKI_FILTER_DUMP_BLOCK_SIZE,
which only the tests set);
the program's --records output must be the reference's records
(reference/export_records.py), and its output what wiki_filter writes for
those records. WIKI_FILTER_RUNNER, when set, is put in front of both
programs (an emulator). On a mismatch the seed, the options and the first
differing bytes are printed, and the status is 1.
"""

import os
import random
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
GENERATOR = os.path.join(HERE, "..", "generate_export.py")
REFERENCE = os.path.join(HERE, "..", "reference", "export_records.py")
# Each writes to the standard output, but 7-Zip, which writes the archive
# named ARCHIVE.
PACKERS = [None, ["bzip2", "-c"], ["gzip", "-c", "-n"], ["xz", "-c"], ["zstd", "-c", "-q"], ["pzstd", "-c", "-q"],
           ["7za", "a", "-bd", "-bso0", "ARCHIVE"]]


def first_difference(got, want):
    at = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want)))
    return "at byte %d: got %r, want %r" % (at, got[max(0, at - 40):at + 40], want[max(0, at - 40):at + 40])


def main():
    dump_program, filter_program, seeds = sys.argv[1], sys.argv[2], int(sys.argv[3])
    articles = sys.argv[4] if len(sys.argv) > 4 and sys.argv[4] else None
    runner = os.environ.get("WIKI_FILTER_RUNNER", "").split()
    # The Windows program (under wine) unpacks in its process, and 7-Zip's
    # archives are not among what it unpacks.
    packers = [packer for packer in PACKERS
               if not (packer and packer[0] == "7za" and dump_program.lower().endswith(".exe"))]
    python = sys.executable
    failures = 0
    with tempfile.TemporaryDirectory(prefix="wiki_filter_dump_reference_") as work:
        for seed in range(1, seeds + 1):
            rng = random.Random(seed)
            export = os.path.join(work, "export.xml")
            subprocess.run([python, GENERATOR, str(seed), export] + ([articles] if articles else []), check=True)
            options = []
            for ns in rng.sample([0, 1, 2, 14, -1], rng.choice([0, 0, 1, 2])):
                options += ["--namespace", str(ns)]
            if rng.random() < 0.3:
                options.append("--skip-redirects")
            dump = export
            packer = rng.choice(packers)
            if packer and shutil.which(packer[0]):
                dump = os.path.join(work, "export.packed")
                if os.path.exists(dump):
                    os.remove(dump)  # 7-Zip would add to it
                with open(dump if "ARCHIVE" not in packer else os.devnull, "wb") as out:
                    subprocess.run([dump if word == "ARCHIVE" else word for word in packer] + [export], stdout=out,
                                   check=True)
            records = subprocess.run([python, REFERENCE, export] + options, stdout=subprocess.PIPE,
                                     check=True).stdout
            options += ["--jobs", str(rng.randint(1, 8))]
            block_size = rng.choice([1, rng.randint(2, 64), rng.randint(65, 65536), rng.randint(65537, 5 << 20)])
            env = dict(os.environ, WIKI_FILTER_DUMP_BLOCK_SIZE=str(block_size))
            label = "seed %d, options %s, %s, blocks of %d" % (seed, " ".join(options), packer[0] if packer else "plain",
                                                               block_size)

            got = subprocess.run(runner + [dump_program, "--quiet", "--records"] + options + [dump],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
            if got.returncode != 0 or got.stdout != records:
                failures += 1
                print("FAIL (--records) %s: status %d, %s %s" % (label, got.returncode, got.stderr.decode(),
                                                                 first_difference(got.stdout, records)))
                continue

            filtered = os.path.join(work, "filtered")
            shutil.rmtree(filtered, ignore_errors=True)
            os.mkdir(filtered)
            with open(os.path.join(filtered, "wiki.txt"), "wb") as out:
                out.write(records)
            subprocess.run(runner + [filter_program], cwd=filtered, check=True)
            with open(os.path.join(filtered, "wiki_filtered.txt"), "rb") as file:
                want = file.read()
            output = os.path.join(work, "out.txt")
            run = subprocess.run(runner + [dump_program, "--quiet", "--output", output] + options + [dump],
                                 stderr=subprocess.PIPE, env=env)
            with open(output, "rb") as file:
                output_bytes = file.read() if run.returncode == 0 else b""
            if run.returncode != 0 or output_bytes != want:
                failures += 1
                print("FAIL (filtered) %s: status %d, %s %s" % (label, run.returncode, run.stderr.decode(),
                                                                first_difference(output_bytes, want)))
    print("%d of %d random exports as the reference converts them" % (seeds - failures, seeds))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
