#!/usr/bin/env bash
# Measures the report loading and analysis against its targets:
#   1. report_bench, every shape from 4 KB to 64 MB: for each size, eight
#      times the bytes take at most ten times the time;
#   2. loading a realistic 64 MB report (file read included) next to Python
#      doing the same with decode('cp1252'), splitlines() and a CR LF join;
#   3. peak memory while loading that report;
#   4. the same linear-cost rule on instruction counts (callgrind), which do
#      not vary from run to run as times on a shared virtual machine do;
#   5. peak memory of the exe itself, the win64 build and the 32-bit release
#      under Wine, loading a 200 MB report of each encoding: ANSI and UTF-8 at
#      most 3x the file's size, UTF-16 at most 2x;
#   6. the largest report of each encoding that the 32-bit release loads
#      under Wine, and one byte more, which it must refuse with
#      "Error: Getting data.." (status 0 both times).
# Steps 1 to 4 measure the portable loader in a benchmark program of its own.
# Results go to build/bench/; the summary to standard output.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh >&2
command -v /usr/bin/time >/dev/null || { apt-get update -q && apt-get install -y -q time; } >&2
cmake --preset native >/dev/null
cmake --build --preset native --target report_bench load_report_driver instruction_driver \
  -j "$(nproc)" >/dev/null

out=build/bench
mkdir -p "$out"
bin=build/native/acquisition/bench

echo "=== 1. linear cost (report_bench)"
"$bin/report_bench" --benchmark_min_time="${BENCH_MIN_TIME:-0.1}" \
  --benchmark_repetitions="${BENCH_REPETITIONS:-3}" \
  --benchmark_out_format=json --benchmark_out="$out/report_bench.json" > "$out/report_bench.txt"
linear=0
python3 scripts/check_bench.py "$out/report_bench.json" || linear=1

echo "=== 2. throughput against Python, 64 MB realistic report (best of 5 each)"
report=$out/realistic-64MB.txt
python3 scripts/make_report.py $((64 << 20)) "$report"
best() { sort -n | head -1; }
cxx=$(for i in 1 2 3 4 5; do "$bin/load_report_driver" "$report" | awk '{print $6}'; done | best)
py=$(for i in 1 2 3 4 5; do python3 scripts/python_load_baseline.py "$report" | awk '{print $6}'; done | best)
# What merely writing fresh memory costs here: the file's bytes plus the
# UTF-16 text are three times the file's size, written once each.
floor=$(for i in 1 2 3; do "$bin/load_report_driver" --fresh-memory $((3 * (64 << 20))); done |
        awk '{print $6}' | best)
python3 - "$cxx" "$py" "$floor" <<'PY'
import sys
cxx, py, floor = (float(x) for x in sys.argv[1:4])
mb = 64 * 1.048576
print("load_report_driver %.3f s (%.0f MB/s), python3 %.3f s (%.0f MB/s): %.1fx as fast"
      % (cxx, mb / cxx, py, mb / py, py / cxx))
print("writing 192 MiB of fresh memory alone takes %.3f s here (%.0f%% of the load)"
      % (floor, 100 * floor / cxx))
PY

echo "=== 3. peak memory while loading the 64 MB report"
/usr/bin/time -v "$bin/load_report_driver" "$report" 2> "$out/time.txt" >/dev/null
peak_kb=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$out/time.txt")
python3 - "$peak_kb" "$report" <<'PY'
import os, sys
peak = int(sys.argv[1]) * 1024
size = os.path.getsize(sys.argv[2])
print("peak resident %.1f MB for a %.1f MB file: %.2fx its size" % (peak / 1e6, size / 1e6, peak / size))
PY
echo "=== 4. linear cost in instructions (callgrind: load and analyse, 16 KiB to 8 MiB)"
command -v valgrind >/dev/null || { apt-get update -q && apt-get install -y -q valgrind; } >&2
shapes=$("$bin/report_bench" --benchmark_list_tests | sed -n 's#^load/\([^/]*\)/4096$#\1#p')
for shape in $shapes; do
  counts=()
  for size in $((16 << 10)) $((128 << 10)) $((1 << 20)) $((8 << 20)); do
    counts+=("$(valgrind --tool=callgrind --callgrind-out-file=/dev/null --collect-atstart=no \
      --toggle-collect='*LoadAndAnalyse*' "$bin/instruction_driver" "$shape" "$size" 2>&1 >/dev/null |
      sed -n 's/.*Collected : //p')")
  done
  python3 - "$shape" "${counts[@]}" <<'PY' || linear=1
import sys
shape, counts = sys.argv[1], [int(c) for c in sys.argv[2:]]
ratios = [b / a for a, b in zip(counts, counts[1:])]
worst = max(ratios)
print("%-18s %s  worst 8x/1x %.2f %s" % (shape, " ".join("%12d" % c for c in counts), worst,
                                          "ok" if worst <= 10 else "SUPERLINEAR"))
sys.exit(0 if worst <= 10 else 1)
PY
done
echo "=== 5. peak memory of the exe under Wine, 200 MB report of each encoding"
for preset in win64 win32; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" --target activation-status -j "$(nproc)" >/dev/null
done
memory=0
echo "--- win64"
python3 scripts/exe_memory.py --exe build/win64/app/activation-status.exe \
  --wine /usr/lib/wine/wine64 || memory=1
echo "--- win32 (the release)"
python3 scripts/exe_memory.py --exe build/win32/app/activation-status.exe --wine wine || memory=1
echo "=== 6. the 32-bit release's largest report, and one byte more"
boundary=0
python3 scripts/exe_memory.py --exe build/win32/app/activation-status.exe --wine wine \
  --boundary || boundary=1
[ $linear -eq 0 ] && [ $memory -eq 0 ] && [ $boundary -eq 0 ]
