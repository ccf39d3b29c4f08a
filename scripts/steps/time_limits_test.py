#!/usr/bin/env python3
"""Tests that the time limits of the test command and of the CI jobs nest:
each limit lies above every single limit inside it, so that whatever hangs
is ended by the innermost limit, whose message names what hung. Each figure
is read where it is set: the CI workflow, scripts/test.sh, the steps as
CTest has them configured (STEPS_BUILD), the Windows suites' tests as CTest
has them configured (build/win32, build/win64), and the scripts' own
constants.

    time_limits_test.py STEPS_BUILD

A unittest program: exit status 1 when any test failed.
"""
import functools
import json
import pathlib
import re
import sys
import unittest

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path[:0] = [str(ROOT / folder) for folder in
                ("testing", "scripts/ci", "scripts/release")]
import e2e_test  # noqa: E402
import harness  # noqa: E402
import real_run_check  # noqa: E402
import real_run_check_test  # noqa: E402
import release_job_test  # noqa: E402
import release_publish  # noqa: E402
import release_test  # noqa: E402
import windows_job  # noqa: E402
import windows_job_test  # noqa: E402
import wine_prefix  # noqa: E402

# What each CI job does around what it bounds, in seconds: the Linux job's
# container, checkout and artifacts around the test command (and a tag's
# signed release); the Windows job's checkout and artifacts around its
# programs.
LINUX_JOB_ROOM = 600
WINDOWS_JOB_ROOM = 300
# Set by main: the steps' configured build.
STEPS_BUILD = None


def workflow_limit(job):
    """The CI workflow's time limit of `job`, in seconds."""
    import yaml
    workflow = yaml.safe_load((ROOT / ".github/workflows/ci.yml").read_text(encoding="utf-8"))
    return workflow["jobs"][job]["timeout-minutes"] * 60


def test_command_limits():
    """scripts/test.sh's limits: {name: seconds}, from its NAME_limit= and
    NAME_margin= lines."""
    text = (ROOT / "scripts/test.sh").read_text()
    return {match.group(1): int(match.group(2))
            for match in re.finditer(r"^(\w+_(?:limit|margin))=(\d+)$", text, re.MULTILINE)}


def timeouts(script):
    """The limits, in seconds, of every `timeout N` in the shell script at
    `script` (a path in the project)."""
    return [int(n) for n in re.findall(r"\btimeout (?:--\S+ )*(\d+)\b",
                                       (ROOT / script).read_text())]


@functools.lru_cache(maxsize=None)
def configured_tests(build):
    """The tests of the configured build `build`, as CTest lists them:
    {name: (time-out, environment as a dict, command)}."""
    tests = {}
    for test in json.loads(windows_job.list_tests(pathlib.Path(build)))["tests"]:
        properties = {p["name"]: p["value"] for p in test.get("properties", [])}
        environment = dict(assignment.partition("=")[::2]
                           for assignment in properties.get("ENVIRONMENT", []))
        tests[test["name"]] = (float(properties.get("TIMEOUT", 0)), environment,
                               test.get("command", []))
    return tests


def steps():
    return configured_tests(STEPS_BUILD)


def step(name):
    """(time-out, budget, command) of the step `name`."""
    if name not in steps():
        raise AssertionError("no step %s in %s" % (name, STEPS_BUILD))
    timeout, environment, command = steps()[name]
    return timeout, float(environment.get("ACTIVATION_STEP_BUDGET", 0)), command


