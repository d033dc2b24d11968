#!/usr/bin/env python3
"""Writes the bill of materials of a release, a CycloneDX 1.5 JSON document,
from its build record (wiki_filter-<version>.buildinfo, scripts/write-buildinfo.sh):

  metadata.component  wiki_filter itself: version, commit, MIT licence
  components          every artifact of the record's Checksums-Sha256 (type
                      "file", its SHA-256 and size), and every Debian package
                      of a program's paragraph or of Build-Tools (type
                      "library", or "application" for the tools), with its
                      exact version, its package URL
                      (pkg:deb/debian/NAME@VERSION?arch=ARCH) and its licence
  dependencies        each artifact on the packages of its program

A package's licence comes from its /usr/share/doc/NAME/copyright where that
is in Debian's machine-readable format: one SPDX expression, the distinct
License fields of the file joined by AND (each file of the package is under
its own), each as an SPDX identifier where the Debian short name has one
(LICENCE_IDS, and the identifier is in the CycloneDX schema's list), else as
LicenseRef-Debian-NAME. The
copyright files of glibc, GCC and binutils are free text: their licences are
taken from SOURCE_LICENCES below, by source package, as the third-party
notices state them. Any other package's licence is not asserted, which its
property wiki_filter:licence says. The packages must be installed at the
record's versions, as right after the build.

The same record gives the same bytes: the time is the record's
Source-Date-Epoch and the serial number is derived from version and commit.
Usage: scripts/write-sbom.py RECORD OUTPUT
"""

import json
import os
import re
import subprocess
import sys
import uuid
from datetime import datetime, timezone
from urllib.parse import quote

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SPDX_LIST = os.path.join(ROOT, "packaging", "cyclonedx", "spdx.SNAPSHOT.schema.json")

# Debian's short licence names (copyright format 1.0) with an SPDX identifier.
LICENCE_IDS = {
    "Apache-2.0": "Apache-2.0",
    "Artistic": "Artistic-1.0-Perl",
    "BSD-2-clause": "BSD-2-Clause",
    "BSD-3-clause": "BSD-3-Clause",
    "BSD-4-clause": "BSD-4-Clause",
    "BSL-1.0": "BSL-1.0",
    "CC0-1.0": "CC0-1.0",
    "Expat": "MIT",
    "GFDL-1.3+": "GFDL-1.3-or-later",
    "GPL-1+": "GPL-1.0-or-later",
    "GPL-2": "GPL-2.0-only",
    "GPL-2+": "GPL-2.0-or-later",
    "GPL-3": "GPL-3.0-only",
    "GPL-3+": "GPL-3.0-or-later",
    "ISC": "ISC",
    "LGPL-2": "LGPL-2.0-only",
    "LGPL-2+": "LGPL-2.0-or-later",
    "LGPL-2.1": "LGPL-2.1-only",
    "LGPL-2.1+": "LGPL-2.1-or-later",
    "LGPL-3": "LGPL-3.0-only",
    "LGPL-3+": "LGPL-3.0-or-later",
    "MIT": "MIT",
    "MPL-2.0": "MPL-2.0",
    "Zlib": "Zlib",
    "zlib": "Zlib",
}

# The licences of the source packages whose copyright files are free text,
# as SPDX expressions: the licences under which their code is in a program,
# as packaging/THIRD_PARTY_NOTICES.*.txt.in give them (glibc: LGPL 2.1 or
# later; libstdc++ and libgcc: GPL 3 or later with the GCC runtime library
# exception; binutils, a tool whose code is in no program: GPL 3 or later).
SOURCE_LICENCES = [
    (r"glibc", "LGPL-2.1-or-later"),
    (r"gcc-[0-9]+(-cross)?|gcc-mingw-w64", "GPL-3.0-or-later WITH GCC-exception-3.1"),
    (r"binutils(-mingw-w64)?", "GPL-3.0-or-later"),
]


def fail(message):
    sys.stderr.write("write-sbom: %s\n" % message)
    sys.exit(1)


def read_record(path):
    """The record's fields: {name: [first-line value, continuation lines...]},
    and its paragraphs of programs, each such a dict."""
    paragraphs = []
    current = None
    with open(path, encoding="utf-8") as record:
        text = record.read()
    for block in text.split("\n\n"):
        fields = {}
        for line in block.splitlines():
            if line.startswith(" "):
                fields[current].append(line[1:])
            elif ":" in line:
                current, value = line.split(":", 1)
                fields[current] = [value.strip()] if value.strip() else []
        paragraphs.append(fields)
    return paragraphs[0], paragraphs[1:]


def dpkg(package, field):
    result = subprocess.run(["dpkg-query", "-W", "-f=${%s}" % field, package],
                            capture_output=True, text=True, check=False)
    return result.stdout.strip() if result.returncode == 0 else ""


def licences(name, source, spdx_ids):
    """The CycloneDX licences of a package, or [] and the reason there are none."""
    copyright_file = "/usr/share/doc/%s/copyright" % name
    try:
        with open(copyright_file, encoding="utf-8", errors="replace") as handle:
            text = handle.read()
    except OSError:
        text = ""
    if re.match(r"Format: .*copyright-format/1\.0", text):
        found = []
        for match in re.finditer(r"^License: *(.+)$", text, re.MULTILINE):
            short = match.group(1).strip()
            if short not in found:
                found.append(short)
        terms = []
        for short in found:
            spdx = short if short in spdx_ids else LICENCE_IDS.get(short)
            term = spdx if spdx in spdx_ids else "LicenseRef-Debian-" + re.sub(r"[^A-Za-z0-9.-]+", "-", short)
            if term not in terms:
                terms.append(term)
        if terms:
            return [{"expression": " AND ".join(terms)}], None
    for pattern, expression in SOURCE_LICENCES:
        if re.fullmatch(pattern, source):
            return [{"expression": expression}], None
    if text:
        return [], "NOASSERTION: %s is not in Debian's machine-readable format" % copyright_file
    return [], "NOASSERTION: no %s" % copyright_file


