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
# The steps, what each needs, their time limits and priorities are declared
# in scripts/steps/CMakeLists.txt, and CTest runs them, four at a time. This
# script does only what CTest cannot: it installs what is missing, marks
# every process of the run, and ends every marked process on SIGHUP, SIGINT
# or SIGTERM and at the end. What the run leaves in build/test-logs: each
# step's whole output in STEP.log; the steps in junit.xml and CTest's own
# record of them (which started, how each ended, the output of those that
# failed) in steps.log; every CTest test of each preset's suite in
# tests.PRESET.junit.xml, and every GoogleTest case in gtest/PRESET/. The
# last lines name every step that failed or did not run; under one that ran
# and failed, its time, its failed tests and its log. Exits non-zero when any
# step failed or did not run.
#
# For the test command's own tests (scripts/steps/test_command_test.py):
# ACTIVATION_STEP_RUNNER names a program that runs every step instead (the
# install is skipped), ACTIVATION_STEP_TIMEOUT every step's time limit,
# ACTIVATION_TEST_BUILD another folder for build/steps and build/test-logs.
set -uo pipefail

# Every process of this run, Wine's servers and the programs they keep
# included, carries a mark in its environment: a signal, and the end of the
# run, end all that carry it. A run started inside another (the test
# command's own tests) adds its own mark to the one it inherits, so that
# each run ends its own processes and the outer one the inner one's too.
if [ "${ACTIVATION_TEST_MARKED:-}" != "$$" ]; then
  run_mark="$$-$RANDOM$RANDOM"
  exec env ACTIVATION_TEST_RUN="${ACTIVATION_TEST_RUN:+$ACTIVATION_TEST_RUN,}$run_mark" \
    ACTIVATION_TEST_MARK="$run_mark" ACTIVATION_TEST_MARKED="$$" bash "$0" "$@"
fi
run_mark=$ACTIVATION_TEST_MARK
cd "$(dirname "$0")/.."

build=${ACTIVATION_TEST_BUILD:-build}
logs=$build/test-logs
rm -rf "$logs" "$build/steps"
mkdir -p "$logs"
logs=$(cd "$logs" && pwd)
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
  trap - HUP INT TERM
  echo "=== interrupted after $(elapsed): ending every process of the run" >&2
  end_marked_processes
  end_marked_processes  # whatever was being started during the first pass
  exit 130
}
trap on_signal HUP INT TERM

# run NAME SECONDS COMMAND...: runs COMMAND with a time limit, in the
# background so that a signal is handled at once rather than after it ends;
# a failure ends the run, named.
run() {
  local name=$1 limit=$2 status
  shift 2
  echo "=== $name ($(date +%T))"
  timeout --kill-after=30 "$limit" "$@" &
  wait $!
  status=$?
  if [ $status -ne 0 ]; then
    end_marked_processes
    echo "=== FAILED after $(elapsed): $name: exit status $status"
    exit 1
  fi
}

if [ -z "${ACTIVATION_STEP_RUNNER:-}" ]; then
  run "install what is missing" 3600 bash scripts/install-deps.sh
fi
# Ninja, as the presets use: a machine as fresh as Debian's container image
# has no make, which CMake's default generator needs.
run "configure the steps" 300 cmake -G Ninja -S scripts/steps -B "$build/steps" \
  -DACTIVATION_STEP_RUNNER="${ACTIVATION_STEP_RUNNER:-}" \
  -DACTIVATION_STEP_TIMEOUT="${ACTIVATION_STEP_TIMEOUT:-}" \
  -DACTIVATION_TEST_LOGS="$logs"
# A suite's record of its failed tests is its last run's: none is left from
# an earlier run to be mistaken for this one's.
rm -f "$build"/*/Testing/Temporary/LastTestsFailed.log

echo "=== the steps ($(date +%T)); each step's whole output in $logs/STEP.log"
# Within CI's 90 minutes, whatever hangs.
timeout --kill-after=30 5000 ctest --test-dir "$build/steps" -j4 --no-tests=error \
  --output-on-failure --output-log "$logs/steps.log" --output-junit "$logs/junit.xml" \
  --test-output-size-passed 1000000000 --test-output-size-failed 1000000000 &
wait $!
status=$?
# Nothing of the run outlives it: a step that timed out can leave Wine's
# programs and servers behind.
end_marked_processes
python3 scripts/steps/step_summary.py --build "$build" --elapsed "$(elapsed)" --status "$status" \
  "$logs/junit.xml"
