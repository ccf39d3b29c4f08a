#!/usr/bin/env python3
"""Tests of the check of a real run (real_run_check.py) against the real exe,
the real runner and the real commentary program under Wine, with a stand-in
licensing script, in the booted prefix of a Windows suite: the check's own
logic on real runs, with one fault planted in each, or one condition of a
real machine made (a slow script, on the first run or on every run; a
script that prints no report, or one that gives the tool nothing to comment
on; a tool that never ends; TMP and TEMP apart). The runner and the
commentary program run through Wine exactly as the CI Windows job runs them
on Windows (real_run_check.Programs). (Its verdict on a sound run is the
suite's real_run_check.sound_run, which runs the check as CI does.)

    real_run_check_test.py --exe EXE --commentary PROGRAM --runner PROGRAM
                           --prefix PREFIX --fixtures DIR --wine LOADER SCENARIO
    real_run_check_test.py --list
"""
import argparse
import pathlib
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import real_run_check  # noqa: E402
import wine_prefix  # noqa: E402
from e2e_test import Failure, check  # noqa: E402

# Each scenario's runs end within these, far within CTest's time-out for it.
RUN_LIMIT = 60
FREE_LIMIT = 30
HERE = pathlib.Path(__file__).resolve().parent
# The fixture reports, and the one that the stand-in prints.
FIXTURES = REPORT = None


class Context:
    """The prefix, the programs under test and a folder for the runs' files."""

    def __init__(self, prefix, exe, runner, commentary, out):
        self.prefix = prefix
        self.exe = exe
        self.real_run = runner
        self.commentary = commentary
        self.out = out
        self.programs = real_run_check.Programs(prefix.wine, prefix.path)

    def runner(self, **options):
        options.setdefault("limit", RUN_LIMIT)
        options.setdefault("free_limit", FREE_LIMIT)
        return real_run_check.runner(self.programs, self.real_run, self.exe, self.out, **options)


def run_check(context, run_tool=None, commentary=None):
    """The check on the exe with the given runner and commentary (the real
    ones by default): (its failure or None, its account, what it kept; with
    the verdict's further words under "passed")."""
    account, kept = [], {}

    def say(line):
        account.append(line)
        print(line)
    try:
        kept["passed"] = real_run_check.check_real_run(
            run_tool or context.runner(),
            commentary or real_run_check.commentary_of(context.programs, context.commentary),
            say, kept.__setitem__)
    except real_run_check.CheckFailure as failure:
        return str(failure), account, kept
    return None, account, kept


def single_byte_difference(context):
    real = real_run_check.commentary_of(context.programs, context.commentary)

    def planted(report):
        # One byte of the commentary's first line changed: its case.
        status, expected = real(report)
        at = 2
        return status, expected[:at] + bytes([expected[at] ^ 0x20]) + expected[at + 1:]

    failure, account, _ = run_check(context, commentary=planted)
    check(failure is not None and "differs from the commentary at byte" in failure
          and "at byte 2 (line 1)" in failure, "a single planted byte: %s; %s" % (failure, account))


def load_error_runs_again(context):
    prefix = context.prefix
    real = context.runner()
    # A folder where the report goes: the tool cannot remove it, so it says
    # "Error: Getting data.." as it does when the script is slow; on the held
    # run, the one load error that holding cannot mend.
    for blocked_runs, passes in ((1, True), (2, False)):
        runs = []

        def first_runs_blocked(run, held, blocked_runs=blocked_runs, runs=runs):
            runs.append((run, held))
            blocked = len(runs) <= blocked_runs
            if blocked:
                prefix.clear_report()
                prefix.report.mkdir()
            try:
                return real(run, held)
            finally:
                if blocked:
                    prefix.clear_report()

        failure, account, _ = run_check(context, run_tool=first_runs_blocked)
        named = any("could not load its report (Error: Getting data..)" in line
                    for line in account)
        check(named and runs == [(1, False), (2, True)], "a first run's load error not named, "
              "or not run again held: %s; %s; %s" % (runs, failure, account))
        if passes:
            check(failure is None, "the second run, sound, failed: %s; %s" % (failure, account))
        else:
            check(failure is not None and "on its second run, held" in failure,
                  "a load error on the held run passed: %s; %s" % (failure, account))


def no_report_left(context):
    real = context.runner()

    def no_report_found(run, held):
        return real(run, held)._replace(report=None)

    failure, account, _ = run_check(context, run_tool=no_report_found)
    check(failure is not None and failure.startswith("no report left"),
          "passed, or failed otherwise, without a report: %s; %s" % (failure, account))


def earlier_report_kept(context):
    # A run after an earlier report that the runner could not remove (a
    # sharing violation, planted): the report found may be the earlier one,
    # so even a right commentary proves nothing.
    real = context.runner()
    failure, account, _ = run_check(
        context, run_tool=lambda run, held: real(run, held)._replace(earlier_report="kept 32"))
    check(failure is not None and "could not be removed (kept 32)" in failure,
          "a run after a report that could not be removed: %s; %s" % (failure, account))


# A stand-in that takes SLOW_SECONDS before it prints, on its first run only
# (as a fresh machine's licensing service takes to start) or on every run
# (as a slow runner's 32-bit script does), well past the tool's pause, which
# began before the script host started. Wine's script host has no
# WScript.Sleep: it waits in a message box that closes itself, which takes
# no processor time from the steps beside it. The marker file says that the
# first run has begun.
SLOW_SECONDS = 4
SLOW_MARKER = "slow-first-run.marker"


