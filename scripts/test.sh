#!/usr/bin/env bash
# Builds every configuration and runs all the checks and tests: clang-format,
# clang-tidy and cppcheck; the exes' imports, subsystem, resources, manifest
# and exploit mitigations; unit tests natively and under AddressSanitizer and
# UndefinedBehaviorSanitizer, and as 32-bit programs; short fuzz runs; the
# 64-bit Windows build and the 32-bit release build under Wine, each with its
# end-to-end tests; and the release: built twice to the same bytes, signed,
# checked end to end before it is packed, refused without leaving anything
# behind.
#
# What is independent runs side by side, in three lanes, each a function
# below that runs its steps one after the other:
#   - windows32, at nice -20: the 32-bit release build, its suite, then the
#     release tests (which also need the win64 exe). Its suite runs the
#     32-bit chain that the tool's fixed pause waits for; the tests hold the
#     tool until the chain is done, and the priority keeps it short.
#   - windows64, at nice -5: the orchestration's and the prefix harness's
#     own tests, then the win64 build once the win32 build has ended either
#     way, then its suite.
#   - compute, at the ordinary priority, from the start: the native, 32-bit,
#     sanitizer and fuzz builds, the tests of each build that succeeded, then
#     the static checks (which read the win64 build's compile commands). It
#     competes fairly with whatever else the machine runs.
# Every step has a time limit. A failed step fails the run but stops only the
# steps that need what it makes. Each lane's output goes to
# build/test-logs/LANE.log, printed whole once all lanes have ended; the last
# lines name every step that failed. Ctrl+C or SIGTERM ends every process the
# run started, Wine's servers and programs included. Exits non-zero when
# anything failed.
#
# For the tests of this orchestration (scripts/test_lanes_test.py):
# ACTIVATION_LANES names a file that defines stand-in lane functions (and
# skips the install), ACTIVATION_TEST_LOGS another folder for the logs.
set -uo pipefail

# Every process of this run, Wine's servers and the programs they keep
# included, carries a mark in its environment: a signal, and the end of the
# run, end all that carry it. The lanes are this script's own subshells,
# which show the environment this process was started with, so the script
# starts itself again with the mark in it. A run started inside another (the
# orchestration's tests) adds its own mark to the one it inherits, so that
# each run ends its own processes and the outer one the inner one's too.
if [ "${ACTIVATION_TEST_MARKED:-}" != "$$" ]; then
  run_mark="$$-$RANDOM$RANDOM"
  exec env ACTIVATION_TEST_RUN="${ACTIVATION_TEST_RUN:+$ACTIVATION_TEST_RUN,}$run_mark" \
    ACTIVATION_TEST_MARK="$run_mark" ACTIVATION_TEST_MARKED="$$" bash "$0" "$@"
fi
run_mark=$ACTIVATION_TEST_MARK
cd "$(dirname "$0")/.."

