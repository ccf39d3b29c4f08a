#!/usr/bin/env python3
"""Reads report_bench's JSON output and checks that every benchmark's cost is
linear: for each size and eight times that size, the time grows at most
tenfold. Prints the worst ratio of every benchmark and the 64 MB throughputs.
With repetitions, each size counts with its fastest repetition: a virtual
machine's noise only ever adds time.

    check_bench.py BENCH.json
"""
import collections
import json
import sys

LIMIT = 10.0


def main():
    runs = json.load(open(sys.argv[1]))["benchmarks"]
    times = collections.defaultdict(dict)
    speed = {}
    for run in runs:
        if run.get("run_type", "iteration") != "iteration":
            continue
        family, size = run["run_name"].rsplit("/", 1)
        size = int(size)
        if size not in times[family] or run["real_time"] < times[family][size]:
            times[family][size] = run["real_time"]
            if size == 64 << 20:
                speed[family] = run["bytes_per_second"] / 1e6
    failed = False
    print("%-28s %12s %10s %14s" % ("benchmark", "worst 8x/1x", "at size", "64 MB in MB/s"))
    for family, by_size in sorted(times.items()):
        worst, worst_size = 0.0, 0
        for size, t in by_size.items():
            if size * 8 in by_size:
                ratio = by_size[size * 8] / t
                if ratio > worst:
                    worst, worst_size = ratio, size
        verdict = "ok" if worst <= LIMIT else "SUPERLINEAR"
        failed |= worst > LIMIT
        print("%-28s %12.2f %10d %14.0f  %s" % (family, worst, worst_size, speed.get(family, 0), verdict))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
