#!/usr/bin/env python3
"""Tests of the hosted CI service's Windows job's commands (windows_job.py),
run here under Wine as the job runs them on Windows: the Linux job's
hand-over, run-tests, the preflight, and the check of a real run on the exe
packed in the release ZIP with the release job's check of that leg.

    windows_job_test.py

Needs the win32 and win64 builds and the release package that the release
tests leave in build/win32/package; the tests that run Windows programs
share the process's Wine prefix (harness.shared_prefix), booted when the
first of them needs it: the test command runs these tests after the release
tests, in their process and prefix. A unittest program: exit status 1 when
any test failed.
"""
import json
import os
import pathlib
import shutil
import sys
import unittest

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path[:0] = [str(HERE), str(ROOT / "testing"), str(ROOT / "scripts" / "release")]
import harness  # noqa: E402  (found above)
import real_run_check  # noqa: E402
import wine_prefix  # noqa: E402
import windows_job  # noqa: E402
from release_files import the_zip  # noqa: E402

# The commands here end within this, in seconds, unless something hangs;
# the check of a real run within its own bound, which lies below it.
COMMAND_LIMIT = real_run_check.longest_check() + real_run_check.PROGRAM_MARGIN
# What run-tests is tested on: the smallest program, and the one that only
# Wine can run, which it must leave out. The suites have run every program
# under Wine already; the Windows job runs them all on Windows.
RUN_TESTS_ON = ("test_main_tests", "acquisition_tests_cp932")
FIXTURES = ROOT / "testing" / "reports"
# The report that the stand-in licensing script prints.
STAND_IN = "eval_licensed"
RUNNER_FAULT = "this runner cannot run the licensing chain; the runner is the cause, not the tool: "


def run(command, **options):
    return harness.run_command([sys.executable] + command, COMMAND_LIMIT, **options)


_made = {}


def work():
    """The tests' scratch folder, removed when they have all run."""
    if "work" not in _made:
        _made["work"] = harness.scratch_folder(unittest.addModuleCleanup, "windows-job-test-")
    return _made["work"]


def prefix():
    """The process's booted prefix (harness.shared_prefix), with the
    stand-in licensing script."""
    if "prefix" not in _made:
        path = harness.shared_prefix()
        wine_prefix.Prefix(path).install_report(harness.report_lines(FIXTURES, STAND_IN))
        _made["prefix"] = path
    return _made["prefix"]


def handed_over():
    """What the Linux job's hand-over (collect) left, as a hosted job runs
    it: (its folder, the step's output file)."""
    if "out" not in _made:
        out, step_output = work() / "windows-job", work() / "github-output"
        step_output.write_text("")
        run([ROOT / "scripts/ci/windows_job.py", "collect", out],
            env=dict(os.environ, GITHUB_OUTPUT=str(step_output)))
        _made["out"] = out, step_output
    return _made["out"]


def preflight(system_json, env=None):
    # Through the 64-bit loader, as a hosted runner's 64-bit Python starts
    # the system's programs: the 32-bit script host still runs as 32-bit.
    return run([ROOT / "scripts/ci/windows_job.py", "preflight", system_json,
                "--wine", wine_prefix.WINE64, "--prefix", prefix()],
               env=dict(os.environ, **(env or {})), check_status=False)


