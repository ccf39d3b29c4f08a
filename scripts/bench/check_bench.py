#!/usr/bin/env python3
"""Reads report_bench's JSON output and checks that every load and analysis
costs in step with the floor of its own shape, measured in the same run (the
least work the in-place load must do: the bytes copied into the text's
block, each unit written once): from each size of at least FROM_SIZE to
eight times that size, its time as a multiple of the floor's may grow at
most GROWTH_LIMIT-fold. Linear code stays near 1 whatever the caches do,
since the floor meets the same caches in the same memory; code whose cost
grows with the square of the size grows about 8-fold. Each size counts with
its fastest repetition: noise on a shared machine only ever adds time.

Prints every family's worst growth and, for every shape, the load's time as
a multiple of the floor's at 16 KiB, 1 MiB and 64 MiB. Exits 1 when a
family grows too fast (which bench.sh shows for information: times vary
from run to run, and instruction counts gate growth), 2 when it measured
nothing: a file that cannot be read, no benchmark at all, or a family with
no floor beside it.

    check_bench.py [--label LABEL] BENCH.json...   (the runs of one build)
"""
import collections
import json
import sys

# A growth is the quotient of four times, each the least of its
# repetitions, and times vary from run to run with what else the machine
# does: a linear cost shows near 1, one that grows with the square of the
# size as 8, and the limit lies between them with room for that noise.
GROWTH_LIMIT = 4.0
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
    # By hand: a label may begin with "-" (the flags it names).
    arguments = sys.argv[1:]
    label = None
    if len(arguments) >= 2 and arguments[0] == "--label":
        label, arguments = arguments[1], arguments[2:]
    if not arguments or any(a.startswith("--") for a in arguments):
        print(__doc__.strip().splitlines()[-1].strip(), file=sys.stderr)
        return 2
    label = label or " ".join(arguments)
    runs = []
    for results in arguments:
        try:
            with open(results) as file:
                runs += json.load(file)["benchmarks"]
        except (OSError, ValueError, KeyError) as error:
            print("%s: %s: no benchmark results: %s" % (label, results, error))
            return 2
    times = fastest(runs)
    if not times:
        print("%s: no benchmark results" % label)
        return 2
    failed = False
    unmeasured = False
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
            unmeasured = True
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
    return 2 if unmeasured else 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
