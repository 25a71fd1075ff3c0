#!/bin/sh
# The built image through Debian's sbsigntool, as a distribution signs it
# for Secure Boot: sbsign with a throwaway key must take it without a
# warning (no gaps or overlaps in the section table), sbverify must accept
# the signature with that key's certificate and refuse it with another,
# and kimage check must still pass on the signed file (the certificate
# table follows the image's bytes).
# Arguments: KIMAGE IMAGE
set -eu
kimage=$1
image=$2

fail() {
  echo "FAILED: $*" >&2
  exit 1
}
for tool in sbsign sbverify openssl; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps installs sbsigntool and openssl)"
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kimage-signing-XXXXXX")
trap 'rm -rf "$work"' EXIT

throwaway_key() {
  openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj "/CN=$1/" \
    -keyout "$work/$1.key" -out "$work/$1.crt" >"$work/openssl.log" 2>&1 ||
    { cat "$work/openssl.log" >&2; fail "openssl could not make a throwaway key"; }
}
throwaway_key signer
throwaway_key stranger

# Unsigned: nothing to verify.
if sbverify --cert "$work/signer.crt" "$image" >"$work/unsigned.log" 2>&1; then
  fail "sbverify accepted the unsigned image"
fi
grep -q "No signature table present" "$work/unsigned.log" || { cat "$work/unsigned.log" >&2; fail "unexpected sbverify output"; }

sbsign --key "$work/signer.key" --cert "$work/signer.crt" --output "$work/signed.efi" "$image" \
  >"$work/sbsign.log" 2>&1 || { cat "$work/sbsign.log" >&2; fail "sbsign refused the image"; }
if grep -qi warning "$work/sbsign.log"; then
  cat "$work/sbsign.log" >&2
  fail "sbsign warned about the image's layout"
fi

sbverify --cert "$work/signer.crt" "$work/signed.efi" >"$work/verify.log" 2>&1 ||
  { cat "$work/verify.log" >&2; fail "sbverify refused the signed image"; }
if sbverify --cert "$work/stranger.crt" "$work/signed.efi" >"$work/stranger.log" 2>&1; then
  fail "sbverify accepted the signature with another key's certificate"
fi

"$kimage" check "$work/signed.efi" >"$work/check.log" 2>&1 ||
  { cat "$work/check.log" >&2; fail "kimage check refused the signed image"; }
grep -q "certificate_table" "$work/check.log" || { cat "$work/check.log" >&2; fail "kimage check did not see the signature"; }
# The image's own bytes are unchanged up to the signature, apart from the
# checksum (file offsets 0x98-0x9b) and the certificate table's directory
# entry (0xe8-0xef); cmp counts bytes from 1.
size=$(stat -c %s "$image")
changed=$(cmp -l -n "$size" "$image" "$work/signed.efi" |
  awk '!(($1 >= 153 && $1 <= 156) || ($1 >= 233 && $1 <= 240))' | wc -l)
[ "$changed" -eq 0 ] || fail "signing changed $changed bytes of the image beyond the checksum and the certificate directory"

# A signed file with a byte after its certificate table is refused.
cp "$work/signed.efi" "$work/trailing.efi"
printf 'x' >>"$work/trailing.efi"
if "$kimage" check "$work/trailing.efi" >"$work/trailing.log" 2>&1; then
  fail "kimage check accepted bytes after the certificate table"
fi
echo "ok: signed with a throwaway key, verified, and checked"
