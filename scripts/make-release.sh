#!/usr/bin/env bash
# Makes and checks the release of the commit checked out in DIST_DIR (docs/releasing.md,
# Making a release).
# Usage: scripts/make-release.sh DIST_DIR
set -euo pipefail

dist=$1
root=$(cd "$(dirname "$0")/.." && pwd)
# The signing key, checked before the long build.
signing_key=${SIGNING_KEY:-}
if [ -n "$signing_key" ] && { [ ! -r "$signing_key" ] || ! signing_key=$(readlink -e "$signing_key"); }; then
  echo "make-release: cannot read the signing key SIGNING_KEY=$SIGNING_KEY" >&2
  exit 1
fi
cd "$root"
# shellcheck source=release-env.sh
. scripts/release-env.sh
platforms=(native aarch64 i686 windows debian)

if command -v git > /dev/null 2>&1 && [ "$(git rev-parse --show-toplevel 2> /dev/null)" = "$(pwd -P)" ]; then
  if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
    echo "make-release: tracked files have changes that are not committed (git status): commit them first" >&2
    exit 1
  fi
  # The commit built, whatever happens to the clone meanwhile.
  RELEASE_COMMIT=$(git rev-parse HEAD)
elif [ -s COMMIT ]; then
  RELEASE_COMMIT=$(cat COMMIT)
  echo "== no git clone: releasing commit $RELEASE_COMMIT of the source archive (COMMIT) as it is unpacked here"
else
  echo "make-release: a release is made in a git clone (Debian package git) or an unpacked source archive" \
       "(with its file COMMIT): the build record names its commit" >&2
  exit 1
fi
export RELEASE_COMMIT

# --- No stale code in a static program (docs/releasing.md, Making a release, step 5) ---
# shellcheck source=apt.sh
source scripts/apt.sh
install_rights
if [ -z "$why_not" ] && [ -z "${RELEASE_PACKAGES_INSTALLED:-}" ]; then
  echo "== bringing the package lists up to date, to compare the packages linked with the archive's"
  update_package_lists
fi
# stale_packages PACKAGE...: "NAME INSTALLED ARCHIVE" for each one the archive has newer.
stale_packages() {
  local package installed candidate
  for package in "$@"; do
    installed=$(dpkg-query -W -f='${Version}' "$package" 2> /dev/null) || continue
    candidate=$(apt-cache policy "$package" 2> /dev/null | sed -n 's/^ *Candidate: //p')
    if [ -n "$candidate" ] && [ "$candidate" != "(none)" ] && dpkg --compare-versions "$candidate" gt "$installed"; then
      echo "$package $installed $candidate"
    fi
  done
}
# up_to_date PACKAGE...: status 0 when none of them is older than the
# archive's (or RELEASE_ALLOW_OLD_PACKAGES=yes lets it go); 1 after installing
# the newer ones; stops where it may not install them.
up_to_date() {
  local stale
  stale=$(stale_packages "$@")
  [ -z "$stale" ] && return 0
  local listed
  listed=$(awk '{ print "  " $1 " " $2 " is installed, the archive has " $3 }' <<< "$stale")
  if [ "${RELEASE_ALLOW_OLD_PACKAGES:-no}" = yes ]; then
    echo "make-release: RELEASE_ALLOW_OLD_PACKAGES=yes: releasing with packages older than the archive's," \
         "which the build record names (Old-Packages):"
    echo "$listed"
    RELEASE_OLD_PACKAGES=$(awk '{ print $1 " " $2 " (archive: " $3 ")" }' <<< "$stale")
    export RELEASE_OLD_PACKAGES
    return 0
  fi
  if [ -n "$why_not" ] || [ -n "${RELEASE_PACKAGES_INSTALLED:-}" ]; then
    echo "make-release: the archive has newer versions of packages whose code goes into a static program:" >&2
    echo "$listed" >&2
    echo "make-release: not shipping the old ones (${why_not:-they are still old after installing}): install them" \
         "(apt-get install $(awk '{ printf "%s%s=%s", sep, $1, $3; sep = " " }' <<< "$stale")) and make the" \
         "release again, or set RELEASE_ALLOW_OLD_PACKAGES=yes to release with the installed ones" >&2
    exit 1
  fi
  echo "make-release: installing newer versions of packages whose code goes into a static program" \
       "(INSTALL_PACKAGES=no names them and stops instead):"
  echo "$listed"
  # shellcheck disable=SC2046
  install_packages $(awk '{ print $1 "=" $3 }' <<< "$stale") ||
    { echo "make-release: apt-get could not install them" >&2; exit 1; }
  return 1
}
up_to_date "libc6-dev:$(dpkg --print-architecture)" || true
# ------------------------------------------------------------------------------

