#!/usr/bin/env python3
"""Reads report_bench's JSON output and checks that every benchmark's cost is
linear: for each size and eight times that size, the time grows at most
tenfold. Prints the worst ratio of every benchmark and the 64 MB throughputs,
and for every shape the load's time as a multiple of the floor's (the least
work any loader must do: read the bytes, write the text once). Fails when
the file holds no benchmark at all. With repetitions, each size counts with
its fastest repetition: a virtual machine's noise only ever adds time.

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
    if not times:
        print("no benchmark results in %s" % sys.argv[1])
        return 1
    failed = False
    print("%-28s %12s %10s %14s" % ("benchmark", "worst 8x/1x", "at size", "64 MB in MB/s"))
    for family, by_size in sorted(times.items()):
        worst, worst_size = 0.0, 0
        for size, t in by_size.items():
            if size * 8 in by_size:
                ratio = by_size[size * 8] / t
                if ratio > worst:
                    worst, worst_size = ratio, size
        if family.startswith("floor/"):
            # The floor is the yardstick, not code under test: a plain copy
            # whose time steps up wherever the data outgrows a cache.
            verdict = "(floor)"
        else:
            verdict = "ok" if worst <= LIMIT else "SUPERLINEAR"
            failed |= worst > LIMIT
        print("%-28s %12.2f %10d %14.0f  %s" % (family, worst, worst_size, speed.get(family, 0), verdict))
    print()
    print("%-20s %s" % ("load / floor", "  ".join("%8s" % size_name(size) for size in FLOOR_SIZES)))
    for family in sorted(f for f in times if f.startswith("load/")):
        floor = times.get("floor/" + family.split("/", 1)[1], {})
        ratios = ["%7.2fx" % (times[family][size] / floor[size])
                  if size in floor and size in times[family] else "%8s" % "-"
                  for size in FLOOR_SIZES]
        print("%-20s %s" % (family.split("/", 1)[1], "  ".join(ratios)))
    return 1 if failed else 0


FLOOR_SIZES = [16 << 10, 1 << 20, 64 << 20]


def size_name(size):
    return "%d MiB" % (size >> 20) if size >= 1 << 20 else "%d KiB" % (size >> 10)


if __name__ == "__main__":
    sys.exit(main())
