#!/usr/bin/env bash
# Measures the report loading and analysis, as the exe loads a report (read
# into the block that becomes its text and decoded there), against targets
# that sound code meets on a noisy machine and broken code misses; every step
# says its target and fails when it is missed, when it measured nothing, when
# any run in it failed, or when it did not end within its time limit. Growth
# with size is gated by step 4's instruction counts, which do not vary from
# run to run; step 1's times, which do, are for information:
#   1. report_bench, every shape from 4 KiB to 64 MiB, built with the native
#      preset's flags (-O2) and with the release's (-Os): from each size to
#      eight times that size, how each load's and analysis's time as a
#      multiple of the floor of its own shape, measured in the same run,
#      grows (check_bench.py, for information; the step fails only when a
#      run fails); the least of 5 repetitions (3 from 2 MiB on) counts;
#   2. loading a realistic 64 MiB report from its file, fresh memory and all,
#      at most four times the time of its physical floor (reading the file
#      into a fresh block of the text's size and writing each unit once; the
#      load also decodes through a table and scans for line ends), the least
#      of 5 runs each; Python's load of the same file beside it, for
#      information;
#   3. peak memory while loading that report in one process: at most 2.5
#      times the file's size (the text's block is twice the file's size; a
#      second copy of the text would make it 4);
#   4. instruction counts (callgrind), which do not vary from run to run:
#      load and analyse every shape at 16 KiB to 8 MiB, eight times the bytes
#      in at most ten times the instructions;
#   5. peak memory of the exe itself, the win64 build and the 32-bit release
#      under Wine, loading a 200 MB report of each encoding, within the
#      multiples of the file's size that exe_memory.py's LIMITS set;
#   6. the largest report that the 32-bit release loads under Wine, found
#      by bisection (to within 16 MiB: the process's layout is random), every
#      report on the way loaded or refused with "Error: Getting data.."
#      (status 0); then each encoding loads a report 16 MiB below it and
#      refuses one that no string can hold.
# Steps 2 to 4 measure the release's flags. Steps 1 to 4 measure the
# portable loader in programs of their own.
#   scripts/bench/bench.sh [STEP...]    (the steps given, or all six)
# It builds in folders of its own (build/bench-*), never in the test
# command's. Results go to build/bench/; the summary to standard output; the
# exit status is non-zero when any step failed.
set -euo pipefail
cd "$(dirname "$0")/../.."

bash scripts/install-deps.sh >&2
command -v /usr/bin/time >/dev/null || { timeout 900 apt-get update -q && timeout 1800 apt-get install -y -q time; } >&2
# Two builds of the benchmarks: the native preset's flags, and the release's.
declare -A build=([O2]=build/bench-native [Os]=build/bench-release)
cmake --preset native -B "${build[O2]}" -DBUILD_TESTING=OFF --no-warn-unused-cli >/dev/null
cmake --preset native -B "${build[Os]}" -DCMAKE_BUILD_TYPE=MinSizeRel -DBUILD_TESTING=OFF \
  --no-warn-unused-cli >/dev/null
for flags in O2 Os; do
  cmake --build "${build[$flags]}" --target report_bench load_report_driver instruction_driver \
    -j "$(nproc)" >/dev/null
done
bin=${build[Os]}/acquisition/bench

out=build/bench
mkdir -p "$out"
failed=()
# The steps asked for on the command line, or every step.
steps=${*:-1 2 3 4 5 6}
wanted() { [[ " $steps " == *" $1 "* ]]; }
report=$out/realistic-64MB.txt
if wanted 2 || wanted 3; then
  python3 scripts/bench/make_report.py $((64 << 20)) "$report"
