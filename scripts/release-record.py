#!/usr/bin/env python3
"""Writes the two records of the release in DIST_DIR, the second derived from
the first, and checks them:

wiki_filter-<version>.buildinfo, the build record, in the spirit of Debian's
.buildinfo files: what was built from what, so that anyone can check that the
same commit, built with the same packages, gives the same bytes (`make
test-reproducible`). Fields, in this order:
  Format, Source, Version, Release-Date, Commit, Source-Date-Epoch
  Build-Origin, Build-Architecture   the system and dpkg's architecture
  Checksums-Sha256   SHA-256 and size of every artifact of this version in
                     DIST_DIR (each file with a NAME.sha256 beside it), the
                     source archive and the source package's files among them
                     (not Debian's own .buildinfo and .changes, which carry the
                     time of their build)
  Build-Tools        the packages of the tools that write bytes of an artifact
                     besides the compilers: CMake and the archive library it
                     packs with, gzip, tar, and dpkg-deb and debhelper
  Old-Packages       only when the release was let go on with a package whose
                     code goes into a program older than the archive's
                     (RELEASE_OLD_PACKAGES, from make-release.sh)
then a paragraph for each program of each artifact (an archive may hold
several): Program (the artifact and the program's path in it), Linking
(static, or dynamic: the .deb's), C-Library and C++-Runtime (the packages
that gave libc.a, libc.so or the msvcrt import library, and libstdc++, with
what they gave), Packages (every package whose code went into the program,
as the build listed it: PROGRAM.packages, scripts/program-packages.sh). The
programs are those that the build trees name (build*/release-programs,
scripts/make-packages.sh). The commit is RELEASE_COMMIT, else HEAD of the git
clone, else that of the file COMMIT of an unpacked source archive. Nothing in
it depends on where, when or by whom the release was built.

wiki_filter-<version>.cdx.json, the bill of materials, a CycloneDX 1.5 JSON
document made from the build record alone and the packages installed:

  metadata.component  wiki_filter itself: version, commit, MIT licence
  components          every artifact of the record's Checksums-Sha256 (type
                      "file", its SHA-256 and size), and every Debian package
                      of a program's paragraph or of Build-Tools (type
                      "library", or "application" for the tools), with its
                      exact version, its package URL
                      (pkg:deb/debian/NAME@VERSION?arch=ARCH) and its licence
  dependencies        each artifact on the packages of its programs

A package's licence comes from its /usr/share/doc/NAME/copyright where that
is in Debian's machine-readable format: one SPDX expression, the distinct
License fields of the file joined by AND (each file of the package is under
its own), each as an SPDX identifier where the Debian short name has one
(LICENCE_IDS, and the identifier is in the CycloneDX schema's list), else as
LicenseRef-Debian-NAME. The copyright files of glibc, GCC and binutils are
free text: their licences are taken from SOURCE_LICENCES below, by source
package, as the third-party notices state them. Any other package's licence
is not asserted, which its property wiki_filter:licence says. The packages
must be installed at the record's versions, as right after the build. The
same record gives the same bytes: the time is the record's Source-Date-Epoch
and the serial number is derived from version and commit.

Then the bill of materials is validated with Debian's python3-jsonschema
(draft-07, formats checked) against the CycloneDX 1.5 schema and the two it
refers to, in packaging/cyclonedx/, and every artifact and package line of
the record must be in it, at its version, each program's packages among
what its artifact depends on. Each file appears under its name only whole.
Usage: scripts/release-record.py DIST_DIR
"""

import glob
import hashlib
import importlib.metadata
import json
import os
import re
import shutil
import subprocess
import sys
import uuid
from datetime import datetime, timezone
from urllib.parse import quote

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SCHEMAS = os.path.join(ROOT, "packaging", "cyclonedx")
SPDX_LIST = os.path.join(SCHEMAS, "spdx.SNAPSHOT.schema.json")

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
    sys.stderr.write("release-record: %s\n" % message)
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


def write_bom(record_path, output):
    """The bill of materials OUTPUT, from the build record at RECORD_PATH."""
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
    publish(output, json.dumps(document, indent=2, ensure_ascii=False) + "\n")


