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
#   - the 32-bit Windows suite, then the release tests, each in a prefix of
#     its own (one after the other: both run the 32-bit chain under qemu,
#     which the tool's fixed pause waits for; the tests hold the tool until
#     it is done, the priority keeps it short), at nice -20;
#   - the 64-bit Windows suite, in its own Wine prefix, at nice -5;
#   - everything that only computes (the native, 32-bit, sanitizer and fuzz
#     builds, their tests, the static checks), from the start, at the
#     ordinary priority: it gets what the Windows lanes leave, and competes
#     fairly with whatever else the machine runs.
# (A computing lane at a lower priority than ordinary programs stalled for as
# long as two busy loops ran beside it.)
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
# Waits until the win64 build, made beside the lanes, has ended either way.
wait_for_win64_build() {
  while [ ! -e "$logs/win64.built" ] && [ ! -e "$logs/win64.failed" ]; do
    sleep 1
  done
}
lane_windows32() {
  local status=0
  echo "=== tests: win32 ($(date +%T))"
  ctest --preset win32 || status=1
  # The release tests also run the win64 exe, built in the other lane.
  wait_for_win64_build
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
  # The static checks read the win64 build's compile commands.
  wait_for_win64_build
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
# The computing lane starts at once, at the ordinary priority, so that it
# competes with other work on the machine as any program does. The 32-bit
# release is built first and its suite starts as soon as it is there, both
# at the highest priority: its chain of emulated programs is the slowest
# part of the suites. The 64-bit build and suite, whose chain needs no
# emulation, come between.
echo "=== lane compute starts ($(elapsed))"
start_lane compute bash -c "$(declare -f wait_for_win64_build lane_compute); jobs=$jobs; logs=$logs; lane_compute"
built=yes
echo "=== configure and build: win32, nice -20 ($(elapsed))"
if cmake --preset win32 >/dev/null && nice -n -20 cmake --build --preset win32 -j "$jobs"; then
  echo "=== lane windows32 (nice -20), then the release tests, starts ($(elapsed))"
  start_lane windows32 nice -n -20 bash -c "$(declare -f wait_for_win64_build lane_windows32); logs=$logs; lane_windows32"
  echo "=== configure and build: win64, nice -5 ($(elapsed))"
  if cmake --preset win64 >/dev/null && nice -n -5 cmake --build --preset win64 -j "$jobs"; then
    touch "$logs/win64.built"
    echo "=== lane windows64 (nice -5) starts ($(elapsed))"
    start_lane windows64 nice -n -5 bash -c "$(declare -f lane_windows64); lane_windows64"
  else
    touch "$logs/win64.failed"
    built=no
    preset=win64
  fi
else
  built=no
  preset=win32
fi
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