logs=${ACTIVATION_TEST_LOGS:-build/test-logs}
rm -rf "$logs"
mkdir -p "$logs"
: >"$logs/failed"
jobs=$(nproc)
started=$EPOCHREALTIME
elapsed() { awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.0f s", b - a }'; }

end_marked_processes() {
  local environ pid found searcher
  # One grep reads the environment of every process on the machine: a busy
  # machine starts new processes slowly, so none is started per process.
  mapfile -t found < <(grep -lszE "^ACTIVATION_TEST_RUN=(.*,)?$run_mark(,.*)?\$" /proc/[0-9]*/environ)
  searcher=$!
  for environ in "${found[@]}"; do
    pid=${environ#/proc/}
    pid=${pid%/environ}
    [ "$pid" = $$ ] || [ "$pid" = "$searcher" ] || kill -KILL "$pid" 2>/dev/null
  done
}
on_signal() {
  trap - INT TERM
  echo "=== interrupted after $(elapsed): ending every process of the run" >&2
  end_marked_processes
  end_marked_processes  # whatever was being started during the first pass
  exit 130
}
trap on_signal INT TERM

# step NAME SECONDS COMMAND...: runs COMMAND with a time limit; a failure is
# recorded in build/test-logs/failed under NAME.
step() {
  local name=$1 limit=$2 status
  shift 2
  echo "=== $name ($(date +%T))"
  timeout --kill-after=30 "$limit" "$@"
  status=$?
  if [ $status -ne 0 ]; then
    if [ $status -eq 124 ] || [ $status -eq 137 ]; then
      echo "$name: timed out after $limit s" >>"$logs/failed"
    else
      echo "$name: exit status $status" >>"$logs/failed"
    fi
    echo "=== FAILED: $name"
  fi
  return $status
}

# tests PRESET [CTEST ARGUMENTS...]: runs a preset's tests as a step; when
# any fail, the record names them under the step, so the run's last lines do.
tests() {
  local preset=$1 limit=1200 failed_tests
  shift
  case $preset in win32 | win64) limit=2400 ;; esac
  failed_tests=build/$preset/Testing/Temporary/LastTestsFailed.log
  rm -f "$failed_tests"
  step "tests $preset" "$limit" ctest --preset "$preset" "$@" && return 0
  if [ -s "$failed_tests" ]; then
    echo "  failed: $(cut -d: -f2- "$failed_tests" | paste -sd ' ')" >>"$logs/failed"
  fi
  return 1
}

# A build's outcome, "ok" or "failed", for the lanes that wait on it; the lane
# that builds writes it on every path.
built() { echo "$2" >"$logs/$1.build"; }
# Waits for a build's outcome (its writer's lane runs beside); true if it built.
wait_for_build() {
  local waited=0
  while [ ! -s "$logs/$1.build" ]; do
    if [ $waited -ge 3600 ]; then
      echo "$1 build: no outcome after 3600 s" >>"$logs/failed"
      return 1
    fi
    sleep 1
    waited=$((waited + 1))
  done
  [ "$(cat "$logs/$1.build")" = ok ]
}
build_preset() {
  step "configure $1" 600 cmake --preset "$1" >/dev/null &&
    step "build $1" 1800 cmake --build --preset "$1" -j "$jobs"
}

lane_windows32() {
  if build_preset win32; then
    built win32 ok
    tests win32
  else
    built win32 failed
  fi
  if wait_for_build win32 && wait_for_build win64; then
    step "release tests" 2400 python3 scripts/release_test.py
  else
    echo "=== release tests skipped: the win32 or win64 build failed"
  fi
}
lane_windows64() {
  # The orchestration tests mostly wait on their stand-in lanes, as this
  # lane waits for the win32 build: both waits at once.
  step "orchestration tests" 300 python3 scripts/test_lanes_test.py
  step "prefix harness tests" 60 python3 testing/wine_prefix_test.py
  # After the win32 build, so that the release's emulated suite starts first.
  wait_for_build win32
  if build_preset win64; then
    built win64 ok
    tests win64
  else
    built win64 failed
  fi
}
lane_compute() {
  local preset ok=()
  for preset in native m32 sanitize fuzz; do
    build_preset "$preset" && ok+=("$preset")
  done
  for preset in "${ok[@]}"; do
    if [ "$preset" = fuzz ]; then
      tests fuzz -j 2  # both targets at once
    else
      tests "$preset"
    fi
  done
  # Last: its many processes keep both processors busy to the end.
  if wait_for_build win64; then
    step "static checks" 1200 bash scripts/lint.sh
  else
    echo "static checks: not run, they need the win64 build" >>"$logs/failed"
  fi
}

if [ -n "${ACTIVATION_LANES:-}" ]; then
  # shellcheck source=/dev/null
  source "$ACTIVATION_LANES"
else
  step "install what is missing" 3600 bash scripts/install-deps.sh || {
    echo "=== FAILED after $(elapsed): install what is missing"
    exit 1
  }
fi

# Each lane in a process of its own, at its priority, its output in its log.
run_lane() {
  local name=$1 priority=$2
  (
    renice -n "$priority" -p "$BASHPID" >/dev/null
    echo "=== lane $name, nice $priority, starts ($(date +%T))"
    "lane_$name"
    echo "=== lane $name done ($(date +%T))"
  ) >"$logs/$name.log" 2>&1 &
}
run_lane compute 0
run_lane windows32 -20
run_lane windows64 -5
wait
# Nothing of the run outlives it: a step that timed out can leave Wine's
# programs and servers behind.
end_marked_processes

for lane in compute windows32 windows64; do
  echo "=== lane $lane"
  cat "$logs/$lane.log"
done
if [ -s "$logs/failed" ]; then
  echo "=== FAILED after $(elapsed):"
  sed 's/^/    /' "$logs/failed"
  exit 1
fi
echo "=== all lanes passed after $(elapsed)"