fi
if wanted 1; then
echo "=== 1. cost against the floor (report_bench; for information: how load/floor grows per 8x bytes)"
# Sizes up to 1 MiB first: a cost far beyond linear shows there, or ends
# that pass at its limit, where the larger sizes would take hours; then they
# are not measured. Then the larger sizes, shown with the smaller ones. A run
# that fails ends the step, failed.
small='/(4096|8192|16384|32768|65536|131072|262144|524288|1048576)$'
large='/(2097152|4194304|8388608|16777216|33554432|67108864)$'
for flags in O2 Os; do
  for pass in small large; do
    filter=$([ $pass = small ] && echo "$small" || echo "$large")
    limit=$([ $pass = small ] && echo 600 || echo 1800)
    if ! timeout "$limit" "${build[$flags]}/acquisition/bench/report_bench" \
        --benchmark_filter="$filter" --benchmark_min_time="${BENCH_MIN_TIME:-0.1}" \
        --benchmark_repetitions="$([ $pass = small ] && echo 5 || echo 3)" \
        --benchmark_out_format=json --benchmark_out="$out/report_bench-$flags-$pass.json" \
        >"$out/report_bench-$flags-$pass.txt" 2>&1; then
      echo "-$flags: report_bench ($pass sizes) failed or did not end within $limit s"
      failed+=(1)
      break 2
    fi
    # check_bench.py's verdict is information; its own failure to read what
    # report_bench wrote (status 2) is not.
    if [ $pass = small ]; then
      verdict=0
      python3 scripts/bench/check_bench.py --label "-$flags, up to 1 MiB" \
        "$out/report_bench-$flags-small.json" >"$out/check-$flags-small.txt" || verdict=$?
      if [ $verdict -ne 0 ]; then
        cat "$out/check-$flags-small.txt"
        [ $verdict -eq 1 ] || { failed+=(1); break 2; }
        echo "-$flags: grows beyond linear up to 1 MiB; larger sizes not measured"
        continue 2
      fi
    else
      verdict=0
      python3 scripts/bench/check_bench.py --label "-$flags" \
        "$out/report_bench-$flags-small.json" "$out/report_bench-$flags-large.json" || verdict=$?
      [ $verdict -le 1 ] || failed+=(1)
    fi
  done
done
fi
if wanted 2; then
echo "=== 2. loading a 64 MiB realistic report against its physical floor, least of 5 (target: at most 4x)"
# The least of five runs of a command that prints "... seconds S": S. Fails,
# saying which, when a run fails, does not end within 300 s or prints no
# time.
least() {
  local run value values=()
  for run in 1 2 3 4 5; do
    if ! value=$(timeout 300 "$@" | awk '$5 == "seconds" {print $6}') || [ -z "$value" ]; then
      echo "run $run of $*: failed, timed out or printed no time" >&2
      return 1
    fi
    values+=("$value")
  done
  printf '%s\n' "${values[@]}" | sort -g | head -1
}
if load=$(least "$bin/load_report_driver" "$report") &&
  floor=$(least "$bin/load_report_driver" --floor "$report") &&
  buffer=$(least "$bin/load_report_driver" --buffer "$report") &&
  py=$(least python3 scripts/bench/python_load_baseline.py "$report"); then
python3 - "$load" "$floor" "$buffer" "$py" <<'PY' || failed+=(2)
import sys
try:
    load, floor, buffer, py = (float(x) for x in sys.argv[1:5])
except ValueError:
    sys.exit("measured nothing: %r" % (sys.argv[1:5],))
ratio = load / floor
print("load %.3f s, floor %.3f s: %.2fx the floor: %s"
      % (load, floor, ratio, "ok" if ratio <= 4 else "MISSED (target 4x)"))
print("for information: through a buffer of its own (multi-byte code pages) %.3f s = %.2fx the "
      "floor; python3 %.3f s, %.1fx the load's time" % (buffer, buffer / floor, py, py / load))
sys.exit(0 if ratio <= 4 else 1)
PY
else
  failed+=(2)
fi
fi
if wanted 3; then
echo "=== 3. peak memory while loading the 64 MiB report (target: at most 2.5x its size)"
# Only a load that succeeded has a peak worth judging.
if ! timeout 300 /usr/bin/time -v "$bin/load_report_driver" "$report" 2>"$out/time.txt" >/dev/null
then
  echo "the load failed or did not end within 300 s:"
  tail -n 5 "$out/time.txt"
  failed+=(3)
else
peak_kb=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$out/time.txt")
python3 - "$peak_kb" "$report" <<'PY' || failed+=(3)
import os, sys
if not sys.argv[1].isdigit():
    sys.exit("measured nothing")
