#!/usr/bin/env python3
"""Tests of the check of a real run (real_run_check.py) against the real exe
and the real commentary program under Wine, with a stand-in licensing
script, in the booted prefix of a Windows suite: the check's own logic on
real runs, with one fault planted in each. (Its verdict on a sound run is
the suite's real_run_check.sound_run, which runs the check as CI does.)

    real_run_check_test.py --exe EXE --commentary PROGRAM --prefix PREFIX
                           --fixtures DIR --wine LOADER SCENARIO
    real_run_check_test.py --list
"""
import argparse
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import real_run_check  # noqa: E402
import wine_prefix  # noqa: E402
from e2e_test import Failure, check  # noqa: E402

BUDGET = 150


def run_check(context, run_tool=None, commentary=None):
    """The check on the exe with the given runner and commentary (the real
    ones by default): (its failure or None, its account, what it kept)."""
    prefix, exe, program = context
    account, kept = [], {}
    try:
        real_run_check.check_real_run(
            run_tool or real_run_check.wine_runner(prefix, exe), prefix.report,
            commentary or real_run_check.wine_commentary(prefix, program), account.append,
            kept.__setitem__)
    except real_run_check.CheckFailure as failure:
        return str(failure), account, kept
    return None, account, kept


def single_byte_difference(context):
    prefix, _, program = context
    real = real_run_check.wine_commentary(prefix, program)

    def planted(report):
        # One byte of the commentary's first line changed: its case.
        status, expected = real(report)
        at = 2
        return status, expected[:at] + bytes([expected[at] ^ 0x20]) + expected[at + 1:]

    failure, account, _ = run_check(context, commentary=planted)
    check(failure is not None and "differs from the commentary at byte" in failure
          and "at byte 2 (line 1)" in failure, "a single planted byte: %s; %s" % (failure, account))


def load_error_runs_again(context):
    prefix, exe, _ = context
    real = real_run_check.wine_runner(prefix, exe)
    # A folder where the report goes: the tool cannot remove it, so it says
    # "Error: Getting data.." as it does when the script is slow.
    for blocked_runs, passes in ((1, True), (2, False)):
        runs = []

        def first_runs_blocked(blocked_runs=blocked_runs, runs=runs):
            runs.append(len(runs) + 1)
            blocked = len(runs) <= blocked_runs
            if blocked:
                prefix.clear_report()
                prefix.report.mkdir()
            try:
                return real()
            finally:
                if blocked:
                    prefix.clear_report()

        failure, account, _ = run_check(context, run_tool=first_runs_blocked)
        named = any("could not load its report (Error: Getting data..)" in line
                    for line in account)
        check(named and runs == [1, 2], "a first run's load error not named, or not run "
              "again: %s; %s" % (failure, account))
        if passes:
            check(failure is None, "the second run, sound, failed: %s; %s" % (failure, account))
        else:
            check(failure is not None and "second run either" in failure,
                  "two load errors passed: %s; %s" % (failure, account))


def no_report_left(context):
    prefix, exe, _ = context
    real = real_run_check.wine_runner(prefix, exe)

    def report_removed_after_the_run():
        outcome = real()
        prefix.clear_report()
        return outcome

    failure, account, _ = run_check(context, run_tool=report_removed_after_the_run)
    check(failure is not None and failure.startswith("no report left"),
          "passed, or failed otherwise, without a report: %s; %s" % (failure, account))


SCENARIOS = {
    "single_byte_difference": single_byte_difference,
    "load_error_runs_again": load_error_runs_again,
    "no_report_left": no_report_left,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--exe")
    parser.add_argument("--commentary")
    parser.add_argument("--prefix")
    parser.add_argument("--fixtures")
    parser.add_argument("--wine")
    parser.add_argument("scenario", nargs="?")
    args = parser.parse_args()
    if args.list:
        print(";".join(SCENARIOS))
        return 0
    prefix = wine_prefix.Prefix(args.prefix, args.wine, budget=BUDGET)
    report = pathlib.Path(args.fixtures) / "retail_licensed.report"
    prefix.install_report(report.read_text("ascii").splitlines())
    context = (prefix, pathlib.Path(args.exe).resolve(), pathlib.Path(args.commentary).resolve())
    prefix.clear_report()
    try:
        SCENARIOS[args.scenario](context)
    except (Failure, wine_prefix.HoldError) as failure:
        print("FAIL real_run_check.%s: %s" % (args.scenario, failure))
        return 1
    finally:
        prefix.clear_report()
    print("PASS real_run_check.%s" % args.scenario)
    return 0


if __name__ == "__main__":
    sys.exit(main())
