#!/usr/bin/env bash
# The signature over a release's checksums (sign), and its check with a key made for
# the run (test), in a gpg home of its own (docs/releasing.md, Making a release).
# Usage: scripts/signature.sh sign DIST_DIR KEY_FILE | test DIST_DIR
set -euo pipefail
export LC_ALL=C
root=$(cd "$(dirname "$0")/.." && pwd)
[ -f "$2/SHA256SUMS" ] || { echo "signature: no $2/SHA256SUMS (make release first)" >&2; exit 1; }
"$root/scripts/build-deps.sh" nocheck pkg.wiki-filter.signature
home=$(mktemp -d)
trap 'gpgconf --homedir "$home" --kill all 2> /dev/null || true; rm -rf "$home"' EXIT
gpg=(gpg --homedir "$home" --batch --quiet --pinentry-mode loopback --passphrase '')
# verdicts DIR KEY.asc: "0 0" when sqv and gpgv (which takes the key unarmoured) both accept DIR/SHA256SUMS.asc.
verdicts() {
  gpg --dearmor < "$2" > "$home/key.gpg"
  sqv --keyring "$2" "$1/SHA256SUMS.asc" "$1/SHA256SUMS" > /dev/null 2>&1 && echo -n "0 " || echo -n "1 "
  gpgv --keyring "$home/key.gpg" "$1/SHA256SUMS.asc" "$1/SHA256SUMS" > /dev/null 2>&1 && echo 0 || echo 1
}
sign() {
  "${gpg[@]}" --import "$2"
  rm -f "$1/SHA256SUMS.asc"
  "${gpg[@]}" --armor --detach-sign --digest-algo SHA512 --output "$1/SHA256SUMS.asc" "$1/SHA256SUMS"
  "${gpg[@]}" --armor --export > "$home/public.asc"
  [ "$(verdicts "$1" "$home/public.asc")" = "0 0" ] || { echo "signature: sqv or gpgv rejects it" >&2; exit 1; }
  if [ "$(verdicts "$1" "$root/signing-key.asc")" = "0 0" ]; then
    echo "signed:  SHA256SUMS.asc, by the release key of signing-key.asc; sqv and gpgv accept it"
  else
    echo "signed:  SHA256SUMS.asc, by a key that is NOT the release key of signing-key.asc; sqv and gpgv accept it with that key"
  fi
}
if [ "$1" = sign ]; then sign "$2" "$3"; exit 0; fi

failed=0
check() { if [ "$3" = "$2" ]; then echo "ok:     $1"; else echo "FAILED: $1 ($3, not $2)"; failed=1; fi; }
# flip FILE: its last byte changed into another.
flip() { tail -c 1 "$1" | tr '\0-\377' '\1-\377\0' | dd of="$1" bs=1 seek=$(($(stat -c %s "$1") - 1)) conv=notrunc status=none; }
sums() { (cd "$1" && sha256sum --quiet -c SHA256SUMS > /dev/null 2>&1) && echo 0 || echo 1; }
"${gpg[@]}" --quick-generate-key "wiki_filter test key $(date -u +%s) <test@invalid>" ed25519 sign 1d 2> /dev/null
"${gpg[@]}" --armor --export-secret-keys > "$home/secret.asc"
release=$home/release
mkdir "$release"
while read -r _ name; do cp "$2/$name" "$release/"; done < "$2/SHA256SUMS"
cp "$2/SHA256SUMS" "$release/"
sign "$release" "$home/secret.asc"
first=$(sed -n '1s/^[0-9a-f]* *//p' "$release/SHA256SUMS")
check "sqv and gpgv accept SHA256SUMS.asc with the signing key, and sha256sum -c passes" "0 0 0" \
  "$(verdicts "$release" "$home/public.asc") $(sums "$release")"
check "sqv and gpgv reject the signature with another key (signing-key.asc's)" "1 1" \
  "$(verdicts "$release" "$root/signing-key.asc")"
cp "$release/SHA256SUMS" "$home/SHA256SUMS.good"
flip "$release/SHA256SUMS"
check "sqv and gpgv reject the signature once one byte of SHA256SUMS changed" "1 1" "$(verdicts "$release" "$home/public.asc")"
cp "$home/SHA256SUMS.good" "$release/SHA256SUMS"
flip "$release/$first"
check "one byte of $first changed: the signature holds and sha256sum -c rejects the file" "0 0 1" \
  "$(verdicts "$release" "$home/public.asc") $(sums "$release")"
exit $failed
