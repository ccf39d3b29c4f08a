#!/usr/bin/env python3
"""The last lines of the test command: every step that failed or did not
run, with why (CTest's word for it: Failed, Timeout, Subprocess killed, Not
Run, ...); under a step that ran and failed, its time, the tests that failed
in it when it is a suite, and the log that holds its whole output. A step
that did not run has no time and no log. Reads CTest's JUnit report of the
steps and its output log; the steps' logs lie beside them.

    step_summary.py --build DIR --elapsed TEXT --status N JUNIT_XML

Exits 1 when a step failed or did not run, or when CTest's own status N is
not 0 (it ended without a report, found no steps, or was ended); else 0.
"""
import argparse
import pathlib
import re
import sys
import xml.etree.ElementTree as ElementTree

# "	  3 - tests.win32 (Timeout)" in CTest's closing list.
FAILED_LINE = re.compile(r"^\s*\d+ - (\S+) \((.+)\)\s*$")


def reasons(output_log):
    """{step: CTest's word for what became of it} from its closing list."""
    found = {}
    try:
        lines = output_log.read_text(errors="replace").splitlines()
    except OSError:
        return found
    listing = False
    for line in lines:
        if line.startswith("The following tests FAILED:"):
            listing = True
            continue
        match = FAILED_LINE.match(line) if listing else None
        if match:
            found[match.group(1)] = match.group(2)
        elif listing:
            listing = False
    return found


def failed_tests(build, step):
    """The tests that failed in the suite that step `step` ran, if it is one."""
    if not step.startswith("tests."):
        return []
    record = build / step[len("tests."):] / "Testing" / "Temporary" / "LastTestsFailed.log"
    try:
        return [line.split(":", 1)[-1] for line in record.read_text().split()]
    except OSError:
        return []


def shown(path):
    """`path` relative to the current folder where it lies below it."""
    try:
        return str(path.resolve().relative_to(pathlib.Path.cwd()))
    except ValueError:
        return str(path)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--elapsed", required=True)
    parser.add_argument("--status", type=int, required=True)
    parser.add_argument("junit")
    args = parser.parse_args()
    build = pathlib.Path(args.build)
    junit = pathlib.Path(args.junit)
    try:
        cases = ElementTree.parse(junit).getroot().iter("testcase")
        steps = [(case.get("name"), case.get("status"), float(case.get("time") or 0),
                  (case.findtext("system-out") or "").strip())
                 for case in cases]
    except (OSError, ElementTree.ParseError) as error:
        print("=== FAILED after %s: the steps left no report (CTest's exit status %d): %s"
              % (args.elapsed, args.status, error))
        return 1
    why = reasons(junit.parent / "steps.log")
    bad = [step for step in steps if step[1] != "run"]
    if not bad and args.status == 0:
        print("=== all %d steps passed after %s" % (len(steps), args.elapsed))
        return 0
    print("=== FAILED after %s:" % args.elapsed)
    if not bad:
        print("    CTest's exit status %d, with no step failed among %d" % (args.status, len(steps)))
    for name, status, seconds, output in bad:
        if status == "notrun":
            # CTest says which step it needed, or why else it did not run it.
            print("    %s: %s (%s)" % (name, why.get(name, "Not Run"), output.splitlines()[0]
                                      if output else "no reason given"))
            continue
        print("    %s: %s after %.0f s" % (name, why.get(name, "Failed"), seconds))
        for test in failed_tests(build, name):
            print("        failed: %s" % test)
        log = junit.parent / (name + ".log")
        print("        log: %s" % (shown(log) if log.exists() else "none was kept"))
    return 1


if __name__ == "__main__":
    sys.exit(main())