def slow_script(lines, first_only):
    wait = ('    CreateObject("WScript.Shell").Popup "the licensing service starts", %d, '
            '"slmgr", 0\r\n' % SLOW_SECONDS)
    if not first_only:
        return wait + wine_prefix.vbscript_for(lines)
    return ('Set files = CreateObject("Scripting.FileSystemObject")\r\n'
            'If Not files.FileExists("C:\\%s") Then\r\n'
            '    files.CreateTextFile("C:\\%s").Close\r\n%s'
            'End If\r\n' % (SLOW_MARKER, SLOW_MARKER, wait)
            + wine_prefix.vbscript_for(lines))


def with_slow_script(context, first_only, run_tool=None):
    prefix = context.prefix
    marker = prefix.path / "drive_c" / SLOW_MARKER
    marker.unlink(missing_ok=True)
    prefix.install_script(slow_script(REPORT.read_text("ascii").splitlines(), first_only))
    try:
        return run_check(context, run_tool=run_tool)
    finally:
        prefix.install_report(REPORT.read_text("ascii").splitlines())
        marker.unlink(missing_ok=True)


def waited_for_the_first_run(account):
    waited = [float(line.split()[1]) for line in account if line.startswith("waited ")]
    return waited[0] if waited else None


def slow_first_run(context):
    failure, account, kept = with_slow_script(context, first_only=True)
    check(kept.get("output-run1.bin") == real_run_check.LOAD_ERROR,
          "the first run did not say Error: Getting data..: %r; %s"
          % (kept.get("output-run1.bin"), account))
    waited = waited_for_the_first_run(account)
    check(failure is None and waited is not None and "on the second run" in kept["passed"],
          "a slow first run: %s; %s" % (failure, account))
    # Else the script ended with the tool's run, and nothing was shown.
    check(waited >= 0.5, "the first run's script did not outlast the tool: %s" % account)


def slow_every_run(context):
    # Held, the second run reads the whole report however slow the script.
    failure, account, kept = with_slow_script(context, first_only=False)
    check(kept.get("output-run1.bin") == real_run_check.LOAD_ERROR,
          "the first run did not say Error: Getting data..: %r; %s"
          % (kept.get("output-run1.bin"), account))
    check(failure is None and "on the second run, held" in kept.get("passed", "")
          and "the tool was held" in kept["passed"],
          "a script slower than the pause on every run, the second run held: %s; %s; %s"
          % (failure, kept.get("passed"), account))
    print("PASS real run%s" % kept["passed"])
    # Without the hold the same script fails the check: that is what the
    # hold is for.
    real = context.runner()
    failure, account, _ = with_slow_script(
        context, first_only=False, run_tool=lambda run, held: real(run, False))
    check(failure is not None and "on its second run" in failure,
          "a script slower than the pause on every run, never held: %s; %s" % (failure, account))
    print("without the hold: FAIL real run: %s" % failure)


def report_check(context, report):
    prefix = context.prefix
    prefix.install_report(report.read_text("ascii").splitlines())
    try:
        return run_check(context)
    finally:
        prefix.install_report(REPORT.read_text("ascii").splitlines())


def no_labels(context):
    failure, account, _ = report_check(context, FIXTURES / "localized_no_labels.report")
    check(failure is not None and "none of the four labels" in failure,
          "a report without the tool's labels: %s; %s" % (failure, account))


def nothing_to_comment(context):
    # A label of the tool's, but none whose value it writes: the right output
    # is "finished" alone, which a tool that read nothing would write too.
    failure, account, kept = report_check(context, HERE / "real_run" / "renewal_only.report")
    check(kept.get("expected.bin") == real_run_check.FINISHED,
          "the commentary for a report with nothing to comment on: %r; %s"
          % (kept.get("expected.bin"), account))
    check(failure is not None and "nothing to comment on" in failure,
          "a report that gives the tool nothing to comment on: %s; %s" % (failure, account))


def hung_tool(context):
    limit = 12
    # Standard input that stays open and gives nothing: the tool waits for
    # Enter for ever.
    failure, account, _ = run_check(context, run_tool=context.runner(limit=limit, enter=False))
    check(failure is not None and "did not end within %d s, and was ended" % limit in failure,
          "a tool that never ends: %s; %s" % (failure, account))


def tmp_temp_differ(context):
    prefix = context.prefix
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
    "earlier_report_kept": earlier_report_kept,
    "slow_first_run": slow_first_run,
    "slow_every_run": slow_every_run,
    "no_labels": no_labels,
    "nothing_to_comment": nothing_to_comment,
    "hung_tool": hung_tool,
    "tmp_temp_differ": tmp_temp_differ,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--exe")
    parser.add_argument("--commentary")
    parser.add_argument("--runner")
    parser.add_argument("--prefix")
    parser.add_argument("--fixtures")
    parser.add_argument("--wine")
    parser.add_argument("scenario", nargs="?")
    args = parser.parse_args()
    if args.list:
        print(";".join(SCENARIOS))
        return 0
    prefix = wine_prefix.Prefix(args.prefix, args.wine)
    global FIXTURES, REPORT
    FIXTURES = pathlib.Path(args.fixtures)
    REPORT = FIXTURES / "retail_licensed.report"
    prefix.install_report(REPORT.read_text("ascii").splitlines())
    prefix.clear_report()
    try:
        with tempfile.TemporaryDirectory(prefix="real-run-check-") as out:
            SCENARIOS[args.scenario](Context(
                prefix, pathlib.Path(args.exe).resolve(), pathlib.Path(args.runner).resolve(),
                pathlib.Path(args.commentary).resolve(), pathlib.Path(out)))
    except (Failure, real_run_check.SetupError, wine_prefix.RegistryError) as failure:
        print("FAIL real_run_check.%s: %s" % (args.scenario, failure))
        return 1
    finally:
        prefix.clear_report()
    print("PASS real_run_check.%s" % args.scenario)
    return 0


if __name__ == "__main__":
    sys.exit(main())
