#!/usr/bin/env python3
"""Writes the build record of the release in DIST_DIR, wiki_filter-<version>.buildinfo
(docs/releasing.md, The build record and the bill of materials).
Usage: scripts/release-record.py DIST_DIR
"""

import glob
import hashlib
import os
import re
import shutil
import subprocess
import sys
from datetime import datetime, timezone

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def fail(message):
    sys.stderr.write("release-record: %s\n" % message)
    sys.exit(1)


def run(*command):
    return subprocess.run(command, capture_output=True, text=True, check=False).stdout.strip()


def owner(path):
    """The package that holds PATH, as dpkg -S names it (merged /usr: /bin is /usr/bin)."""
    for candidate in (path, path[4:] if path.startswith("/usr/") else path):
        found = run("dpkg-query", "-S", candidate).splitlines()
        if found and not found[0].startswith("diversion by"):
            return found[0].rsplit(": ", 1)[0]
    fail("no Debian package holds %s" % path)


def build_tools():
    """The packages of the tools that write bytes of an artifact besides the compilers, with versions."""
    lines = []
    for tool in ("cmake", "gzip", "tar", "dpkg-deb", "dh"):
        path = os.path.realpath(shutil.which(tool) or fail("%s not found" % tool))
        lines.append(run("dpkg-query", "-W", "-f=${Package} ${Version}", owner(path)))
    # The archive library CMake packs with.
    for line in run("ldd", os.path.realpath(shutil.which("cmake"))).splitlines():
        fields = line.split()
        if fields and fields[0].startswith("libarchive") and len(fields) > 2:
            lines.append(run("dpkg-query", "-W", "-f=${Package}:${Architecture} ${Version}",
                             owner(os.path.realpath(fields[2]))))
            break
    return lines


def program_paragraph(artifact, path, linking, packages):
    """The record's paragraph of one program, from its PROGRAM.packages."""
    if not os.path.exists(packages) or os.path.getsize(packages) == 0:
        fail("no list of packages at %s (make-packages.sh builds it)" % packages)
    with open(packages, encoding="utf-8") as handle:
        rows = [line.rstrip("\n").split("\t") for line in handle if line.strip()]
    entries = ["%s %s [%s]: %s" % tuple(row) for row in rows]
    pattern = r"libmsvcrt\.a" if artifact.endswith(".zip") else r"libc\.so" if artifact.endswith(".deb") else r"libc\.a"

    def first(regex, what):
        for row, entry in zip(rows, entries):
            if re.search(r"(^| )%s([ ,]|$)" % regex, row[3]):
                return entry
        fail("%s names no package that gave %s" % (packages, what))

    return ["", "Program: %s %s" % (artifact, path), "Linking: " + linking,
            "C-Library: " + first(pattern, pattern.replace("\\", "")),
            "C++-Runtime: " + first(r"libstdc\+\+\.(a|so)", "libstdc++"), "Packages:"] + [" " + e for e in entries]


def write_record(dist, version, release_date, epoch):
    """The build record of the artifacts of VERSION in DIST; its path."""
    commit = os.environ.get("RELEASE_COMMIT") or run("git", "-C", ROOT, "rev-parse", "--verify", "-q", "HEAD")
    if not commit and os.path.exists(os.path.join(ROOT, "COMMIT")):
        commit = open(os.path.join(ROOT, "COMMIT"), encoding="utf-8").read().strip()
    if not commit:
        fail("no commit: neither a git clone nor a source archive with its file COMMIT")
    artifacts = sorted(
        name[:-len(".sha256")] for name in os.listdir(dist)
        if name.endswith(".sha256") and os.path.isfile(os.path.join(dist, name[:-len(".sha256")]))
        and re.match(r"(wiki-filter_%s[._-]|wiki_filter-%s[.-])" % (re.escape(version), re.escape(version)), name)
        and not re.match(r"wiki-filter_.*\.(buildinfo|changes)\.sha256$", name))
    if not artifacts:
        fail("no artifact of version %s in %s" % (version, dist))
    with open("/etc/os-release", encoding="utf-8") as handle:
        origin = re.search(r'^PRETTY_NAME="?([^"\n]*)', handle.read(), re.MULTILINE).group(1)
    lines = ["Format: 1.0", "Source: wiki_filter", "Version: " + version, "Release-Date: " + release_date,
             "Commit: " + commit, "Source-Date-Epoch: %d" % epoch, "Build-Origin: " + origin,
             "Build-Architecture: " + run("dpkg", "--print-architecture"), "Checksums-Sha256:"]
    for name in artifacts:
        with open(os.path.join(dist, name), "rb") as handle:
            digest = hashlib.sha256(handle.read()).hexdigest()
        lines.append(" %s %d %s" % (digest, os.path.getsize(os.path.join(dist, name)), name))
    lines += ["Build-Tools:"] + [" " + line for line in build_tools()]
    if os.environ.get("RELEASE_OLD_PACKAGES"):
        lines += ["Old-Packages:"] + [" " + line for line in os.environ["RELEASE_OLD_PACKAGES"].splitlines()]
    programs = set()
    for listing in glob.glob(os.path.join(ROOT, "build*", "release-programs")):
        with open(listing, encoding="utf-8") as handle:
            programs.update(tuple(line.rstrip("\n").split("\t")) for line in handle if line.strip())
    for name in artifacts:
        # Sources: the source archive, and the source package made of it.
        if name == "wiki_filter-%s.tar.gz" % version or re.search(r"\.(orig\.tar\.gz|debian\.tar\.xz|dsc)$", name):
            continue
        mine = sorted(program for program in programs if program[0] == name)
        if not mine:
            fail("no build tree (build*/release-programs) names the programs of %s" % name)
        for _, path, linking, packages in mine:
            lines += program_paragraph(name, path, linking, packages)
    record = os.path.join(dist, "wiki_filter-%s.buildinfo" % version)
    # Written under another name, then renamed, so that the record is whole or absent.
    with open(record + ".tmp", "w", encoding="utf-8") as handle:
        handle.write("\n".join(lines) + "\n")
    os.replace(record + ".tmp", record)
    return record


def main():
    if len(sys.argv) != 2:
        fail("usage: release-record.py DIST_DIR")
    dist = os.path.abspath(sys.argv[1])
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as handle:
        version = re.search(r"^project\(wiki_filter VERSION ([0-9.]+)", handle.read(), re.MULTILINE).group(1)
    with open(os.path.join(ROOT, "CHANGELOG.md"), encoding="utf-8") as handle:
        heading = re.search(r"^## \[%s\] - ([0-9-]+)$" % re.escape(version), handle.read(), re.MULTILINE)
    if not heading:
        fail('no heading "## [%s] - YYYY-MM-DD" in CHANGELOG.md' % version)
    release_date = heading.group(1)
    epoch = int(os.environ.get("SOURCE_DATE_EPOCH") or
                datetime.strptime(release_date, "%Y-%m-%d").replace(tzinfo=timezone.utc).timestamp())
    write_record(dist, version, release_date, epoch)


if __name__ == "__main__":
    main()