def main():
    if len(sys.argv) != 3:
        fail("usage: write-sbom.py RECORD OUTPUT")
    record_path, output = sys.argv[1], sys.argv[2]
    head, programs = read_record(record_path)
    version = head["Version"][0]
    commit = head["Commit"][0]
    epoch = int(head["Source-Date-Epoch"][0])
    with open(SPDX_LIST, encoding="utf-8") as handle:
        spdx_ids = set(json.load(handle)["enum"])

    components = []
    package_refs = {}

    def package(entry, kind):
        # "libc6-dev:arm64 2.36-9+deb12u14 [glibc 2.36-9+deb12u14]: libc.a ..." or "cmake 3.25.1-1".
        match = re.match(r"^(\S+) (\S+)(?: \[(.*?)\]: (.*))?$", entry)
        if not match:
            fail("a package line of the record that is not \"NAME VERSION [SOURCE]: USE\": %r" % entry)
        qualified, package_version, source, use = match.groups()
        name, _, architecture = qualified.partition(":")
        installed = dpkg(qualified, "Version")
        if installed != package_version:
            fail("%s is at %s here, the record has %s: write the bill of materials right after the build"
                 % (qualified, installed or "nothing", package_version))
        architecture = architecture or dpkg(qualified, "Architecture")
        if not source:
            source = "%s %s" % (dpkg(qualified, "source:Package"), dpkg(qualified, "source:Version"))
        purl = "pkg:deb/debian/%s@%s?arch=%s" % (quote(name, safe=""), quote(package_version, safe=""),
                                                 architecture)
        if purl not in package_refs:
            package_refs[purl] = True
            found, reason = licences(name, source.split()[0], spdx_ids)
            component = {"type": kind, "bom-ref": purl, "name": name, "version": package_version,
                         "purl": purl}
            if found:
                component["licenses"] = found
            properties = [{"name": "wiki_filter:source", "value": source}]
            if reason:
                properties.append({"name": "wiki_filter:licence", "value": reason})
            component["properties"] = properties
            components.append(component)
        return purl, use

    artifacts = {}
    for line in head["Checksums-Sha256"]:
        digest, size, name = line.split()
        artifacts[name] = {"type": "file", "bom-ref": "artifact:" + name, "name": name, "version": version,
                           "hashes": [{"alg": "SHA-256", "content": digest}],
                           "properties": [{"name": "wiki_filter:size", "value": size}]}
    components.extend(artifacts[name] for name in sorted(artifacts))
    for line in head.get("Build-Tools", []):
        package(line, "application")

    dependencies = {name: [] for name in artifacts}
    for paragraph in programs:
        artifact, path = paragraph["Program"][0].split(" ", 1)
        if artifact not in artifacts:
            fail("the record's program %s is of no artifact it lists" % artifact)
        properties = artifacts[artifact]["properties"]
        properties.append({"name": "wiki_filter:program", "value": path})
        properties.append({"name": "wiki_filter:linking", "value": paragraph["Linking"][0]})
        for line in paragraph["Packages"]:
            purl, _ = package(line, "library")
            if purl not in dependencies[artifact]:
                dependencies[artifact].append(purl)

    when = datetime.fromtimestamp(epoch, tz=timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")
    document = {
        "$schema": "http://cyclonedx.org/schema/bom-1.5.schema.json",
        "bomFormat": "CycloneDX",
        "specVersion": "1.5",
        "serialNumber": "urn:uuid:%s" % uuid.uuid5(uuid.NAMESPACE_URL, "wiki_filter/%s/%s" % (version, commit)),
        "version": 1,
        "metadata": {
            "timestamp": when,
            "component": {
                "type": "application", "bom-ref": "wiki_filter", "name": "wiki_filter", "version": version,
                "licenses": [{"license": {"id": "MIT"}}],
                "properties": [{"name": "wiki_filter:commit", "value": commit},
                               {"name": "wiki_filter:build-origin", "value": head["Build-Origin"][0]},
                               {"name": "wiki_filter:build-architecture",
                                "value": head["Build-Architecture"][0]}],
            },
            "properties": [{"name": "wiki_filter:build-record", "value": os.path.basename(record_path)}],
        },
        "components": components,
        "dependencies": [{"ref": "wiki_filter", "dependsOn": ["artifact:" + name for name in sorted(artifacts)]}]
        + [{"ref": "artifact:" + name, "dependsOn": dependencies[name]} for name in sorted(artifacts)],
    }
    for line in head.get("Old-Packages", []):
        document["metadata"]["properties"].append({"name": "wiki_filter:old-package", "value": line})
    with open(output + ".tmp", "w", encoding="utf-8") as handle:
        json.dump(document, handle, indent=2, ensure_ascii=False)
        handle.write("\n")
    os.replace(output + ".tmp", output)


if __name__ == "__main__":
    main()
