#!/usr/bin/env bash
# Builds activation-status.exe, the 32-bit release, and runs it under Wine, in
# a throwaway prefix whose licensing script is the bundled stand-in
# (app/demo/slmgr.vbs), so the real program prints its real commentary on a
# machine without Windows.
#   scripts/demo.sh [REPORT]   REPORT: a fixture name from
#                              testing/reports, e.g. volume_kms_licensed
set -euo pipefail
cd "$(dirname "$0")/.."

if [ $# -gt 1 ] || { [ $# -eq 1 ] && [ ! -f "testing/reports/$1.report" ]; }; then
  echo "usage: scripts/demo.sh [REPORT]; REPORT is one of:" >&2
  for report in testing/reports/*.report; do
    report=${report##*/}
    echo "  ${report%.report}" >&2
  done
  exit 2
fi

bash scripts/install-deps.sh >&2
timeout 600 cmake --preset win32 >/dev/null
timeout 1800 cmake --build --preset win32 --target activation-status -j "$(nproc)" >/dev/null

work=$(mktemp -d)
prefix=$work/wineprefix
harness=testing/wine_prefix.py
trap 'python3 "$harness" stop "$prefix" >/dev/null; rm -rf "$work"' EXIT
python3 "$harness" boot "$prefix" >/dev/null
if [ $# -gt 0 ]; then
  # A stand-in that prints the lines of the chosen report.
  python3 "$harness" install-report "$prefix" "testing/reports/$1.report"
else
  python3 "$harness" install-script "$prefix" app/demo/slmgr.vbs
fi

# The stand-in's chain of emulated programs can take longer than the tool's
# pause on a slow or busy machine: the run is held until the script is done.
set +e
python3 "$harness" run "$prefix" build/win32/app/activation-status.exe </dev/null
status=$?
set -e
echo "(exit status $status)" >&2
exit $status
