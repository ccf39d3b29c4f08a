#!/usr/bin/env bash
# Runs one step of the test command: its output passes on to CTest as it
# comes and is kept whole, as it comes, in a log of the step's own. The step
# ends as its command ended: with its exit status, or killed by the same
# signal when a signal ended it (bash gives such a status as 128 + the
# signal's number), so that CTest names a killed step as killed.
#   [ACTIVATION_STEP_BUDGET=SECONDS] run_step.sh LOG COMMAND [ARGUMENT...]
set -uo pipefail
if [ $# -lt 2 ]; then
  echo "usage: run_step.sh LOG COMMAND [ARGUMENT...]" >&2
  exit 2
fi
log=$1
shift
mkdir -p "$(dirname "$log")" || { echo "run_step: cannot make the folder of $log" >&2; exit 1; }
# The step's own work ends by its deadline, ACTIVATION_STEP_BUDGET seconds
# from now (scripts/steps/CMakeLists.txt): the programs it runs read it, and
# an argument @STOP_TIME@ becomes that time of day, for CTest's --stop-time.
if [ -n "${ACTIVATION_STEP_BUDGET:-}" ]; then
  ACTIVATION_STEP_DEADLINE=$(($(date +%s) + ACTIVATION_STEP_BUDGET))
  export ACTIVATION_STEP_DEADLINE
fi
command=()
for argument in "$@"; do
  if [ "$argument" = @STOP_TIME@ ]; then
    if [ -z "${ACTIVATION_STEP_DEADLINE:-}" ]; then
      echo "run_step: @STOP_TIME@ needs ACTIVATION_STEP_BUDGET" >&2
      exit 2
    fi
    argument=$(date -d "@$ACTIVATION_STEP_DEADLINE" +%H:%M:%S) ||
      { echo "run_step: no time of day for the deadline $ACTIVATION_STEP_DEADLINE" >&2; exit 2; }
  fi
  command+=("$argument")
done
# tee -p: should CTest stop reading, the log still gets everything.
"${command[@]}" </dev/null 2>&1 | tee -p "$log"
status=${PIPESTATUS[0]}
if [ "$status" -gt 128 ] && [ "$status" -le $((128 + 64)) ]; then
  trap - $((status - 128)) 2>/dev/null
  kill -s $((status - 128)) $$
fi
exit "$status"
