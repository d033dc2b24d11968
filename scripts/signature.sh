#!/usr/bin/env bash
# The signature of a release's checksums, made and checked with one set-up:
# gpg in a home of its own, thrown away after (the user's keyring is neither
# read nor changed), and the checks a user makes (README): gpgv and sqv with
# the key's public part alone.
#   sign DIST_DIR KEY_FILE  writes DIST_DIR/SHA256SUMS.asc, a detached armoured
#                           signature over DIST_DIR/SHA256SUMS by the secret key
#                           in KEY_FILE (no passphrase, as `gpg
#                           --export-secret-keys` writes it), checks it, and
#                           says whether the key is the release key of
#                           signing-key.asc
#   test DIST_DIR           signs a copy of the release in DIST_DIR (SHA256SUMS
#                           and its files) with a key made for the run; then
#                           gpgv and sqv must accept it, and reject it once a
#                           byte of SHA256SUMS changed or when checked with
#                           signing-key.asc; a changed artifact keeps the
#                           signature and fails sha256sum -c
# Usage: scripts/signature.sh sign DIST_DIR KEY_FILE | test DIST_DIR
set -euo pipefail
export LC_ALL=C

mode=$1
dist=$2
root=$(cd "$(dirname "$0")/.." && pwd)
if [ ! -f "$dist/SHA256SUMS" ]; then
  echo "signature: no $dist/SHA256SUMS (make release first)" >&2
  exit 1
fi
"$root/scripts/build-deps.sh" nocheck pkg.wiki-filter.signature
work=$(mktemp -d)
trap 'gpgconf --homedir "$work/home" --kill all > /dev/null 2>&1 || true; rm -rf "$work"' EXIT
mkdir -m 700 "$work/home"
gpg_() { gpg --homedir "$work/home" --batch --no-tty --quiet --pinentry-mode loopback --passphrase '' "$@"; }
fingerprint_of() { gpg --batch --no-tty --with-colons --show-keys "$1" 2> /dev/null | awk -F: '/^fpr:/ { print $10; exit }'; }
# verdicts DIR KEY: gpgv's and sqv's verdicts (0 or 1 each) on DIR/SHA256SUMS.asc
# with the public key KEY (armoured): "0 0" when both accept it.
verdicts() {
  gpg --dearmor < "$2" > "$work/key.gpg"
  local gpgv=0 sqv=0
  gpgv --keyring "$work/key.gpg" "$1/SHA256SUMS.asc" "$1/SHA256SUMS" > /dev/null 2>&1 || gpgv=1
  sqv --keyring "$2" "$1/SHA256SUMS.asc" "$1/SHA256SUMS" > /dev/null 2>&1 || sqv=1
  echo "$gpgv $sqv"
}

# sign DIR KEY_FILE: the signature, made and checked with the key's public part.
sign() {
  gpg_ --import "$2" 2> "$work/import.log" || { cat "$work/import.log" >&2; exit 1; }
  local fingerprint
  fingerprint=$(gpg_ --list-secret-keys --with-colons | awk -F: '/^fpr:/ { print $10; exit }')
  [ -n "$fingerprint" ] || { echo "signature: $2 holds no OpenPGP secret key that gpg can import" >&2; exit 1; }
  rm -f "$1/SHA256SUMS.asc"
  gpg_ --armor --detach-sign --digest-algo SHA512 --local-user "$fingerprint" --output "$1/SHA256SUMS.asc" "$1/SHA256SUMS"
  gpg_ --armor --export "$fingerprint" > "$work/public.asc"
  [ "$(verdicts "$1" "$work/public.asc")" = "0 0" ] ||
    { echo "signature: gpgv or sqv rejects the signature just made" >&2; exit 1; }
  if [ "$fingerprint" = "$(fingerprint_of "$root/signing-key.asc")" ]; then
    echo "signed:  SHA256SUMS.asc, by the release key of signing-key.asc ($fingerprint); gpgv and sqv accept it"
  else
    echo "signed:  SHA256SUMS.asc, by key $fingerprint, which is NOT the release key of signing-key.asc;" \
      "gpgv and sqv accept it with that key"
  fi
}

if [ "$mode" = sign ]; then
  sign "$dist" "$3"
  exit 0
fi
failed=0
# check LABEL WANT GOT: passes when GOT is WANT.
check() { if [ "$3" = "$2" ]; then echo "ok:     $1"; else echo "FAILED: $1 ($3, not $2)"; failed=1; fi; }
# flip FILE: its last byte changed into another.
flip() { tail -c 1 "$1" | tr '\0-\377' '\1-\377\0' | dd of="$1" bs=1 seek=$(($(stat -c %s "$1") - 1)) conv=notrunc status=none; }
# sums DIR: "0" when sha256sum -c accepts every file of DIR/SHA256SUMS, else "1".
sums() { (cd "$1" && sha256sum --quiet -c SHA256SUMS > /dev/null 2>&1) && echo 0 || echo 1; }
gpg_ --quick-generate-key "wiki_filter test key $(date -u +%s) <test@invalid>" ed25519 sign 1d 2> /dev/null
gpg_ --armor --export-secret-keys > "$work/secret.asc"
release=$work/release
mkdir "$release"
while read -r _ name; do cp "$dist/$name" "$release/"; done < "$dist/SHA256SUMS"
cp "$dist/SHA256SUMS" "$release/"
sign "$release" "$work/secret.asc"
first=$(sed -n '1s/^[0-9a-f]* *//p' "$release/SHA256SUMS")
# Verdicts as "gpgv sqv sha256sum -c", 0 for accepted.
check "gpgv and sqv accept SHA256SUMS.asc with the signing key, and sha256sum -c passes" "0 0 0" \
  "$(verdicts "$release" "$work/public.asc") $(sums "$release")"
check "gpgv and sqv reject the signature with another key (signing-key.asc's)" "1 1" \
  "$(verdicts "$release" "$root/signing-key.asc")"
cp "$release/SHA256SUMS" "$work/SHA256SUMS.good"
flip "$release/SHA256SUMS"
check "gpgv and sqv reject the signature once one byte of SHA256SUMS changed" "1 1" \
  "$(verdicts "$release" "$work/public.asc")"
cp "$work/SHA256SUMS.good" "$release/SHA256SUMS"
flip "$release/$first"
check "one byte of $first changed: the signature holds and sha256sum -c rejects the file" "0 0 1" \
  "$(verdicts "$release" "$work/public.asc") $(sums "$release")"
exit $failed