peak = int(sys.argv[1]) * 1024
size = os.path.getsize(sys.argv[2])
ratio = peak / size
print("peak resident %.1f MB for a %.1f MB file: %.2fx its size: %s"
      % (peak / 1e6, size / 1e6, ratio, "ok" if ratio <= 2.5 else "OVER"))
sys.exit(0 if ratio <= 2.5 else 1)
PY
fi
fi
if wanted 4; then
echo "=== 4. linear cost in instructions (callgrind: load and analyse, 16 KiB to 8 MiB; target: 10x)"
command -v valgrind >/dev/null || { timeout 900 apt-get update -q && timeout 1800 apt-get install -y -q valgrind; } >&2
shapes=$("$bin/report_bench" --benchmark_list_tests | sed -n 's#^load/\([^/]*\)/4096$#\1#p')
if [ -z "$shapes" ]; then
  echo "no shapes found: measured nothing"
  failed+=(4)
fi
for shape in $shapes; do
  counts=()
  for size in $((16 << 10)) $((128 << 10)) $((1 << 20)) $((8 << 20)); do
    # A size that grew more than tenfold ends the shape's run: the next would
    # take hours under callgrind.
    if [ ${#counts[@]} -ge 2 ] &&
      [ "${counts[-1]:-0}" -gt $((10 * ${counts[-2]:-0})) ] 2>/dev/null; then
      break
    fi
    # valgrind ends with the driver's status: a load that failed, or a run
    # that did not end, counts nothing.
    if ! timeout 600 valgrind --tool=callgrind --callgrind-out-file=/dev/null --collect-atstart=no \
      --toggle-collect='*LoadAndAnalyse*' "$bin/instruction_driver" "$shape" "$size" \
      2>"$out/callgrind.txt" >/dev/null; then
      echo "$shape at $size bytes: the driver failed or did not end within 600 s:"
      tail -n 3 "$out/callgrind.txt"
      counts+=(failed)
      break
    fi
    counts+=("$(sed -n 's/.*Collected : //p' "$out/callgrind.txt")")
  done
  python3 - "$shape" "${counts[@]}" <<'PY' || failed+=(4)
import sys
shape, counts = sys.argv[1], sys.argv[2:]
if len(counts) < 2 or not all(c.isdigit() and int(c) > 0 for c in counts):
    sys.exit("%s: measured nothing: %r" % (shape, counts))
counts = [int(c) for c in counts]
ratios = [b / a for a, b in zip(counts, counts[1:])]
worst = max(ratios)
if len(counts) < 4 and worst <= 10:
    sys.exit("%s: measured only %d sizes: %r" % (shape, len(counts), counts))
print("%-18s %s  worst 8x/1x %.2f %s" % (shape, " ".join("%12d" % c for c in counts), worst,
                                          "ok" if worst <= 10 else "SUPERLINEAR"))
sys.exit(0 if worst <= 10 else 1)
PY
done
fi
# The exes, without their tests, in folders of their own.
build_exes() {
  for preset in win64 win32; do
    cmake --preset "$preset" -B "build/bench-$preset" -DBUILD_TESTING=OFF >/dev/null
    cmake --build "build/bench-$preset" --target activation-status -j "$(nproc)" >/dev/null
  done
}
if wanted 5; then
echo "=== 5. peak memory of the exe under Wine, 200 MB report of each encoding"
build_exes
echo "--- win64"
python3 scripts/bench/exe_memory.py --exe build/bench-win64/app/activation-status.exe \
  --wine /usr/lib/wine/wine64 || failed+=(5)
echo "--- win32 (the release)"
python3 scripts/bench/exe_memory.py --exe build/bench-win32/app/activation-status.exe --wine wine ||
  failed+=(5)
fi
if wanted 6; then
echo "=== 6. the 32-bit release's largest report (to within 16 MiB), each encoding below it, and one no string can hold"
build_exes
python3 scripts/bench/exe_memory.py --exe build/bench-win32/app/activation-status.exe --wine wine \
  --boundary || failed+=(6)
fi
if [ ${#failed[@]} -gt 0 ]; then
  echo "bench: steps failed: $(printf '%s\n' "${failed[@]}" | sort -u | tr '\n' ' ')"
  exit 1
fi
echo "bench: every target met"
