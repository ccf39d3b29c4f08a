#!/usr/bin/env python3
"""Tests of the check of a real run (real_run_check.py) against the real exe,
the real runner and the real commentary program under Wine, with a stand-in
licensing script, in the booted prefix of a Windows suite: the check's own
logic on real runs, with one fault planted in each, or one condition of a
real machine made (a slow script, on the first run or on every run; a
script that prints no report, or one that gives the tool nothing to comment
on; a tool that never ends; TMP and TEMP apart). The runner and the
commentary program run through Wine exactly as the CI Windows job runs them
on Windows (windows_programs.Programs). (Its verdict on a sound run is the
suite's real_run_check.sound_run, which runs the check as CI does.)

    real_run_check_test.py --exe EXE --commentary PROGRAM --runner PROGRAM
                           --prefix PREFIX --fixtures DIR --wine LOADER SCENARIO
    real_run_check_test.py --list

Runs one scenario (harness.run_scenario) and ends with "PASS SCENARIO" or
"FAIL SCENARIO: WHY".
"""
import argparse
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import real_run_check  # noqa: E402
import wine_prefix  # noqa: E402
from windows_programs import Programs  # noqa: E402
from harness import (FINISHED, LOAD_ERROR, PrefixScenarios, report_lines,  # noqa: E402
                     run_scenario, scratch_folder)

# Each run of the tool ends within RUN_LIMIT, and the wait for its script
# within FREE_LIMIT more; everything a scenario does, however many runs,
# within SCENARIO_BUDGET, which CTest's time-out for each lies above.
RUN_LIMIT = 60
FREE_LIMIT = 30
SCENARIO_BUDGET = 180
HERE = pathlib.Path(__file__).resolve().parent
# The fixture report that the stand-in prints.
REPORT = "retail_licensed"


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


def waited_for_the_first_run(account):
    waited = [float(line.split()[1]) for line in account if line.startswith("waited ")]
    return waited[0] if waited else None


