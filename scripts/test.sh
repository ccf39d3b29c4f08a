#!/usr/bin/env bash
# Builds every configuration and runs all the checks and tests: clang-format,
# clang-tidy and cppcheck; the release exe's imports, subsystem, resources and
# manifest; unit tests natively and under AddressSanitizer and
# UndefinedBehaviorSanitizer, and as 32-bit programs; short fuzz runs; the
# 64-bit Windows build and the 32-bit release build under Wine, each with its
# end-to-end tests; and the release: built twice to the same bytes, signed,
# checked end to end before it is packed, refused without leaving anything
# behind.
# Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
for preset in native m32 sanitize fuzz win64 win32; do
  echo "=== configure and build: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done

status=0
echo "=== static checks"
bash scripts/lint.sh || status=1
for preset in native m32 sanitize fuzz win64 win32; do
  echo "=== tests: $preset"
  ctest --preset "$preset" || status=1
done
echo "=== release: reproducible, signed with a throwaway certificate"
python3 scripts/release_test.py || status=1
exit $status
