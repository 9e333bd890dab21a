#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# tools/sign in place (OUT the same file as IMAGE): the signed image replaces
# the input only once it verifies; a signing that fails leaves the input as it
# was and no file beside it, and says why in one line of its own. A signed
# input is refused unless --resign, which leaves exactly one signature. OUT
# may be a folder; it may not be the key or the certificate.
#
#   sign_test.sh SOURCE_DIR IMAGE
set -euo pipefail
source_dir=$1
image=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAILED: $*" >&2; exit 1; }

openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=sign-test -days 1 \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=other -days 1 \
  -keyout "$work/other.key" -out "$work/other.pem" 2>/dev/null
mkdir "$work/images"

leftovers() { ls -A "$work/images" | grep -vx "$1" || true; }

# Signing in place.
cp "$image" "$work/images/driver.efi"
printed=$("$source_dir/tools/sign" "$work/key.pem" "$work/cert.pem" "$work/images/driver.efi" "$work/images/driver.efi")
[ "$printed" = "$work/images/driver.efi" ] || fail "tools/sign printed '$printed'"
sbverify --cert "$work/cert.pem" "$work/images/driver.efi" >/dev/null 2>&1 || fail "the image signed in place does not verify"
cmp -s "$image" "$work/images/driver.efi" && fail "the image signed in place is unchanged"
[ -z "$(leftovers driver.efi)" ] || fail "signing left files behind: $(leftovers driver.efi)"
cp "$work/images/driver.efi" "$work/signed.efi"

# Signings that fail in place, each with its one line: a key that does not
# match the certificate, an input that is no PE image, an input signed
# already.
printf 'not a PE image\n' >"$work/garbage"
while IFS='|' read -r key cert input message; do
  rm -f "$work/images/"*
  cp "$input" "$work/images/in.efi"
  if said=$("$source_dir/tools/sign" "$work/$key" "$work/$cert" "$work/images/in.efi" "$work/images/in.efi" 2>&1); then
    fail "signing $input with $key and $cert succeeded"
  fi
  [ "$said" = "tools/sign: $message" ] || fail "signing $input with $key and $cert said: $said"
  cmp -s "$input" "$work/images/in.efi" || fail "a failed signing changed $input"
  [ -z "$(leftovers in.efi)" ] || fail "a failed signing of $input left files behind: $(leftovers in.efi)"
done <<EOF_CASES
key.pem|other.pem|$image|$work/key.pem is not the key of $work/other.pem: give the certificate made for that key
key.pem|cert.pem|$work/garbage|$work/images/in.efi is not a PE image: give an EFI image, such as build/ProcessorSmbiosDxe.efi
key.pem|cert.pem|$work/signed.efi|$work/images/in.efi is signed already: add --resign to replace its signature
EOF_CASES

# An OUT in a folder that is not there.
said=$("$source_dir/tools/sign" "$work/key.pem" "$work/cert.pem" "$image" "$work/missing/out.efi" 2>&1) &&
  fail "signing into a missing folder succeeded"
[ "$said" = "tools/sign: no folder $work/missing to write $work/missing/out.efi into: create it or name another OUT" ] ||
  fail "signing into a missing folder said: $said"

# OUT a folder: the image signed into it under IMAGE's name, nothing else
# left there.
mkdir "$work/into"
printed=$("$source_dir/tools/sign" "$work/key.pem" "$work/cert.pem" "$image" "$work/into")
[ "$printed" = "$work/into/$(basename "$image")" ] || fail "signing into a folder printed '$printed'"
sbverify --cert "$work/cert.pem" "$work/into/$(basename "$image")" >/dev/null 2>&1 ||
  fail "the image signed into a folder does not verify"
[ "$(ls -A "$work/into")" = "$(basename "$image")" ] || fail "signing into a folder left: $(ls -A "$work/into")"

# OUT the key or the certificate, by any name: refused with exit 2, and the
# file as it was.
ln "$work/cert.pem" "$work/cert-link.pem"
cp "$work/key.pem" "$work/key.before"
while read -r out named; do
  status=0
  said=$("$source_dir/tools/sign" "$work/key.pem" "$work/cert.pem" "$image" "$work/$out" 2>&1) || status=$?
  [ "$status" = 2 ] || fail "signing over $out: exit status $status: $said"
  [ "$(head -n 1 <<<"$said")" = "tools/sign: OUT $work/$out is $work/$named, an input: name another file" ] ||
    fail "signing over $out said: $said"
done <<EOF_OUTS
key.pem key.pem
cert-link.pem cert.pem
EOF_OUTS
cmp -s "$work/key.pem" "$work/key.before" || fail "the key was changed"
sbverify --cert "$work/cert.pem" "$work/into/$(basename "$image")" >/dev/null 2>&1 || fail "the certificate was changed"

# --resign replaces the signature: one signature, the new key's, and the size
# of the unsigned image signed once with that key.
"$source_dir/tools/sign" --resign "$work/other.key" "$work/other.pem" "$work/signed.efi" "$work/resigned.efi" >/dev/null
"$source_dir/tools/sign" "$work/other.key" "$work/other.pem" "$image" "$work/once.efi" >/dev/null
sbverify --cert "$work/other.pem" "$work/resigned.efi" >/dev/null 2>&1 || fail "the re-signed image does not verify"
signatures=$(sbverify --list "$work/resigned.efi" 2>/dev/null | grep -c '^signature ')
[ "$signatures" = 1 ] || fail "the re-signed image holds $signatures signatures"
[ "$(stat -c %s "$work/resigned.efi")" = "$(stat -c %s "$work/once.efi")" ] ||
  fail "the re-signed image is $(stat -c %s "$work/resigned.efi") bytes, one signing gives $(stat -c %s "$work/once.efi")"
echo passed