class WindowsJob(unittest.TestCase):
    longMessage = False
    maxDiff = None

    def test_listing_leaves_the_suites_record_of_its_last_run(self):
        # A copy of build/win32's test files, with a LastTest.log of its own,
        # listed as the hand-over lists a build (the suites themselves may be
        # running beside these tests).
        build = harness.scratch_folder(self.addCleanup, "listed-build-")
        for testfile in (ROOT / "build" / "win32").rglob("CTestTestfile.cmake"):
            target = build / testfile.relative_to(ROOT / "build" / "win32")
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(testfile, target)
        log = build / "Testing" / "Temporary" / "LastTest.log"
        log.parent.mkdir(parents=True)
        log.write_text("the suite's own record\n")
        listed = windows_job.gtest_programs(build)
        self.assertTrue(log.read_text() == "the suite's own record\n" and
                        sorted(log.parent.iterdir()) == [log], "listing the tests rewrote %s: %r"
                        % (log, sorted(path.name for path in log.parent.iterdir())))
        self.assertIn("test_main_tests", {entry["name"] for entry in listed},
                      "the listing lacks test_main_tests: %s" % listed)

    def test_collect_hands_over_every_program_and_the_release(self):
        out, step_output = handed_over()
        self.assertEqual(step_output.read_text(), "handed-over=true\n", "collect's step output")
        for preset in windows_job.PRESETS:
            listed = json.loads((out / preset / "programs.json").read_text())
            missing = [entry["program"] for entry in listed
                       if not (out / preset / entry["program"]).is_file()]
            missing += [name for name in windows_job.CHECK_PROGRAMS
                        if not (out / preset / name).is_file()]
            self.assertEqual(missing, [], "%s: not handed over" % preset)
        the_zip(out / "release")
        self.assertTrue((out / "release" / "RELEASE-NOTES.md").is_file(), "no release notes")

    def test_run_tests_runs_each_builds_programs_and_leaves_out_the_locale_run(self):
        out, _ = handed_over()
        for preset, loader in (("win32", wine_prefix.WINE), ("win64", wine_prefix.WINE64)):
            junit = out / "junit" / preset
            only = [word for name in RUN_TESTS_ON for word in ("--only", name)]
            result = run([ROOT / "scripts/ci/windows_job.py", "run-tests", out / preset, junit,
                          "--wine", loader, "--prefix", prefix()] + only, check_status=False)
            self.assertEqual(result.returncode, 0,
                             "%s's test programs: %s" % (preset, result.stdout[-3000:]))
            written = sorted(report.stem for report in junit.glob("*.xml")
                             if "<testcase" in report.read_text(errors="replace"))
            ran = sorted(line.split()[1] for line in result.stdout.splitlines()
                         if line.startswith("PASS "))
            skipped = [line.split()[1].rstrip(":") for line in result.stdout.splitlines()
                       if line.startswith("SKIP ")]
            self.assertTrue(ran == ["test_main_tests"] and written == ran,
                            "%s: JUnit files %s for the programs run %s" % (preset, written, ran))
            self.assertEqual(skipped, ["acquisition_tests_cp932"], "%s: left out" % preset)

    def test_preflight_names_the_runner_without_vbscript_or_licensing_script(self):
        system_json = work() / "preflight" / "system.json"
        script = prefix() / "drive_c/windows/syswow64/slmgr.vbs"
        held = script.with_suffix(".held")
        for name, env, words in (
                ("no VBScript", {"WINEDLLOVERRIDES": "vbscript="},
                 RUNNER_FAULT + "its 32-bit script host "
                 "C:\\windows\\SysWOW64\\cscript.exe cannot run a one-line VBScript"),
                ("no licensing script", {}, RUNNER_FAULT + "its 32-bit licensing script "
                 "C:\\windows\\SysWOW64\\slmgr.vbs is missing")):
            with self.subTest(name):
                if name == "no licensing script":
                    script.rename(held)
                try:
                    result = preflight(system_json, env)
                finally:
                    if held.exists():
                        held.rename(script)
                print("the preflight's message for a runner with %s: %s"
                      % (name, result.stderr.strip()))
                self.assertTrue(result.returncode == 1 and words in result.stderr,
                                "%d %r" % (result.returncode, result.stderr))

    def test_real_run_check_of_the_packed_exe_and_the_release_jobs_check_of_its_leg(self):
        out, _ = handed_over()
        # A leg's results, in the folder that the release job gives each.
        leg = out / "windows-results" / "windows-results-wine"
        result = preflight(leg / "system.json")
        self.assertEqual(result.returncode, 0, "the preflight: %r" % result.stderr)
        identity = json.loads((leg / "system.json").read_text())
        self.assertTrue(identity["system"].startswith("Microsoft Windows") and
                        identity["build"].isdigit(), "system.json: %r" % identity)
        # The folder, as the workflow names it.
        result = run([ROOT / "testing/real_run_check.py", "--zip", out / "release",
                      "--commentary", out / "win32" / "report-commentary.exe",
                      "--runner", out / "win32" / "real-run.exe",
                      "--wine", wine_prefix.WINE, "--prefix", prefix(),
                      "--stand-in", FIXTURES / (STAND_IN + ".report"),
                      "--out", leg / "real-run"], check_status=False)
        verdicts = [line for line in result.stdout.splitlines()
                    if line.startswith("PASS real run")]
        self.assertTrue(result.returncode == 0 and verdicts and
                        verdicts[0].startswith("PASS real run on the "),
                        "the real-run check on the packed exe: %s" % result.stdout[-3000:])
        # The release job's check takes this leg's word for the ZIP it checked.
        version = the_zip(out / "release").name.split("-")[2]
        result = run([ROOT / "scripts/release/release_publish.py", "check", out / "release",
                      "v" + version, out / "windows-results"])
        print("the release notes' line for the leg under Wine:", result.stdout.splitlines()[-1])
        self.assertEqual(result.stdout.splitlines()[-1],
                         "- %s, build %s: the packed exe's commentary matched, byte for byte, "
                         "the report of that system's own licensing script."
                         % (identity["system"], identity["build"]),
                         "the release job's check of the leg")


if __name__ == "__main__":
    unittest.main(verbosity=2)
