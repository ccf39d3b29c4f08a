#!/usr/bin/env bash
# Runs every fuzz target for SECONDS seconds each (default 600), both at once,
# on the corpus grown so far plus the seeds, and prints each target's closing
# statistics (executions, coverage, corpus) and any finding.
#   scripts/stress/fuzz.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds=${1:-600}

bash scripts/install-deps.sh >&2
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$(nproc)" >/dev/null

run() {
  local name=$1 binary=$2
  shift 2
  "$binary" -max_total_time="$seconds" -print_final_stats=1 -max_len=4096 \
    -artifact_prefix="build/fuzz/$name-" "build/fuzz/$name" "$@" > "build/fuzz/$name.log" 2>&1
}
mkdir -p build/fuzz/fuzz_extract_value build/fuzz/fuzz_report_bytes
status=0
run fuzz_extract_value build/fuzz/analysis/fuzz/fuzz_extract_value analysis/fuzz/seeds &
first=$!
run fuzz_report_bytes build/fuzz/acquisition/fuzz/fuzz_report_bytes \
  testing/reports acquisition/fuzz/seeds &
second=$!
wait $first || status=1
wait $second || status=1
for name in fuzz_extract_value fuzz_report_bytes; do
  echo "=== $name ($seconds s)"
  grep -E "stat::number_of_executed_units|stat::peak_rss_mb|cov:|ERROR|SUMMARY" "build/fuzz/$name.log" | tail -4
done
ls build/fuzz/*-crash-* build/fuzz/*-leak-* build/fuzz/*-timeout-* 2>/dev/null && status=1
exit $status
