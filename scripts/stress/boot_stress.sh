#!/usr/bin/env bash
# Boots many fresh Wine prefixes with the project's boot (testing/wine_prefix.py),
# to find out whether a boot can fail by chance, and why.
#   boot_stress.sh COUNT [AT_ONCE] [BUSY_LOOPS]
# Runs COUNT boots of new prefixes, AT_ONCE of them at a time, with
# BUSY_LOOPS shell loops spinning beside them. Each boot's log and standard
# error are kept under build/boot-stress/RUN/; the prefixes themselves are
# removed. Prints one line per boot, then the counts and the boot times;
# exits non-zero when any boot failed.
set -euo pipefail
cd "$(dirname "$0")/../.."
count=${1:?usage: boot_stress.sh COUNT [AT_ONCE] [BUSY_LOOPS]}
at_once=${2:-1}
busy=${3:-0}

run=build/boot-stress/$(date +%Y%m%d-%H%M%S)-n$count-j$at_once-b$busy
mkdir -p "$run"
run=$(realpath "$run")

busy_pids=()
for _ in $(seq 1 "$busy"); do
  (while :; do :; done) &
  busy_pids+=($!)
done
# shellcheck disable=SC2154 # pid is the trap's own loop variable
trap 'for pid in "${busy_pids[@]}"; do kill "$pid" 2>/dev/null || true; done' EXIT

# One boot: its status and its time.
boot_one() {
  local n=$1 folder="$run/$1" started status=0
  mkdir -p "$folder"
  started=$EPOCHREALTIME
  python3 testing/wine_prefix.py boot "$folder/wineprefix" >"$folder/stdout" \
    2>"$folder/stderr" || status=$?
  local took
  took=$(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }')
  python3 testing/wine_prefix.py stop "$folder/wineprefix" >/dev/null 2>&1 || true
  rm -rf "$folder/wineprefix"
  echo "$n status=$status seconds=$took" | tee "$folder/result"
}

started=$EPOCHREALTIME
for n in $(seq 1 "$count"); do
  boot_one "$n" &
  while [ "$(jobs -rp | wc -l)" -ge $((at_once + busy)) ]; do
    wait -n || true
  done
done
while [ "$(jobs -rp | wc -l)" -gt "$busy" ]; do
  wait -n || true
done

cat "$run"/*/result | python3 -c '
import sys, statistics
rows = [dict(f.split("=") for f in line.split()[1:]) for line in sys.stdin]
times = sorted(float(r["seconds"]) for r in rows)
failed = sum(r["status"] != "0" for r in rows)
print("boots: %d, failed: %d" % (len(rows), failed))
print("boot time: min %.1f s, median %.1f s, max %.1f s" % (times[0], statistics.median(times), times[-1]))
sys.exit(1 if failed else 0)
'
echo "total $(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.0f", b - a }') s; logs in $run"
