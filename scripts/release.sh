#!/usr/bin/env bash
# Builds the 32-bit release and packs it: build/win32/package/
# activation-status-VERSION-win32.zip, holding activation-status.exe, README.md
# and SHA256SUMS. Prints the exe's size and the checksums.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh >&2
cmake --preset win32 >/dev/null
cmake --build --preset win32 -j "$(nproc)" >/dev/null
python3 scripts/check_binaries.py --machine i386 --max-bytes $((256 * 1024)) \
  build/win32/app/activation-status.exe
(cd build/win32 && cpack -C MinSizeRel >/dev/null)
cat build/win32/SHA256SUMS
ls build/win32/package/*.zip
