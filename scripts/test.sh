#!/usr/bin/env bash
# The README's test command: installs what the machine lacks, then runs
# every step that scripts/steps/CMakeLists.txt declares, through CTest, and
# ends with every step that failed or did not run (scripts/steps/
# step_summary.py). Each step's whole output is in build/test-logs/STEP.log;
# docs/testing.md, "How the test command runs", says what else is there.
# Every process of the run carries a mark, and a signal (HUP, INT, TERM) or
# the run's end ends every marked process. Exits non-zero when any step
# failed or did not run.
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
cd "$(dirname "$0")/.." || exit 1
# Debian's own programs before any other of the same name (a version
# manager's python3, say): the packages that scripts/install-deps.sh
# installs are Debian's.
export PATH="/usr/bin:$PATH"

# The run's time limits, in seconds, each set here alone: the install, the
# configuration of the steps, and the steps' run. CTest stops the steps
# steps_margin before their limit, naming each step it stops, so that the
# limit itself fires only when CTest hangs. scripts/steps/time_limits_test.py
# holds them, with the CI job's limit around them and the steps' own within.
install_limit=1800
configure_limit=300
steps_limit=3300
steps_margin=60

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
  run "install what is missing" "$install_limit" bash scripts/install-deps.sh
fi
# Ninja, as the presets use: a machine as fresh as Debian's container image
# has no make, which CMake's default generator needs.
run "configure the steps" "$configure_limit" cmake -G Ninja -S scripts/steps -B "$build/steps" \
  -DACTIVATION_STEP_RUNNER="${ACTIVATION_STEP_RUNNER:-}" \
  -DACTIVATION_STEP_TIMEOUT="${ACTIVATION_STEP_TIMEOUT:-}" \
  -DACTIVATION_TEST_LOGS="$logs"
# A suite's record of its failed tests is its last run's: none is left from
# an earlier run to be mistaken for this one's.
rm -f "$build"/*/Testing/Temporary/LastTestsFailed.log

echo "=== the steps ($(date +%T)); each step's whole output in $logs/STEP.log"
stop_time=$(date -d "+$((steps_limit - steps_margin)) seconds" +%H:%M:%S)
timeout --kill-after=30 "$steps_limit" ctest --test-dir "$build/steps" -j4 --no-tests=error \
  --stop-time "$stop_time" --output-on-failure --output-log "$logs/steps.log" --output-junit "$logs/junit.xml" \
  --test-output-size-passed 1000000000 --test-output-size-failed 1000000000 &
wait $!
status=$?
# Nothing of the run outlives it: a step that timed out can leave Wine's
# programs and servers behind.
end_marked_processes
python3 scripts/steps/step_summary.py --build "$build" --elapsed "$(elapsed)" --status "$status" \
  "$logs/junit.xml"
