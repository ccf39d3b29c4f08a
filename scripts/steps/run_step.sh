#!/usr/bin/env bash
# Runs one step of the test command: its output passes on to CTest as it
# comes and is kept whole, as it comes, in a log of the step's own. The step
# ends as its command ended: with its exit status, or killed by the same
# signal when a signal ended it (bash gives such a status as 128 + the
# signal's number), so that CTest names a killed step as killed.
#   run_step.sh LOG COMMAND [ARGUMENT...]
set -uo pipefail
if [ $# -lt 2 ]; then
  echo "usage: run_step.sh LOG COMMAND [ARGUMENT...]" >&2
  exit 2
fi
log=$1
shift
mkdir -p "$(dirname "$log")" || { echo "run_step: cannot make the folder of $log" >&2; exit 1; }
# tee -p: should CTest stop reading, the log still gets everything.
"$@" </dev/null 2>&1 | tee -p "$log"
status=${PIPESTATUS[0]}
if [ "$status" -gt 128 ] && [ "$status" -le $((128 + 64)) ]; then
  trap - $((status - 128)) 2>/dev/null
  kill -s $((status - 128)) $$
fi
exit "$status"
