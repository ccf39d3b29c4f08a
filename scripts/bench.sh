#!/usr/bin/env bash
# Measures the report loading and analysis, as the exe loads a report (read
# into the block that becomes its text and decoded there), against targets;
# every step says its target and fails when it is missed or when it measured
# nothing:
#   1. report_bench, every shape from 4 KB to 64 MB: for each size, eight
#      times the bytes take at most ten times the time (check_bench.py), with
#      each load's time as a multiple of the floor under any loader (read the
#      bytes, write the text once) and the buffer path of multi-byte ANSI
#      code pages beside it;
#   2. loading a realistic 64 MB report (file read included) at least ten
#      times as fast as Python doing the same with decode('cp1252'),
#      splitlines() and a CR LF join;
#   3. peak memory while loading that report in one process: under six times
#      the file's size;
#   4. the linear-cost rule of step 1 on instruction counts (callgrind), which
#      do not vary from run to run as times on a shared virtual machine do;
#   5. peak memory of the exe itself, the win64 build and the 32-bit release
#      under Wine, loading a 200 MB report of each encoding: ANSI and UTF-8 at
#      most 3x the file's size, UTF-16 at most 2x;
#   6. the largest report of each encoding that the 32-bit release loads
#      under Wine, and one byte more, which it must refuse with
#      "Error: Getting data.." (status 0 both times).
# Steps 1 to 4 measure the portable loader in programs of their own.
#   scripts/bench.sh [STEP...]    (the steps given, or all six)
# Results go to build/bench/; the summary to standard output; the exit status
# is non-zero when any step failed.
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

failed=()
# The steps asked for on the command line, or every step.
steps=${*:-1 2 3 4 5 6}
wanted() { [[ " $steps " == *" $1 "* ]]; }
report=$out/realistic-64MB.txt
if wanted 2 || wanted 3; then
  python3 scripts/make_report.py $((64 << 20)) "$report"
fi
if wanted 1; then
echo "=== 1. linear cost (report_bench; target: 8x the bytes in at most 10x the time)"
"$bin/report_bench" --benchmark_min_time="${BENCH_MIN_TIME:-0.1}" \
  --benchmark_repetitions="${BENCH_REPETITIONS:-3}" \
  --benchmark_out_format=json --benchmark_out="$out/report_bench.json" > "$out/report_bench.txt"
python3 scripts/check_bench.py "$out/report_bench.json" || failed+=(1)

fi
if wanted 2; then
echo "=== 2. throughput against Python, 64 MB realistic report, best of 5 each (target: 10x)"
# The best of five runs of a command that prints "... seconds S": S, or
# nothing when a run printed none.
best() {
  for _ in 1 2 3 4 5; do "$@" | awk '$5 == "seconds" {print $6}'; done | sort -n | head -1
}
cxx=$(best "$bin/load_report_driver" "$report")
cxx_buffer=$(best "$bin/load_report_driver" --buffer "$report")
py=$(best python3 scripts/python_load_baseline.py "$report")
# What merely writing fresh memory costs here: the block that an ANSI
# report's text is read and decoded into, twice the file's size.
floor=$(best "$bin/load_report_driver" --fresh-memory $((2 * (64 << 20))))
python3 - "$cxx" "$cxx_buffer" "$py" "$floor" <<'PY' || failed+=(2)
import sys
try:
    cxx, cxx_buffer, py, floor = (float(x) for x in sys.argv[1:5])
except ValueError:
    sys.exit("measured nothing: %r" % (sys.argv[1:5],))
mb = 64 * 1.048576
ratio = py / cxx
print("load_report_driver %.3f s (%.0f MB/s), python3 %.3f s (%.0f MB/s): %.1fx as fast: %s"
      % (cxx, mb / cxx, py, mb / py, ratio, "ok" if ratio >= 10 else "MISSED (target 10x)"))
