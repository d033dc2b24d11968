#!/usr/bin/env bash
# Signs the checksums of a release: writes DIST_DIR/SHA256SUMS.asc, a detached
# ASCII-armoured OpenPGP signature over DIST_DIR/SHA256SUMS, made by gpg with
# the secret key in KEY_FILE (an armoured or binary OpenPGP secret key without
# a passphrase, as `gpg --export-secret-keys` writes it) in a GnuPG home of
# its own, thrown away after: the user's keyring is neither read nor changed.
# The signature is then checked the way README tells users to, with gpgv and
# the key's public part, and the script says whether that key is the one the
# sources publish (signing-key.asc).
# Usage: scripts/sign-checksums.sh DIST_DIR KEY_FILE
set -euo pipefail
export LC_ALL=C

dist=$1
key=$2
root=$(cd "$(dirname "$0")/.." && pwd)
if [ ! -f "$dist/SHA256SUMS" ]; then
  echo "sign-checksums: no $dist/SHA256SUMS to sign" >&2
  exit 1
fi
if [ ! -r "$key" ]; then
  echo "sign-checksums: cannot read the signing key $key" >&2
  exit 1
fi
"$root/scripts/build-deps.sh" nocheck pkg.wiki-filter.signature

home=$(mktemp -d)
trap 'gpgconf --homedir "$home" --kill all > /dev/null 2>&1 || true; rm -rf "$home"' EXIT
chmod 700 "$home"
gpg_() { gpg --homedir "$home" --batch --no-tty --quiet "$@"; }

if ! gpg_ --pinentry-mode loopback --passphrase '' --import "$key" 2> "$home/import.log" ||
   ! gpg_ --list-secret-keys --with-colons | grep -q '^sec'; then
  sed 's/^/  /' "$home/import.log" >&2
  echo "sign-checksums: $key holds no OpenPGP secret key that gpg can import" >&2
  exit 1
fi
fingerprint=$(gpg_ --list-secret-keys --with-colons | awk -F: '/^fpr:/ { print $10; exit }')
rm -f "$dist/SHA256SUMS.asc"
gpg_ --armor --detach-sign --digest-algo SHA512 --local-user "$fingerprint" \
  --output "$dist/SHA256SUMS.asc" "$dist/SHA256SUMS"

# Checked as a user checks it: gpgv with the public key alone.
gpg_ --export "$fingerprint" > "$home/public.gpg"
if ! gpgv --keyring "$home/public.gpg" "$dist/SHA256SUMS.asc" "$dist/SHA256SUMS" 2> "$home/gpgv.log"; then
  sed 's/^/  /' "$home/gpgv.log" >&2
  echo "sign-checksums: gpgv does not accept the signature just made" >&2
  exit 1
fi
published=$(gpg --batch --no-tty --with-colons --show-keys "$root/signing-key.asc" 2> /dev/null |
  awk -F: '/^fpr:/ { print $10; exit }')
if [ "$fingerprint" = "$published" ]; then
  echo "signed:  SHA256SUMS.asc, by the release key of signing-key.asc ($fingerprint); gpgv accepts it"
else
  echo "signed:  SHA256SUMS.asc, by key $fingerprint, which is NOT the release key of signing-key.asc" \
    "(${published:-none}); gpgv accepts it with that key"
fi