def publish(path, text):
    """TEXT written to PATH under another name, then renamed, so that PATH is whole or absent."""
    with open(path + ".tmp", "w", encoding="utf-8") as handle:
        handle.write(text)
    os.replace(path + ".tmp", path)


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
    publish(record, "\n".join(lines) + "\n")
    return record


def check_bom(bom_path, record_path):
    """Validates the bill of materials and holds it to the record; the number of failed checks."""
    import jsonschema

    with open(bom_path, encoding="utf-8") as handle:
        bom = json.load(handle)
    # The schemas refer to each other by relative names under their $id's folder.
    store = {}
    for name in os.listdir(SCHEMAS):
        if name.endswith(".schema.json"):
            with open(os.path.join(SCHEMAS, name), encoding="utf-8") as handle:
                schema = json.load(handle)
            store[schema["$id"]] = schema
            store["http://cyclonedx.org/schema/" + name] = schema
    bom_schema = store["http://cyclonedx.org/schema/bom-1.5.schema.json"]
    validator = jsonschema.Draft7Validator(bom_schema,
                                           resolver=jsonschema.RefResolver.from_schema(bom_schema, store=store),
                                           format_checker=jsonschema.draft7_format_checker)
    failed = 0

    def check(ok, label):
        nonlocal failed
        print(("ok:     " if ok else "FAILED: ") + label)
        failed += 0 if ok else 1

    errors = sorted(validator.iter_errors(bom), key=lambda error: list(error.absolute_path))
    for error in errors[:10]:
        print("  at /%s: %s" % ("/".join(str(part) for part in error.absolute_path), error.message[:300]))
    check(not errors, "%s is valid CycloneDX %s (python3-jsonschema %s, packaging/cyclonedx/bom-1.5.SNAPSHOT.schema.json)"
          % (os.path.basename(bom_path), bom.get("specVersion"), importlib.metadata.version("jsonschema")))

    components = bom.get("components", [])
    by_name = {component["name"]: component for component in components if component.get("type") == "file"}
    by_purl = {component.get("purl"): component for component in components if component.get("purl")}
    depends = {entry["ref"]: set(entry.get("dependsOn", [])) for entry in bom.get("dependencies", [])}
    head, programs = read_record(record_path)
    expected = [("-", line) for line in head.get("Build-Tools", [])]
    expected += [(paragraph["Program"][0].split(" ", 1)[0], line)
                 for paragraph in programs for line in paragraph["Packages"]]
    missing = []
    for line in head["Checksums-Sha256"]:
        digest, _, name = line.split()
        hashes = [entry["content"] for entry in by_name.get(name, {}).get("hashes", []) if entry["alg"] == "SHA-256"]
        if hashes != [digest]:
            missing.append("artifact %s with SHA-256 %s" % (name, digest))
    for artifact, line in expected:
        qualified, version = line.split(" ")[:2]
        name, _, architecture = qualified.partition(":")
        prefix = "pkg:deb/debian/%s@%s?" % (quote(name, safe=""), quote(version, safe=""))
        found = [purl for purl, component in by_purl.items()
                 if purl.startswith(prefix) and component.get("version") == version
                 and (not architecture or purl.endswith("?arch=" + architecture))]
        if len(found) != 1:
            missing.append("package %s %s" % (qualified, version))
        elif artifact != "-" and found[0] not in depends.get("artifact:" + artifact, set()):
            missing.append("package %s %s among what %s depends on" % (qualified, version, artifact))
    for entry in missing[:20]:
        print("  missing: " + entry)
    check(head["Checksums-Sha256"] and expected and not missing,
          "every artifact (%d) and package line (%d) of the build record is in it, at its version"
          % (len(head["Checksums-Sha256"]), len(expected)))
    return failed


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
    record = write_record(dist, version, release_date, epoch)
    bom = os.path.join(dist, "wiki_filter-%s.cdx.json" % version)
    write_bom(record, bom)
    sys.exit(1 if check_bom(bom, record) else 0)


if __name__ == "__main__":
    main()