print("through a buffer of its own (multi-byte code pages): %.3f s, %.1fx Python's speed"
      % (cxx_buffer, py / cxx_buffer))
print("writing 128 MiB of fresh memory alone takes %.3f s here (%.0f%% of the load)"
      % (floor, 100 * floor / cxx))
sys.exit(0 if ratio >= 10 else 1)
PY

fi
if wanted 3; then
echo "=== 3. peak memory while loading the 64 MB report (target: under 6x its size)"
/usr/bin/time -v "$bin/load_report_driver" "$report" 2> "$out/time.txt" >/dev/null
peak_kb=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$out/time.txt")
python3 - "$peak_kb" "$report" <<'PY' || failed+=(3)
import os, sys
if not sys.argv[1].isdigit():
    sys.exit("measured nothing")
peak = int(sys.argv[1]) * 1024
size = os.path.getsize(sys.argv[2])
ratio = peak / size
print("peak resident %.1f MB for a %.1f MB file: %.2fx its size: %s"
      % (peak / 1e6, size / 1e6, ratio, "ok" if ratio < 6 else "OVER"))
sys.exit(0 if ratio < 6 else 1)
PY
fi
if wanted 4; then
echo "=== 4. linear cost in instructions (callgrind: load and analyse, 16 KiB to 8 MiB; target: 10x)"
command -v valgrind >/dev/null || { apt-get update -q && apt-get install -y -q valgrind; } >&2
shapes=$("$bin/report_bench" --benchmark_list_tests | sed -n 's#^load/\([^/]*\)/4096$#\1#p')
if [ -z "$shapes" ]; then
  echo "no shapes found: measured nothing"
  failed+=(4)
fi
for shape in $shapes; do
  counts=()
  for size in $((16 << 10)) $((128 << 10)) $((1 << 20)) $((8 << 20)); do
    counts+=("$(valgrind --tool=callgrind --callgrind-out-file=/dev/null --collect-atstart=no \
      --toggle-collect='*LoadAndAnalyse*' "$bin/instruction_driver" "$shape" "$size" 2>&1 >/dev/null |
      sed -n 's/.*Collected : //p')")
  done
  python3 - "$shape" "${counts[@]}" <<'PY' || failed+=(4)
import sys
shape, counts = sys.argv[1], sys.argv[2:]
if len(counts) != 4 or not all(c.isdigit() and int(c) > 0 for c in counts):
    sys.exit("%s: measured nothing: %r" % (shape, counts))
counts = [int(c) for c in counts]
ratios = [b / a for a, b in zip(counts, counts[1:])]
worst = max(ratios)
print("%-18s %s  worst 8x/1x %.2f %s" % (shape, " ".join("%12d" % c for c in counts), worst,
                                          "ok" if worst <= 10 else "SUPERLINEAR"))
sys.exit(0 if worst <= 10 else 1)
PY
done
fi
build_exes() {
  for preset in win64 win32; do
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" --target activation-status -j "$(nproc)" >/dev/null
  done
}
if wanted 5; then
echo "=== 5. peak memory of the exe under Wine, 200 MB report of each encoding"
build_exes
echo "--- win64"
python3 scripts/exe_memory.py --exe build/win64/app/activation-status.exe \
  --wine /usr/lib/wine/wine64 || failed+=(5)
echo "--- win32 (the release)"
python3 scripts/exe_memory.py --exe build/win32/app/activation-status.exe --wine wine || failed+=(5)
fi
if wanted 6; then
echo "=== 6. the 32-bit release's largest report, and one byte more"
build_exes
python3 scripts/exe_memory.py --exe build/win32/app/activation-status.exe --wine wine \
  --boundary || failed+=(6)
fi
if [ ${#failed[@]} -gt 0 ]; then
  echo "bench: steps failed: $(printf '%s\n' "${failed[@]}" | sort -u | tr '\n' ' ')"
  exit 1
fi
echo "bench: every target met"
