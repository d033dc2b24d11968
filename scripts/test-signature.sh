#!/usr/bin/env bash
# Checks the signing of a release's checksums (scripts/sign-checksums.sh) the
# way a user verifies a release, with a key made for this run: a copy of the
# release in DIST_DIR (SHA256SUMS and the files it lists) is signed with it,
# and then, with gpgv and the run key's public part only:
#   - gpgv accepts SHA256SUMS.asc over SHA256SUMS, and sha256sum -c passes;
#   - one byte of SHA256SUMS changed: gpgv rejects the signature;
#   - one byte of an artifact changed: the signature still holds (it covers
#     the checksums) and sha256sum -c rejects the artifact;
#   - the signature checked against the release key of signing-key.asc
#     instead: gpgv rejects it (a key of the run is not the project's).
# DIST_DIR itself is left as it is.
# Usage: scripts/test-signature.sh DIST_DIR
set -euo pipefail
export LC_ALL=C

dist=$1
root=$(cd "$(dirname "$0")/.." && pwd)
if [ ! -f "$dist/SHA256SUMS" ]; then
  echo "test-signature: no release in $dist (make release first)" >&2
  exit 1
fi
"$root/scripts/build-deps.sh" nocheck pkg.wiki-filter.signature
work=$(mktemp -d)
trap 'gpgconf --homedir "$work/home" --kill all > /dev/null 2>&1 || true; rm -rf "$work"' EXIT
mkdir -m 700 "$work/home"
gpg_() { gpg --homedir "$work/home" --batch --no-tty --quiet "$@"; }

passed=0
failed=0
pass() { echo "ok:     $1"; passed=$((passed + 1)); }
fail() { echo "FAILED: $1"; failed=$((failed + 1)); }

# The key of this run, without a passphrase, and its public part as gpgv reads it.
gpg_ --pinentry-mode loopback --passphrase '' \
  --quick-generate-key "wiki_filter test key $(date -u +%s) <test@invalid>" ed25519 sign 1d 2> /dev/null
fingerprint=$(gpg_ --list-keys --with-colons | awk -F: '/^fpr:/ { print $10; exit }')
gpg_ --pinentry-mode loopback --passphrase '' --armor --export-secret-keys "$fingerprint" > "$work/secret.asc"
gpg_ --armor --export "$fingerprint" > "$work/public.asc"
gpg --dearmor < "$work/public.asc" > "$work/public.gpg"
gpg --dearmor < "$root/signing-key.asc" > "$work/release.gpg"

release=$work/release
mkdir "$release"
cp "$dist/SHA256SUMS" "$release/"
while read -r _ name; do cp "$dist/$name" "$release/"; done < "$dist/SHA256SUMS"
first=$(sed -n '1s/^[0-9a-f]* *//p' "$release/SHA256SUMS")

"$root/scripts/sign-checksums.sh" "$release" "$work/secret.asc"

# verifies KEYRING: gpgv's verdict on the release's signature, quietly.
verifies() { gpgv --keyring "$1" "$release/SHA256SUMS.asc" "$release/SHA256SUMS" > /dev/null 2>&1; }
sums_hold() { (cd "$release" && sha256sum --quiet -c SHA256SUMS > /dev/null 2>&1); }
# flip FILE: the last byte of FILE changed into another (its value plus one).
flip() {
  local size byte
  size=$(stat -c %s "$1")
  byte=$(tail -c 1 "$1" | od -An -tu1 | tr -d ' ')
  # shellcheck disable=SC2059
  printf "\\$(printf %03o $(((byte + 1) % 256)))" | dd of="$1" bs=1 seek=$((size - 1)) conv=notrunc status=none
}

if verifies "$work/public.gpg" && sums_hold; then
  pass "gpgv accepts SHA256SUMS.asc with the signing key, and sha256sum -c passes"
else
  fail "gpgv or sha256sum -c rejects the release as signed"
fi
if verifies "$work/release.gpg"; then
  fail "gpgv accepts the run's signature with the release key of signing-key.asc"
else
  pass "gpgv rejects the signature with another key (signing-key.asc's)"
fi

cp "$release/SHA256SUMS" "$work/SHA256SUMS.good"
flip "$release/SHA256SUMS"
if verifies "$work/public.gpg"; then
  fail "gpgv accepts the signature over SHA256SUMS with one byte changed"
else
  pass "gpgv rejects the signature once one byte of SHA256SUMS changed"
fi
cp "$work/SHA256SUMS.good" "$release/SHA256SUMS"

flip "$release/$first"
if verifies "$work/public.gpg" && ! sums_hold; then
  pass "one byte of $first changed: the signature holds and sha256sum -c rejects the file"
else
  fail "one byte of $first changed, and gpgv then sha256sum -c did not reject it"
fi
echo "signature checks: $passed passed, $failed failed"
[ $failed -eq 0 ]
