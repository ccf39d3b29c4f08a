#!/usr/bin/env bash
# Builds the 32-bit release and packs it: build/win32/package/
# activation-status-VERSION-win32.zip, holding activation-status.exe,
# the Windows user's readme (docs/README-windows.md) as README.md and
# SHA256SUMS (the same files lie in build/win32/release/).
# Prints the exe's size and the checksums. Beside the ZIP it leaves the
# release notes and the winget manifest (scripts/release/release_notes.py).
#
# Reproducible: the same commit gives the same exe and ZIP, byte for byte, on
# any machine with the same Debian packages. The ZIP's file dates are
# SOURCE_DATE_EPOCH: taken from the environment, else the last commit's date.
#
# Signed when SIGN_PFX names the maintainer's PKCS#12 certificate (password
# in SIGN_PFX_PASSWORD, optional RFC 3161 server in SIGN_TIMESTAMP_URL; see
# scripts/release/sign_exe.sh): the exe in the ZIP is then signed, and
# SHA256SUMS.unsigned gives the checksum of the reproducible unsigned exe.
# A release that cannot be signed is not made: one line on standard error,
# exit status 1, and no release files left.
#
# Nor is one whose exe, as it is about to be packed (signed, where it is),
# fails its end-to-end check under Wine's 32-bit half: the commentary of an
# activated retail copy, and "Error: Getting data.." when there is no report.
# The check boots a Wine prefix of its own, unless RELEASE_CHECK_WINEPREFIX
# names one that is booted already (the release tests share one).
set -euo pipefail
cd "$(dirname "$0")/../.."
# Debian's own python3, which has the packages that install-deps.sh installs.
export PATH="/usr/bin:$PATH"

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null) || {
    echo "release: no SOURCE_DATE_EPOCH and no git history to take it from" >&2
    exit 1
  }
fi
export SOURCE_DATE_EPOCH

bash scripts/install-deps.sh >&2
cmake --preset win32 >/dev/null
cmake --build --preset win32 --target activation-status -j "$(nproc)" >/dev/null
unsigned=build/win32/app/activation-status.exe
python3 scripts/release/check_binaries.py --machine i386 --release "$unsigned" >/dev/null

version=$(sed -n 's/^project(activation-status VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
stage=build/win32/release
zip=build/win32/package/activation-status-$version-win32.zip
notes=(build/win32/package/RELEASE-NOTES.md build/win32/package/winget)
rm -rf "$stage" "$zip" "${notes[@]}"
# shellcheck disable=SC2154 # status is set inside the trap's own text
trap 'status=$?; if [ $status -ne 0 ]; then rm -rf "$stage" "$zip" "${notes[@]}" build/win32/signed.exe; fi' EXIT

# Runs the end-to-end scenarios that every release must pass on exe $1, in a
# Wine prefix of its own; on a failure, says which and why on one line and
# stops the release.
check_end_to_end() {
  local exe prefix failure="" verdict own_prefix=yes
  exe=$(realpath "$1")
  if [ -n "${RELEASE_CHECK_WINEPREFIX:-}" ]; then
    prefix=$(realpath "$RELEASE_CHECK_WINEPREFIX")
    own_prefix=no
  else
    prefix=$(realpath -m build/win32/release-check/wineprefix)
    python3 testing/wine_prefix.py boot "$prefix" >/dev/null
  fi
  for scenario in retail_licensed report_missing; do
    if ! failure=$(python3 testing/e2e_test.py --exe "$exe" --prefix "$prefix" \
        --fixtures testing/reports --wine wine "$scenario" 2>&1); then
      break
    fi
    failure=""
  done
  if [ $own_prefix = yes ]; then
    python3 testing/wine_prefix.py stop "$prefix" >/dev/null
  fi
  if [ -n "$failure" ]; then
    # The verdict from its FAIL line on (the lines before it say how the run
    # went); all of it if the driver itself broke down.
    verdict=$(printf '%s\n' "$failure" | sed -n '/^FAIL /,$p')
    failure=${verdict:-$failure}
    echo "release: not made: the exe fails its end-to-end check: $(printf '%s' "${failure#FAIL }" |
      tr '\n' ' ')" >&2
    exit 1
  fi
}

release_exe=$unsigned
unsigned_args=()
if [ -n "${SIGN_PFX:-}" ]; then
  rm -f build/win32/signed.exe
  if ! bash scripts/release/sign_exe.sh "$unsigned" build/win32/signed.exe 2>build/win32/sign.log; then
    echo "release: not made: $(sed 's/^sign: //' build/win32/sign.log)" >&2
    rm -f build/win32/sign.log
    exit 1
  fi
  rm -f build/win32/sign.log
  python3 scripts/release/check_binaries.py --machine i386 --release \
    build/win32/signed.exe >/dev/null
  release_exe=build/win32/signed.exe
  unsigned_args=(--unsigned-exe "$unsigned")
fi
check_end_to_end "$release_exe"

python3 scripts/release/package_release.py --exe "$release_exe" "${unsigned_args[@]}" \
  --readme docs/README-windows.md --stage "$stage" --zip "$zip" --epoch "$SOURCE_DATE_EPOCH"
rm -f build/win32/signed.exe

echo "activation-status.exe: $(stat -c %s "$stage/activation-status.exe") bytes" \
  "($([ -n "${SIGN_PFX:-}" ] && echo signed || echo unsigned))"
cat "$stage/SHA256SUMS"
if [ -f "$stage/SHA256SUMS.unsigned" ]; then
  echo "unsigned: $(cat "$stage/SHA256SUMS.unsigned")"
fi
# Beside the ZIP: the release notes and the package manager's manifest.
python3 scripts/release/release_notes.py "$zip"
echo "$zip"
