#!/usr/bin/env bash
# Signs a Windows exe with Authenticode (SHA-256) using the maintainer's
# certificate, through Debian's osslsigncode.
#   SIGN_PFX=cert.pfx SIGN_PFX_PASSWORD=... [SIGN_TIMESTAMP_URL=url] sign_exe.sh IN OUT
# SIGN_PFX: a PKCS#12 file with the code-signing certificate and its key.
# SIGN_PFX_PASSWORD: its password, taken from the environment only: it is
#   handed to osslsigncode through a pipe, so it is on no command line, and it
#   is printed nowhere.
# SIGN_TIMESTAMP_URL: optional RFC 3161 time-stamp server.
# OUT appears only once it is signed and, for an IN whose size is a multiple
# of 8 (as the release exe's always is), its signature taken off again gives
# back IN exactly; other files are padded for the signature, which changes
# their checksum field too. On failure: one line on standard error, exit
# status 1, and no OUT.
set -euo pipefail

in=$1
out=$2
fail() {
  echo "sign: $*" >&2
  exit 1
}

[ -n "${SIGN_PFX:-}" ] || fail "SIGN_PFX names no certificate file"
{ [ -f "$SIGN_PFX" ] && [ -r "$SIGN_PFX" ]; } || fail "cannot read the certificate file $SIGN_PFX"
command -v osslsigncode >/dev/null || fail "osslsigncode is not installed"

work=$(mktemp -d "$(dirname "$out")/.signing.XXXXXX")
trap 'rm -rf "$work"' EXIT
timestamp=()
if [ -n "${SIGN_TIMESTAMP_URL:-}" ]; then
  timestamp=(-ts "$SIGN_TIMESTAMP_URL")
fi

# printf is a shell builtin: the password reaches the pipe without becoming
# any program's argument.
if ! osslsigncode sign -pkcs12 "$SIGN_PFX" -readpass <(printf '%s' "${SIGN_PFX_PASSWORD:-}") \
  -h sha256 -n "activation-status" "${timestamp[@]}" \
  -in "$in" -out "$work/signed.exe" >"$work/log" 2>&1; then
  if [ ${#timestamp[@]} -gt 0 ] && grep -qi "timestamp\|connect\|curl\|http" "$work/log"; then
    fail "signing failed: no time-stamp from $SIGN_TIMESTAMP_URL"
  fi
  fail "signing failed: wrong password, or $SIGN_PFX holds no certificate with its key"
fi
osslsigncode remove-signature -in "$work/signed.exe" -out "$work/stripped.exe" >/dev/null 2>&1 ||
  fail "the signed exe cannot be read back"
# The signature must be the only difference from the unsigned exe.
if [ $(($(stat -c %s "$in") % 8)) -eq 0 ] && ! cmp -s "$in" "$work/stripped.exe"; then
  fail "the signed exe differs from $in beyond its signature"
fi
mv "$work/signed.exe" "$out"