class RealRunCheck(PrefixScenarios):
    """The scenarios: each runs the check on the real exe, runner and
    commentary program, with one fault planted or one condition made."""

    longMessage = False
    budget = SCENARIO_BUDGET

    def make_prefix(self):
        return wine_prefix.Prefix(self.arguments.prefix, self.arguments.wine,
                                  budget=SCENARIO_BUDGET)

    def setUp(self):
        super().setUp()
        args = self.arguments
        self.exe = pathlib.Path(args.exe).resolve()
        self.real_run = pathlib.Path(args.runner).resolve()
        self.commentary = pathlib.Path(args.commentary).resolve()
        self.programs = Programs(self.prefix.wine, self.prefix.path, self.prefix.deadline)
        self.install_report(self.fixtures / (REPORT + ".report"))
        self.out = scratch_folder(self.addCleanup, "real-run-check-")

    def install_report(self, report):
        self.prefix.install_report(report.read_text("ascii").splitlines())

    def runner(self, **options):
        options.setdefault("limit", RUN_LIMIT)
        options.setdefault("free_limit", FREE_LIMIT)
        return real_run_check.runner(self.programs, self.real_run, self.exe, self.out, **options)

    def run_check(self, run_tool=None, commentary=None):
        """The check on the exe with the given runner and commentary (the real
        ones by default): (its failure or None, its account, what it kept;
        with the verdict's further words under "passed")."""
        account, kept = [], {}

        def say(line):
            account.append(line)
            print(line)
        try:
            kept["passed"] = real_run_check.check_real_run(
                run_tool or self.runner(),
                commentary or real_run_check.commentary_of(self.programs, self.commentary),
                say, kept.__setitem__)
        except real_run_check.CheckFailure as failure:
            return str(failure), account, kept
        return None, account, kept

    def assertFailsNaming(self, failure, words, account, what):
        self.assertTrue(failure is not None and words in failure,
                        "%s: %s; %s" % (what, failure, account))

    def test_single_byte_difference(self):
        real = real_run_check.commentary_of(self.programs, self.commentary)

        def planted(report):
            # One byte of the commentary's first line changed: its case.
            status, expected = real(report)
            at = 2
            return status, expected[:at] + bytes([expected[at] ^ 0x20]) + expected[at + 1:]

        failure, account, _ = self.run_check(commentary=planted)
        self.assertFailsNaming(failure, "differs from the commentary at byte 2 (line 1)",
                               account, "a single planted byte")

    def test_load_error_runs_again(self):
        prefix = self.prefix
        real = self.runner()
        # A folder where the report goes: the tool cannot remove it, so it
        # says "Error: Getting data.." as it does when the script is slow; on
        # the held run, the one load error that holding cannot mend.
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

            failure, account, _ = self.run_check(run_tool=first_runs_blocked)
            named = any("could not load its report (Error: Getting data..)" in line
                        for line in account)
            self.assertTrue(named and runs == [(1, False), (2, True)],
                            "a first run's load error not named, or not run again held: "
                            "%s; %s; %s" % (runs, failure, account))
            if passes:
                self.assertIsNone(failure, "the second run, sound, failed: %s" % account)
            else:
                self.assertFailsNaming(failure, "on its second run, held", account,
                                       "a load error on the held run passed")

    def test_no_report_left(self):
        real = self.runner()
        failure, account, _ = self.run_check(
            run_tool=lambda run, held: real(run, held)._replace(report=None))
        self.assertFailsNaming(failure, "no report left", account,
                               "passed, or failed otherwise, without a report")

    def test_earlier_report_kept(self):
        # A run after an earlier report that the runner could not remove (a
        # sharing violation, planted): the report found may be the earlier
        # one, so even a right commentary proves nothing.
        real = self.runner()
        failure, account, _ = self.run_check(
            run_tool=lambda run, held: real(run, held)._replace(earlier_report="kept 32"))
        self.assertFailsNaming(failure, "could not be removed (kept 32)", account,
                               "a run after a report that could not be removed")

    def with_slow_script(self, first_only, run_tool=None):
        marker = self.prefix.path / "drive_c" / SLOW_MARKER
        marker.unlink(missing_ok=True)
        self.prefix.install_script(slow_script(report_lines(self.fixtures, REPORT), first_only))
        try:
            return self.run_check(run_tool=run_tool)
        finally:
            self.install_report(self.fixtures / (REPORT + ".report"))
            marker.unlink(missing_ok=True)

    def test_slow_first_run(self):
        failure, account, kept = self.with_slow_script(first_only=True)
        self.assertEqual(kept.get("output-run1.bin"), LOAD_ERROR,
                         "the first run did not say Error: Getting data..: %s" % account)
        waited = waited_for_the_first_run(account)
        self.assertTrue(failure is None and waited is not None and
                        "on the second run" in kept["passed"],
                        "a slow first run: %s; %s" % (failure, account))
        # Else the script ended with the tool's run, and nothing was shown.
        self.assertGreaterEqual(waited, 0.5,
                                "the first run's script did not outlast the tool: %s" % account)

    def test_slow_every_run(self):
        # Held, the second run reads the whole report however slow the script.
        failure, account, kept = self.with_slow_script(first_only=False)
        self.assertEqual(kept.get("output-run1.bin"), LOAD_ERROR,
                         "the first run did not say Error: Getting data..: %s" % account)
        self.assertTrue(failure is None and "on the second run, held" in kept.get("passed", "")
                        and "the tool was held" in kept["passed"],
                        "a script slower than the pause on every run, the second run held: "
                        "%s; %s; %s" % (failure, kept.get("passed"), account))
        print("PASS real run%s" % kept["passed"])
        # Without the hold the same script fails the check: that is what the
        # hold is for.
        real = self.runner()
        failure, account, _ = self.with_slow_script(
            first_only=False, run_tool=lambda run, held: real(run, False))
        self.assertFailsNaming(failure, "on its second run", account,
                               "a script slower than the pause on every run, never held")
        print("without the hold: FAIL real run: %s" % failure)

    def report_check(self, report):
        self.install_report(report)
        try:
            return self.run_check()
        finally:
            self.install_report(self.fixtures / (REPORT + ".report"))

    def test_no_labels(self):
        failure, account, _ = self.report_check(self.fixtures / "localized_no_labels.report")
        self.assertFailsNaming(failure, "none of the four labels", account,
                               "a report without the tool's labels")

    def test_nothing_to_comment(self):
        # A label of the tool's, but none whose value it writes: the right
        # output is "finished" alone, which a tool that read nothing would
        # write too.
        failure, account, kept = self.report_check(HERE / "real_run" / "renewal_only.report")
        self.assertEqual(kept.get("expected.bin"), FINISHED,
                         "the commentary for a report with nothing to comment on: %s" % account)
        self.assertFailsNaming(failure, "nothing to comment on", account,
                               "a report that gives the tool nothing to comment on")

    def test_hung_tool(self):
        limit = 12
        # Standard input that stays open and gives nothing: the tool waits for
        # Enter for ever.
        failure, account, _ = self.run_check(run_tool=self.runner(limit=limit, enter=False))
        self.assertFailsNaming(failure, "did not end within %d s, and was ended" % limit,
                               account, "a tool that never ends")

    def test_tmp_temp_differ(self):
        elsewhere = self.prefix.temp / "elsewhere"
        elsewhere.mkdir(exist_ok=True)
        with self.prefix.user_variables({"TMP": wine_prefix.default_temp() + "\\elsewhere"}):
            failure, account, _ = self.run_check()
        self.assertTrue(any("name different folders" in line for line in account),
                        "TMP and TEMP apart not said: %s" % account)
        self.assertFailsNaming(failure, "name different folders", account, "TMP and TEMP apart")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    for option in ("--exe", "--commentary", "--runner", "--prefix", "--fixtures", "--wine"):
        parser.add_argument(option)
    return run_scenario(RealRunCheck, parser)


if __name__ == "__main__":
    sys.exit(main())
