#!/usr/bin/env python3
"""Tests of the check of a real run (real_run_check.py) against the real exe
and the real commentary program under Wine, with a stand-in licensing
script, in the booted prefix of a Windows suite: the check's own logic on
real runs, with one fault planted in each, or one condition of a real
machine made (a slow first run of the script, a script that prints no
report, a tool that never ends, TMP and TEMP apart). (Its verdict on a
sound run is the suite's real_run_check.sound_run, which runs the check as
CI does.)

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
# The fixture reports, and the one that the stand-in prints.
FIXTURES = REPORT = None


def run_check(context, run_tool=None, commentary=None):
    """The check on the exe with the given runner and commentary (the real
    ones by default): (its failure or None, its account, what it kept; with
    the verdict's further words under "passed")."""
    prefix, exe, program = context
    account, kept = [], {}

    def say(line):
        account.append(line)
        print(line)
    try:
        kept["passed"] = real_run_check.check_real_run(
            run_tool or real_run_check.wine_runner(prefix, exe), prefix.report,
            commentary or real_run_check.wine_commentary(prefix, program), say,
            kept.__setitem__, lambda: real_run_check.wine_free_report(prefix),
            lambda: real_run_check.wine_temp_variables(prefix))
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

        def first_runs_blocked(run, blocked_runs=blocked_runs, runs=runs):
            runs.append(run)
            blocked = len(runs) <= blocked_runs
            if blocked:
                prefix.clear_report()
                prefix.report.mkdir()
            try:
                return real(run)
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

    def report_removed_after_the_run(run):
        outcome = real(run)
        prefix.clear_report()
        return outcome

    failure, account, _ = run_check(context, run_tool=report_removed_after_the_run)
    check(failure is not None and failure.startswith("no report left"),
          "passed, or failed otherwise, without a report: %s; %s" % (failure, account))


# A stand-in whose first run takes SLOW_SECONDS longer than the others, as a
# fresh machine's licensing service takes to start (well past the tool's
# pause, which began before the script host started): a loop on the clock, for
# Wine's script host has no WScript.Sleep. The marker file says that the
# first run has begun.
SLOW_SECONDS = 5
SLOW_MARKER = "slow-first-run.marker"


def slow_first_run_script(lines):
    return ('Set files = CreateObject("Scripting.FileSystemObject")\r\n'
            'If Not files.FileExists("C:\\%s") Then\r\n'
            '    files.CreateTextFile("C:\\%s").Close\r\n'
            '    started = Timer\r\n'
            '    Do While Timer - started < %d And Timer >= started\r\n'
            '    Loop\r\n'
            'End If\r\n' % (SLOW_MARKER, SLOW_MARKER, SLOW_SECONDS)
            + wine_prefix.vbscript_for(lines))


def slow_first_run(context):
    prefix, exe, _ = context
    marker = prefix.path / "drive_c" / SLOW_MARKER
    marker.unlink(missing_ok=True)
    prefix.install_script(slow_first_run_script(REPORT.read_text("ascii").splitlines()))
    try:
        # The first run as on a real machine: the tool reads its report when
        # its pause ends, while the script still runs.
        failure, account, kept = run_check(
            context, run_tool=real_run_check.wine_runner(prefix, exe, held_runs=(2,)))
    finally:
        prefix.install_report(REPORT.read_text("ascii").splitlines())
        marker.unlink(missing_ok=True)
    check(kept.get("output-run1.bin") == real_run_check.LOAD_ERROR,
          "the first run did not say Error: Getting data..: %r; %s"
          % (kept.get("output-run1.bin"), account))
    waited = [float(line.split()[1]) for line in account if line.startswith("waited ")]
    check(failure is None and waited and "on the second run" in kept["passed"],
          "a slow first run: %s; %s" % (failure, account))
    # Else the script ended with the tool's run, and nothing was shown.
    check(waited[0] >= 0.5, "the first run's script did not outlast the tool: %s" % account)


def no_labels(context):
    prefix, _, _ = context
    prefix.install_report((FIXTURES / "localized_no_labels.report").read_text("ascii")
                          .splitlines())
    try:
        failure, account, _ = run_check(context)
    finally:
        prefix.install_report(REPORT.read_text("ascii").splitlines())
    check(failure is not None and "none of the four labels" in failure,
          "a report without the tool's labels: %s; %s" % (failure, account))


def hung_tool(context):
    prefix, exe, _ = context
    limit = 12
    # Standard input that stays open and gives nothing: the tool waits for
    # Enter for ever.
    failure, account, kept = run_check(
        context, run_tool=real_run_check.wine_runner(prefix, exe, limit=limit, enter=None))
    check(failure is not None and "did not end within %d s, and was killed" % limit in failure,
          "a tool that never ends: %s; %s" % (failure, account))


def tmp_temp_differ(context):
    prefix, _, _ = context
    elsewhere = prefix.temp / "elsewhere"
    elsewhere.mkdir(exist_ok=True)
    with prefix.user_variables({"TMP": wine_prefix.default_temp() + "\\elsewhere"}):
        failure, account, _ = run_check(context)
    said = [line for line in account if "name different folders" in line]
    check(said and failure is not None and "name different folders" in failure,
          "TMP and TEMP apart: %s; %s" % (failure, account))


SCENARIOS = {
    "single_byte_difference": single_byte_difference,
    "load_error_runs_again": load_error_runs_again,
    "no_report_left": no_report_left,
    "slow_first_run": slow_first_run,
    "no_labels": no_labels,
    "hung_tool": hung_tool,
    "tmp_temp_differ": tmp_temp_differ,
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
    global FIXTURES, REPORT
    FIXTURES = pathlib.Path(args.fixtures)
    REPORT = FIXTURES / "retail_licensed.report"
    prefix.install_report(REPORT.read_text("ascii").splitlines())
    context = (prefix, pathlib.Path(args.exe).resolve(), pathlib.Path(args.commentary).resolve())
    prefix.clear_report()
    try:
        SCENARIOS[args.scenario](context)
    except (Failure, wine_prefix.HoldError, wine_prefix.RegistryError) as failure:
        print("FAIL real_run_check.%s: %s" % (args.scenario, failure))
        return 1
    finally:
        prefix.clear_report()
    print("PASS real_run_check.%s" % args.scenario)
    return 0


if __name__ == "__main__":
    sys.exit(main())
