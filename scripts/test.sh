#!/usr/bin/env bash
# Builds every configuration and runs all the checks and tests: clang-format,
# clang-tidy and cppcheck; the release exe's imports, subsystem, resources and
# manifest; unit tests natively and under AddressSanitizer and
# UndefinedBehaviorSanitizer, and as 32-bit programs; short fuzz runs; the
# 64-bit Windows build and the 32-bit release build under Wine, each with its
# end-to-end tests; and the release: built twice to the same bytes, signed,
# checked end to end before it is packed, refused without leaving anything
# behind.
#
# What is independent runs side by side, in three lanes:
#   - the 64-bit Windows suite, in its own Wine prefix;
#   - the 32-bit Windows suite, then the release tests, each in a prefix of
#     its own (one after the other: both run the 32-bit chain under qemu,
#     which must fit the tool's fixed pause);
#   - everything that only computes (the native, 32-bit, sanitizer and fuzz
#     builds, their tests, the static checks), from the start and at a lower
#     priority, so that the Windows builds, the Wine runs and their fixed
#     pause keep the processor they need.
# Each lane's output goes to build/test-logs/LANE.log, printed whole once the
# lane ends. Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=$(nproc)
logs=build/test-logs
rm -rf "$logs"
mkdir -p "$logs"
started=$EPOCHREALTIME
elapsed() { awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.0f s", b - a }'; }

lane_windows64() {
  echo "=== tests: win64 ($(date +%T))"
  ctest --preset win64
  local status=$?
  echo "=== lane done ($(date +%T))"
  return $status
}
lane_windows32() {
  local status=0
  echo "=== tests: win32 ($(date +%T))"
  ctest --preset win32 || status=1
  echo "=== release: reproducible, signed with a throwaway certificate ($(date +%T))"
  python3 scripts/release_test.py || status=1
  echo "=== lane done ($(date +%T))"
  return $status
}
lane_compute() {
  local status=0 preset
  for preset in native m32 sanitize fuzz; do
    echo "=== configure and build: $preset ($(date +%T))"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs" || return 1
  done
  echo "=== static checks ($(date +%T))"
  bash scripts/lint.sh || status=1
  for preset in native m32 sanitize; do
    echo "=== tests: $preset ($(date +%T))"
    ctest --preset "$preset" || status=1
  done
  echo "=== tests: fuzz (both targets at once) ($(date +%T))"
  ctest --preset fuzz -j 2 || status=1
  echo "=== lane done ($(date +%T))"
  return $status
}

# Runs lane $1 in the background with its output in its log; its exit status
# lands in LOG.status.
start_lane() {
  local name=$1
  shift
  ( set +e; "$@" >"$logs/$name.log" 2>&1; echo $? >"$logs/$name.status" ) &
}
# The computing lane starts at once and takes whatever processor time the
# Windows builds and suites leave; each Windows suite starts as soon as its
# build is there.
echo "=== lane compute (niced) starts ($(elapsed))"
start_lane compute nice -n 15 bash -c "$(declare -f lane_compute); jobs=$jobs; lane_compute"
built=yes
for preset in win64 win32; do
  echo "=== configure and build: $preset ($(elapsed))"
  if ! { cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset" -j "$jobs"; }; then
    built=no
    break
  fi
  if [ $preset = win64 ]; then
    echo "=== lane windows64 starts ($(elapsed))"
    start_lane windows64 lane_windows64
  else
    echo "=== lane windows32, then the release tests, starts ($(elapsed))"
    start_lane windows32 lane_windows32
  fi
done
wait

status=0
if [ $built = no ]; then
  echo "=== the $preset build failed"
  status=1
fi
for lane in compute windows64 windows32; do
  [ -f "$logs/$lane.log" ] || continue
  lane_status=$(cat "$logs/$lane.status" 2>/dev/null || echo 1)
  echo "=== lane $lane: exit status $lane_status"
  cat "$logs/$lane.log"
  [ "$lane_status" = 0 ] || status=1
done
echo "=== all lanes done after $(elapsed): $([ $status -eq 0 ] && echo passed || echo FAILED)"
exit $status
