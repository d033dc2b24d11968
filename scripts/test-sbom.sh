#!/usr/bin/env bash
# Checks the bill of materials of the release in DIST_DIR,
# wiki_filter-<version>.cdx.json (scripts/write-sbom.py):
#   - it is valid CycloneDX 1.5: Debian's python3-jsonschema validates it
#     against the schemas in packaging/cyclonedx/ (draft-07, with its formats
#     checked), the references between them resolved from those files;
#   - every artifact of the build record is a component, with the record's
#     SHA-256;
#   - every package of the record (each program's and the build tools') is a
#     component with its exact version and the package URL
#     pkg:deb/debian/NAME@VERSION?arch=ARCH, and each program's packages are
#     those its artifact depends on.
# Usage: scripts/test-sbom.sh DIST_DIR
set -euo pipefail
export LC_ALL=C

dist=$1
root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=release-env.sh
. "$root/scripts/release-env.sh"
sbom=$dist/wiki_filter-$version.cdx.json
record=$dist/wiki_filter-$version.buildinfo
for file in "$sbom" "$record"; do
  if [ ! -f "$file" ]; then
    echo "test-sbom: no $file (make release makes it)" >&2
    exit 1
  fi
done
"$root/scripts/build-deps.sh" nocheck pkg.wiki-filter.release
# Debian's own Python, which python3-jsonschema serves (another may come first on PATH).
python=$(command -v /usr/bin/python3 || command -v python3)

# The record's artifacts ("artifact NAME SHA256") and packages ("package ARTIFACT NAME VERSION").
expected=$(mktemp)
trap 'rm -f "$expected"' EXIT
awk '
  /^[^ ]/ { in_sums = in_tools = in_packages = 0 }
  /^Checksums-Sha256:/ { in_sums = 1; next }
  /^Build-Tools:/ { in_tools = 1; next }
  /^Packages:/ { in_packages = 1; next }
  /^Program: / { artifact = $2 }
  in_sums && /^ / { print "artifact " $3 " " $1 }
  in_tools && /^ / { print "package - " $1 " " $2 }
  in_packages && /^ / { print "package " artifact " " $1 " " $2 }
' "$record" > "$expected"

"$python" - "$sbom" "$root/packaging/cyclonedx" "$expected" <<'EOF'
import importlib.metadata
import json
import os
import sys
from urllib.parse import quote

import jsonschema

sbom_path, schemas, expected = sys.argv[1], sys.argv[2], sys.argv[3]
with open(sbom_path, encoding="utf-8") as handle:
    sbom = json.load(handle)

# The schemas refer to each other by relative names under their $id's folder.
store = {}
for name in os.listdir(schemas):
    if name.endswith(".schema.json"):
        with open(os.path.join(schemas, name), encoding="utf-8") as handle:
            schema = json.load(handle)
        store[schema["$id"]] = schema
        store["http://cyclonedx.org/schema/" + name] = schema
bom_schema = store["http://cyclonedx.org/schema/bom-1.5.schema.json"]
validator = jsonschema.Draft7Validator(bom_schema, resolver=jsonschema.RefResolver.from_schema(bom_schema, store=store),
                                       format_checker=jsonschema.draft7_format_checker)
passed = failed = 0


def check(ok, label):
    global passed, failed
    print(("ok:     " if ok else "FAILED: ") + label)
    if ok:
        passed += 1
    else:
        failed += 1


errors = sorted(validator.iter_errors(sbom), key=lambda error: list(error.absolute_path))
for error in errors[:10]:
    print("  at /%s: %s" % ("/".join(str(part) for part in error.absolute_path), error.message[:300]))
check(not errors, "%s is valid CycloneDX %s (python3-jsonschema %s, packaging/cyclonedx/bom-1.5.SNAPSHOT.schema.json)"
      % (os.path.basename(sbom_path), sbom.get("specVersion"), importlib.metadata.version("jsonschema")))

components = sbom.get("components", [])
by_name = {component["name"]: component for component in components if component.get("type") == "file"}
by_purl = {component.get("purl"): component for component in components if component.get("purl")}
depends = {entry["ref"]: set(entry.get("dependsOn", [])) for entry in sbom.get("dependencies", [])}
artifacts = packages = 0
missing = []
with open(expected, encoding="utf-8") as handle:
    lines = handle.read().splitlines()
for line in lines:
    kind, rest = line.split(" ", 1)
    if kind == "artifact":
        name, digest = rest.split()
        artifacts += 1
        component = by_name.get(name)
        hashes = [entry["content"] for entry in (component or {}).get("hashes", []) if entry["alg"] == "SHA-256"]
        if hashes != [digest]:
            missing.append("artifact %s with SHA-256 %s" % (name, digest))
        continue
    artifact, qualified, version = rest.split()
    packages += 1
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
check(artifacts > 0 and packages > 0 and not missing,
      "every artifact (%d) and package line (%d) of the build record is in it, at its version" % (artifacts, packages))
print("bill of materials checks: %d passed, %d failed" % (passed, failed))
sys.exit(1 if failed else 0)
EOF