class TimeLimits(unittest.TestCase):
    longMessage = False

    def test_the_linux_job_holds_the_test_command(self):
        limits = test_command_limits()
        for name in ("install_limit", "configure_limit", "steps_limit", "steps_margin"):
            self.assertIn(name, limits, "scripts/test.sh sets no %s" % name)
        total = limits["install_limit"] + limits["configure_limit"] + limits["steps_limit"]
        job = workflow_limit("linux")
        self.assertLessEqual(total + LINUX_JOB_ROOM, job,
                             "the Linux job's %d s cannot hold the test command's install, "
                             "configuration and steps (%d s) and %d s for its own steps"
                             % (job, total, LINUX_JOB_ROOM))
        self.assertTrue(0 < limits["steps_margin"] < limits["steps_limit"],
                        "the steps' stop time does not lie below their limit: %s" % limits)

    def test_each_step_lies_within_the_steps_run(self):
        limits = test_command_limits()
        stop = limits["steps_limit"] - limits["steps_margin"]
        over = {name: timeout for name, (timeout, _, _) in steps().items() if timeout >= stop}
        self.assertEqual(over, {}, "steps whose limit lies above the steps' stop time, %d s "
                         "into their run: %s" % (stop, over))
        self.assertTrue(all(timeout > 0 for timeout, _, _ in steps().values()),
                        "a step without a time limit")

    def test_each_step_ends_its_own_work_before_its_limit(self):
        for name in steps():
            with self.subTest(name):
                timeout, budget, command = step(name)
                # After its budget, the step may still stop a Wine prefix.
                self.assertTrue(0 < budget and budget + wine_prefix.STEP_TIMEOUT <= timeout,
                                "budget %s s, limit %s s" % (budget, timeout))
                if name.startswith("tests."):
                    self.assertIn("@STOP_TIME@", command, "the suite does not stop at its budget")

    def test_each_test_of_a_windows_suite_lies_within_its_step(self):
        for preset in windows_job.PRESETS:
            _, budget, _ = step("tests." + preset)
            with self.subTest(preset):
                tests = configured_tests(ROOT / "build" / preset)
                over = {name: timeout for name, (timeout, _, _) in tests.items()
                        if not 0 < timeout < budget}
                self.assertEqual(over, {}, "tests whose limit is not below the suite's "
                                 "budget, %d s (0: no limit of its own): %s" % (budget, over))

    def test_each_scenario_lies_within_its_time_out(self):
        inner = {
            # Each call into the prefix, and the hold of one run of the exe.
            "e2e": (e2e_test.SCENARIO_BUDGET,
                    max(wine_prefix.STEP_TIMEOUT,
                        harness.TOOL_PAUSE + wine_prefix.ScriptHold.SCRIPT_LIMIT)),
            # Each call into the prefix, and one run of the tool through the
            # runner with the wait for its script.
            "real_run_check": (real_run_check_test.SCENARIO_BUDGET,
                               max(wine_prefix.STEP_TIMEOUT,
                                   real_run_check_test.RUN_LIMIT + real_run_check_test.FREE_LIMIT
                                   + real_run_check.PROGRAM_MARGIN)),
        }
        for namespace, (budget, single) in inner.items():
            self.assertLess(single, budget, "%s: a scenario's budget of %d s lies below one "
                            "of its calls, %d s" % (namespace, budget, single))
        for preset in windows_job.PRESETS:
            tests = configured_tests(ROOT / "build" / preset)
            sound_run = tests.get("real_run_check.sound_run", (0,))[0]
            self.assertGreater(sound_run, real_run_check.longest_check(),
                               "%s: real_run_check.sound_run's time-out of %d s, against the "
                               "check's longest, %d s"
                               % (preset, sound_run, real_run_check.longest_check()))
            for name, (timeout, _, _) in tests.items():
                namespace = name.split(".")[0]
                if namespace in inner and name != "real_run_check.sound_run":
                    self.assertGreater(timeout, inner[namespace][0],
                                       "%s: %s's time-out of %d s, against its budget of %d s"
                                       % (preset, name, timeout, inner[namespace][0]))

    def test_each_command_of_a_step_lies_within_its_budget(self):
        for program, name, limit, inner in (
                ("release_test.py", "release.tests", release_test.COMMAND_LIMIT, 0),
                ("windows_job_test.py", "release.tests", windows_job_test.COMMAND_LIMIT,
                 real_run_check.longest_check()),
                ("release_job_test.py", "release_job.tests", release_job_test.COMMAND_LIMIT,
                 release_publish.COMMAND_LIMIT)):
            with self.subTest(program):
                _, budget, _ = step(name)
                self.assertTrue(inner < limit < budget,
                                "a command's limit of %d s, against the budget of %s, %d s, and "
                                "the longest call inside one, %d s" % (limit, name, budget, inner))

    def test_each_command_of_the_install_and_the_static_checks_lies_within_them(self):
        install = test_command_limits()["install_limit"]
        _, lint_budget, _ = step("static.checks")
        for script, outer in (("scripts/install-deps.sh", install),
                              ("scripts/steps/lint.sh", lint_budget)):
            with self.subTest(script):
                limits = timeouts(script)
                self.assertTrue(limits and max(limits) < outer,
                                "its commands' limits %s, against the %d s they lie within"
                                % (limits, outer))

    def test_a_test_programs_wait_for_its_threads_lies_within_its_run(self):
        source = (ROOT / "testing/test_main_win.cpp").read_text()
        waits = [int(n) for n in re.findall(r"std::chrono::seconds\((\d+)\)", source)]
        self.assertEqual(len(waits), 1, "the wait in testing/test_main_win.cpp: %s" % waits)
        for preset in windows_job.PRESETS:
            tests = configured_tests(ROOT / "build" / preset)
            for entry in windows_job.gtest_programs(ROOT / "build" / preset):
                limit = min(tests[entry["name"]][0], windows_job.PROGRAM_LIMIT)
                self.assertLess(waits[0], limit, "%s: %s's limit" % (preset, entry["name"]))

    def test_the_release_job_holds_a_gh_call(self):
        job = workflow_limit("release")
        self.assertLess(release_publish.COMMAND_LIMIT, job,
                        "a gh call's %d s, against the release job's %d s"
                        % (release_publish.COMMAND_LIMIT, job))

    def test_the_windows_job_holds_its_programs(self):
        programs = [entry for preset in windows_job.PRESETS
                    for entry in windows_job.gtest_programs(ROOT / "build" / preset)
                    if "LC_ALL" not in entry["environment"]]
        # The preflight starts two programs.
        longest = (len(programs) * windows_job.PROGRAM_LIMIT + 2 * windows_job.PREFLIGHT_LIMIT
                   + real_run_check.longest_check())
        job = workflow_limit("windows")
        self.assertLessEqual(longest + WINDOWS_JOB_ROOM, job,
                             "the Windows job's %d s cannot hold %d programs at %d s each, the "
                             "preflight at %d s, the check of a real run at %d s and %d s for "
                             "the rest" % (job, len(programs), windows_job.PROGRAM_LIMIT,
                                           2 * windows_job.PREFLIGHT_LIMIT,
                                           real_run_check.longest_check(), WINDOWS_JOB_ROOM))


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__.strip())
    STEPS_BUILD = pathlib.Path(sys.argv.pop(1))
    unittest.main(verbosity=2)
