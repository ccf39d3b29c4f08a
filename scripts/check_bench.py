#!/usr/bin/env python3
"""Reads report_bench's JSON output and checks that every load and analysis
costs in step with the floor of its own shape, measured in the same run (the
least work any loader must do: read the bytes, write the text once): from
each size of at least FROM_SIZE to eight times that size, its time as a
multiple of the floor's may grow at most GROWTH_LIMIT-fold. Linear code stays near 1 whatever the
caches do, since the floor meets the same caches; code whose cost grows with
the square of the size grows about 8-fold. Each size counts with its fastest
repetition: noise on a shared machine only ever adds time.

Prints every family's worst growth and, for every shape, the load's time as
a multiple of the floor's at 16 KiB, 1 MiB and 64 MiB. Fails when a family
grows too fast, or when the file holds no benchmark at all.

    check_bench.py BENCH.json [LABEL]
"""
import collections
import json
import sys

# Times here vary up to 2x from run to run; the least of the repetitions of
# each side leaves far less, and a cost beyond linear shows as 8x.
GROWTH_LIMIT = 3.0
# Below this the floor takes a few microseconds or less, and a fixed cost
# (an allocation) or the timer's grain can outweigh the work measured.
FROM_SIZE = 64 << 10
FLOOR_SIZES = [16 << 10, 1 << 20, 64 << 20]


def size_name(size):
    return "%d MiB" % (size >> 20) if size >= 1 << 20 else "%d KiB" % (size >> 10)


def fastest(runs):
    """{family: {size: least real time}} of the runs' iterations."""
    times = collections.defaultdict(dict)
    for run in runs:
        if run.get("run_type", "iteration") != "iteration":
            continue
        family, size = run["run_name"].rsplit("/", 1)
        size = int(size)
        if size not in times[family] or run["real_time"] < times[family][size]:
            times[family][size] = run["real_time"]
    return times


def main():
    label = sys.argv[2] if len(sys.argv) > 2 else sys.argv[1]
    times = fastest(json.load(open(sys.argv[1]))["benchmarks"])
    if not times:
        print("%s: no benchmark results" % label)
        return 1
    failed = False
    print("%s: time as a multiple of its shape's floor, worst growth from a size of %s "
          "or more to 8x (limit %.1f)" % (label, size_name(FROM_SIZE), GROWTH_LIMIT))
    for family, by_size in sorted(times.items()):
        kind, shape = family.split("/", 1)
        if kind == "floor":
            continue
        floor = times.get("floor/" + shape, {})
        ratio = {size: t / floor[size] for size, t in by_size.items() if size in floor}
        growths = [(ratio[size * 8] / ratio[size], size) for size in ratio
                   if size >= FROM_SIZE and size * 8 in ratio]
        if not growths:
            print("%-28s no floor measured beside it" % family)
            failed = True
            continue
        worst, at = max(growths)
        verdict = "ok" if worst <= GROWTH_LIMIT else "GROWS FASTER THAN ITS FLOOR"
        failed |= worst > GROWTH_LIMIT
        print("%-28s %6.2f from %-8s %s" % (family, worst, size_name(at), verdict))
    print()
    print("%-20s %s" % ("load / floor", "  ".join("%8s" % size_name(s) for s in FLOOR_SIZES)))
    for family in sorted(f for f in times if f.startswith("load/")):
        floor = times.get("floor/" + family.split("/", 1)[1], {})
        cells = ["%7.2fx" % (times[family][s] / floor[s]) if s in floor and s in times[family]
                 else "%8s" % "-" for s in FLOOR_SIZES]
        print("%-20s %s" % (family.split("/", 1)[1], "  ".join(cells)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
