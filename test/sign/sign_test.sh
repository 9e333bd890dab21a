#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# tools/sign in place (OUT the same file as IMAGE): the signed image replaces
# the input only once it verifies; a signing that fails leaves the input as it
# was and no file beside it.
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

# Signings that fail in place: a key that does not match the certificate, and
# an input that is no PE image.
printf 'not a PE image\n' >"$work/garbage"
for attempt in "key.pem other.pem $image" "key.pem cert.pem $work/garbage"; do
  read -r key cert input <<<"$attempt"
  rm -f "$work/images/"*
  cp "$input" "$work/images/in.efi"
  if "$source_dir/tools/sign" "$work/$key" "$work/$cert" "$work/images/in.efi" "$work/images/in.efi" \
       >/dev/null 2>&1; then
    fail "signing $input with $key and $cert succeeded"
  fi
  cmp -s "$input" "$work/images/in.efi" || fail "a failed signing changed $input"
  [ -z "$(leftovers in.efi)" ] || fail "a failed signing of $input left files behind: $(leftovers in.efi)"
done
echo passed
