#!/usr/bin/env python3
"""The last lines of the test command: every step that failed or did not
run, with why (CTest's word for it: Failed, Timeout, Subprocess killed, Not
Run, ...); under a step that ran and failed, its time, the log that holds
its whole output, and each test that failed in it with the file that holds
that test's own output: for a suite, a file of its own that this script
cuts out of the suite's JUnit report (failed/PRESET/TEST.log beside the
logs); for a unittest program or the static checks, the step's log, where
unittest's or the check's own account of it stands. A step that did not run
has no time and no log. Reads CTest's JUnit report of the steps and its
output log; the steps' logs lie beside them.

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


# unittest's heading of a failed test, "FAIL: test_x (module.Case.test_x)",
# and the static checks' closing line of the checks with findings.
UNITTEST_FAILED = re.compile(r"^(?:FAIL|ERROR): (\S+) \((\S+?)\)")
LINT_FINDINGS = re.compile(r"^lint: findings in (.+)$")


def failed_tests(build, logs, step):
    """[(test, the file that holds its output)] of what failed in `step`."""
    log = logs / (step + ".log")
    if not step.startswith("tests."):
        try:
            lines = log.read_text(errors="replace").splitlines()
        except OSError:
            return []
        found = []
        for line in lines:
            match = UNITTEST_FAILED.match(line) or LINT_FINDINGS.match(line)
            if match and match.re is LINT_FINDINGS:
                found += [(check, log) for check in match.group(1).split("; ")]
            elif match and (match.group(2), log) not in found:
                found.append((match.group(2), log))
        return found
    preset = step[len("tests."):]
    record = build / preset / "Testing" / "Temporary" / "LastTestsFailed.log"
    try:
        names = [line.split(":", 1)[-1] for line in record.read_text().split()]
    except OSError:
        return []
    outputs = {}
    try:
        for case in ElementTree.parse(logs / ("%s.junit.xml" % step)).getroot().iter("testcase"):
            outputs[case.get("name")] = case.findtext("system-out") or ""
    except (OSError, ElementTree.ParseError):
        pass
    found = []
    for name in names:
        if name not in outputs:
            found.append((name, logs / (step + ".log")))
            continue
        own = logs / "failed" / preset / (name + ".log")
        own.parent.mkdir(parents=True, exist_ok=True)
        own.write_text(outputs[name])
        found.append((name, own))
    return found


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
        print("    CTest's exit status %d, with no step failed among %d"
              % (args.status, len(steps)))
    for name, status, seconds, output in bad:
        if status == "notrun":
            # CTest says which step it needed, or why else it did not run it.
            print("    %s: %s (%s)" % (name, why.get(name, "Not Run"), output.splitlines()[0]
                                      if output else "no reason given"))
            continue
        print("    %s: %s after %.0f s" % (name, why.get(name, "Failed"), seconds))
        log = junit.parent / (name + ".log")
        print("        log: %s" % (shown(log) if log.exists() else "none was kept"))
        for test, output in failed_tests(build, junit.parent, name):
            print("        failed: %s, its output in %s" % (test, shown(output)))
    return 1


if __name__ == "__main__":
    sys.exit(main())
