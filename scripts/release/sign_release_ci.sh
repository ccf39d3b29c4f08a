#!/usr/bin/env bash
# The Linux CI job's signing of the release, on a version tag's push. With
# the maintainer's certificate (SIGN_PFX_BASE64: the PKCS#12 file in base64,
# as a CI secret holds it; SIGN_PFX_PASSWORD; SIGN_TIMESTAMP_URL optional),
# it makes the release again, signed (scripts/release/release.sh, which makes the
# notes and the manifest again too). Without one, it leaves the unsigned
# release that the test command made, whose notes say that it is unsigned.
# The certificate lies in a private folder for the length of the release
# only; the password stays in the environment, as release.sh takes it.
# Exits with release.sh's status.
set -euo pipefail
cd "$(dirname "$0")/../.."

if [ -z "${SIGN_PFX_BASE64:-}" ]; then
  echo "sign-release: no certificate given: the release stays unsigned, and its notes say so"
  exit 0
fi
umask 077
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if ! printf '%s' "$SIGN_PFX_BASE64" | base64 -d >"$work/maintainer.pfx" 2>/dev/null; then
  echo "sign-release: SIGN_PFX_BASE64 is not base64" >&2
  exit 1
fi
unset SIGN_PFX_BASE64
SIGN_PFX="$work/maintainer.pfx" timeout 3600 bash scripts/release/release.sh