mkdir -p "$dist"
dist=$(cd "$dist" && pwd)
rm -f "$dist"/wiki-filter_* "$dist"/wiki_filter-* "$dist"/SHA256SUMS "$dist"/SHA256SUMS.asc
scripts/make-source-archive.sh "$dist"
source_archive=$dist/wiki_filter-$version.tar.gz
if [ "${PACKAGE_TESTS:-ON}" != OFF ]; then
  scripts/test-packages.sh "$source_archive"
fi
for platform in "${platforms[@]}"; do
  scripts/make-packages.sh "$platform" "$dist"
done
# The build record, with Debian's own Python, and the bill of materials with these npm
# packages, pinned, installed into build-npm/ unless they are there.
python=$(command -v /usr/bin/python3 || command -v python3)
npm_packages="@cyclonedx/cyclonedx-library@10.3.0 ajv@8.17.1 ajv-formats@3.0.1 ajv-formats-draft2019@1.6.1
  packageurl-js@2.0.1 spdx-expression-parse@4.0.0 uuid@9.0.1"
if [ "$(cat build-npm/installed 2> /dev/null)" != "$npm_packages" ]; then
  command -v node > /dev/null && command -v npm > /dev/null || scripts/build-deps.sh --also nodejs --also npm nocheck
  rm -rf build-npm && mkdir build-npm
  # shellcheck disable=SC2086
  npm install --prefix build-npm --cache build-npm/cache --no-save --no-package-lock --no-audit --no-fund --ignore-scripts --loglevel=error \
    $npm_packages > /dev/null
  echo "$npm_packages" > build-npm/installed
fi
records() {
  "$python" scripts/release-record.py "$dist"
  NODE_PATH=$root/build-npm/node_modules node scripts/bill-of-materials.js "$record" "$sbom"
}
record=$dist/wiki_filter-$version.buildinfo
sbom=$dist/wiki_filter-$version.cdx.json
records

# --- No stale code: every package that gave a static program a file (not only
# headers or a tool). Installing newer ones means building again, once.
mapfile -t linked < <(awk '
    /^Linking: / { static = ($2 ~ /^static/) }
    /^Packages:/ { in_packages = static; next }
    /^[^ ]/ || /^$/ { in_packages = 0 }
    in_packages {
      use = $0; sub(/^[^]]*\]: /, "", use); sub(/,? ?[0-9]+ headers?$/, "", use)
      gsub(/(^| )(compiler|assembler|linker)/, "", use)
      if (use ~ /[^ ]/) print $1
    }
  ' "$record" | sort -u)
if ! up_to_date "${linked[@]}"; then
  echo "== making the release again with the packages just installed"
  RELEASE_PACKAGES_INSTALLED=1 exec "$0" "$dist"
fi
[ -z "${RELEASE_OLD_PACKAGES:-}" ] || records
# ------------------------------------------------------------------------------

# The notices of each tarball and of the zip name every package of the record's
# paragraph of that program that gave it more than headers, at its version.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
disagree=0
while read -r artifact; do
  case $artifact in
    *.tar.gz) tar -xzf "$dist/$artifact" -C "$scratch" --wildcards '*/THIRD_PARTY_NOTICES.txt' ;;
    *.zip) unzip -q -o "$dist/$artifact" '*/THIRD_PARTY_NOTICES.txt' -d "$scratch" ;;
  esac
  notices=$(find "$scratch" -name THIRD_PARTY_NOTICES.txt)
  missing=$(awk -v artifact="$artifact" '
      /^Program: / { in_program = ($2 == artifact); next }
      in_program && /^ / && !/\]: [0-9]+ headers?$/ { print "  " $1 " " $2 }
      in_program && /^$/ { in_program = 0 }
    ' "$record" | grep -vxF -f <(tr -d '\r' < "$notices") || true)
  if [ -n "$missing" ]; then
    echo "make-release: the notices of $artifact lack what the build record names:" >&2
    echo "$missing" >&2
    disagree=1
  else
    echo "ok:     $artifact: its notices name the versions of the build record"
  fi
  rm -rf "${scratch:?}"/*
done < <(sed -n 's/^Program: \([^ ]*\.\(tar\.gz\|zip\)\) .*/\1/p' "$record")
[ $disagree -eq 0 ]

(cd "$dist" && cat wiki-filter_*.sha256 wiki_filter-*.sha256 > SHA256SUMS && sha256sum "$(basename "$record")" "$(basename "$sbom")" >> SHA256SUMS)
echo "== $dist/SHA256SUMS"
(cd "$dist" && cat SHA256SUMS && sha256sum -c SHA256SUMS)

# The signature over the checksums, by the key given, or a word that there is none.
if [ -n "$signing_key" ]; then
  scripts/signature.sh sign "$dist" "$signing_key"
else
  echo "unsigned: no SHA256SUMS.asc (make release SIGNING_KEY=FILE signs the checksums with an OpenPGP secret key)"
fi
