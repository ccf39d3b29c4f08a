#!/usr/bin/env python3
"""Tests of the test command (scripts/test.sh with the steps that
scripts/steps/CMakeLists.txt declares): the steps declare what the run
relies on (every fixture that a step needs is made by a step, every step
keeps its log, every suite leaves its reports and fails when it runs no
test); with stand-in steps, a failure of any kind fails the run and is named
in its last lines, a step whose requirement failed is listed as not run
while the others still run; SIGTERM and SIGHUP end every process of the
run, also one that left its process group. Each case takes seconds.

    test_command_test.py        (a unittest program)
"""
import contextlib
import json
import os
import pathlib
import signal
import subprocess
import sys
import time
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
TEST_SH = ROOT / "scripts" / "test.sh"
sys.path.insert(0, str(ROOT / "testing"))
import harness  # noqa: E402  (found above)

# Runs every step: fails, is killed, hangs or leaves a process behind where
# the environment names it, and notes every step it ran.
STANDIN = r"""#!/usr/bin/env bash
step=$1
echo "$step" >>"$STANDIN_DIR/ran"
echo "ran $step"
case " ${STANDIN_FAIL:-} " in *" $step "*) exit 3 ;; esac
# A suite with a failed test, as CTest leaves its record and JUnit report.
if [ "$step" = "${STANDIN_FAILED_TEST:-}" ]; then
  record=$ACTIVATION_TEST_BUILD/${step#tests.}/Testing/Temporary
  mkdir -p "$record"
  echo "3:e2e.retail_licensed" >"$record/LastTestsFailed.log"
  printf '<testsuite><testcase name="%s" status="fail"><system-out>%s</system-out></testcase></testsuite>\n' \
    e2e.retail_licensed "the scenario's own output" >"$ACTIVATION_TEST_BUILD/test-logs/$step.junit.xml"
  exit 8
fi
# A unittest program with a failed test.
if [ "$step" = "${STANDIN_FAILED_UNITTEST:-}" ]; then
  echo "FAIL: test_signed_release (__main__.Release.test_signed_release)"
  exit 1
fi
case " ${STANDIN_KILL:-} " in *" $step "*) kill -KILL $$ ;; esac
case " ${STANDIN_HANG:-} " in *" $step "*) exec sleep 1000 ;; esac
case " ${STANDIN_ESCAPE:-} " in *" $step "*)
  setsid sleep 1000 &
  echo $! >"$STANDIN_DIR/escaped.pid"
  exec sleep 1000 ;;
esac
exit 0
"""


def environment(folder, **standin):
    runner = folder / "standin.sh"
    runner.write_text(STANDIN)
    runner.chmod(0o755)
    env = dict(os.environ, ACTIVATION_STEP_RUNNER=str(runner),
               ACTIVATION_TEST_BUILD=str(folder / "build"), STANDIN_DIR=str(folder))
    for name, value in standin.items():
        env[name] = value
    return env


def last_lines(output, count):
    return "\n".join(output.rstrip().splitlines()[-count:])


def declared_steps(folder):
    """{step: (fixtures required, fixtures set up, time limit, command,
    environment)} as CTest reads the steps project, configured with its logs
    in FOLDER/test-logs."""
    # Ninja, as scripts/test.sh configures it: a fresh machine has no make.
    subprocess.run(["cmake", "-G", "Ninja", "-S", str(ROOT / "scripts" / "steps"),
                    "-B", str(folder), "-DACTIVATION_TEST_LOGS=%s/test-logs" % folder],
                   check=True, capture_output=True, timeout=120)
    shown = subprocess.run(["ctest", "--test-dir", str(folder), "--show-only=json-v1"],
                           check=True, capture_output=True, text=True, timeout=120)
    steps = {}
    for test in json.loads(shown.stdout)["tests"]:
        properties = {p["name"]: p["value"] for p in test.get("properties", [])}
        steps[test["name"]] = (set(properties.get("FIXTURES_REQUIRED", [])),
                               set(properties.get("FIXTURES_SETUP", [])),
                               properties.get("TIMEOUT"), test["command"],
                               properties.get("ENVIRONMENT", []))
    return steps


def marked_processes(folder):
    """Live processes whose environment names this case's build folder."""
    needle = ("ACTIVATION_TEST_BUILD=%s" % (folder / "build")).encode()
    found = []
    for environ in pathlib.Path("/proc").glob("[0-9]*/environ"):
        try:
            if needle not in environ.read_bytes().split(b"\0"):
                continue
            if ") Z " in (environ.parent / "stat").read_text():
                continue
        except OSError:
            continue
        found.append(int(environ.parent.name))
    return found


class TestCommand(unittest.TestCase):
    longMessage = False

    def setUp(self):
        self.folder = harness.scratch_folder(self.addCleanup, "test-command-")

    def test_the_steps_declare_what_the_run_relies_on(self):
        steps = declared_steps(self.folder / "steps")
        logs = str(self.folder / "steps" / "test-logs")
        made = {fixture: name for name, step in steps.items() for fixture in step[1]}
        presets = json.loads((ROOT / "CMakePresets.json").read_text())
        for name, (required, _, timeout, command, env) in steps.items():
            with self.subTest(name):
                for fixture in required:
                    self.assertIn(fixture, made, "needs %s, which no step makes" % fixture)
                self.assertTrue(timeout, "no time limit")
                # Its whole output in a log named after it, at its priority.
                self.assertEqual(pathlib.Path(command[0]).name, "nice")
                self.assertEqual(command[3:6], ["bash", str(ROOT / "scripts/steps/run_step.sh"),
                                                "%s/%s.log" % (logs, name)])
                if not name.startswith("tests."):
                    continue
                # A suite: a JUnit report of its tests and of its GoogleTest
                # cases (a Windows program under Wine finds the folder only
                # on its Z: drive), and a run that finds no test fails.
                preset = name[len("tests."):]
                self.assertIn("--no-tests=error", command)
                self.assertEqual(command[command.index("--output-junit") + 1],
                                 "%s/%s.junit.xml" % (logs, name))
                drive = "Z:" if preset.startswith("win") else ""
                self.assertIn("GTEST_OUTPUT=xml:%s%s/gtest/%s/" % (drive, logs, preset), env)
        # Every preset is configured, built and tested by a step, and its
        # test preset fails when it finds no test.
        for configure in presets["configurePresets"]:
            if not configure.get("hidden"):
                for kind in ("configure", "build", "tests"):
                    self.assertIn("%s.%s" % (kind, configure["name"]), steps)
        tests = {preset["name"]: preset for preset in presets["testPresets"]}
        for name, preset in tests.items():
            if preset.get("hidden"):
                continue
            while "noTestsAction" not in preset.get("execution", {}) and "inherits" in preset:
                preset = tests[preset["inherits"]]
            self.assertEqual(preset.get("execution", {}).get("noTestsAction"), "error",
                             "test preset %s passes when it finds no test" % name)

    def run_command(self, **standin):
        """test.sh with stand-in steps: (exit status, output, steps that ran)."""
        result = subprocess.run(["bash", str(TEST_SH)], env=environment(self.folder, **standin),
                                stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                timeout=120)
        ran_file = self.folder / "ran"
        ran = set(ran_file.read_text().split()) if ran_file.exists() else set()
        return result.returncode, result.stdout + result.stderr, ran

    def assertInLastLines(self, words, output, count):
        tail = last_lines(output, count)
        for word in words:
            self.assertIn(word, tail, "%r not in the last lines:\n%s" % (word, tail))

    def test_all_steps_pass(self):
        steps = declared_steps(self.folder / "declared")
        status, output, ran = self.run_command()
        self.assertEqual(status, 0, output[-2000:])
        self.assertInLastLines(["all %d steps passed" % len(steps)], output, 1)
        self.assertEqual(ran, set(steps))
        logs = self.folder / "build" / "test-logs"
        self.assertTrue((logs / "junit.xml").exists(), "no JUnit report")
        missing = sorted(name for name in steps if not (logs / (name + ".log")).exists())
        self.assertEqual(missing, [], "steps without a log of their own")
        self.assertIn("ran tests.win64", (logs / "tests.win64.log").read_text(),
                      "tests.win64's log does not hold its output")

    def test_a_failed_build_stops_what_needs_it_and_nothing_else(self):
        # The release's build fails: what needs it does not run, the rest does.
        status, output, ran = self.run_command(STANDIN_FAIL="build.win32")
        self.assertNotEqual(status, 0)
        log = self.folder / "build" / "test-logs" / "build.win32.log"
        self.assertInLastLines(["build.win32: Failed", "log: %s" % log, "tests.win32: Not Run",
                                "release.tests: Not Run"], output, 5)
        self.assertTrue({"tests.win32", "release.tests"}.isdisjoint(ran),
                        "a step ran without its build")
        self.assertLessEqual({"build.win64", "tests.win64", "static.checks", "tests.fuzz"}, ran,
                             "steps that do not need it did not run")

    def test_the_summary_names_each_failed_test_and_the_file_of_its_output(self):
        status, output, _ = self.run_command(STANDIN_FAILED_TEST="tests.win64",
                                             STANDIN_FAILED_UNITTEST="release.tests")
        self.assertNotEqual(status, 0)
        logs = self.folder / "build" / "test-logs"
        own = logs / "failed" / "win64" / "e2e.retail_licensed.log"
        self.assertInLastLines([
            "tests.win64: Failed", "failed: e2e.retail_licensed, its output in %s" % own,
            "release.tests: Failed", "failed: __main__.Release.test_signed_release, its output "
            "in %s" % (logs / "release.tests.log")], output, 10)
        self.assertEqual(own.read_text(), "the scenario's own output")

    def test_a_failed_configure_stops_its_build_tests_and_the_static_checks(self):
        status, output, ran = self.run_command(STANDIN_FAIL="configure.native")
        self.assertNotEqual(status, 0)
        self.assertInLastLines(["configure.native: Failed", "build.native: Not Run",
                                "tests.native: Not Run", "static.checks: Not Run"], output, 7)
        self.assertIn("build.m32", ran, "the next portable build did not run")

    def test_a_step_killed_by_a_signal_fails_the_run(self):
        # Killed by a signal (as for lack of memory): a failure, not a time-out.
        status, output, _ = self.run_command(STANDIN_KILL="static.checks")
        self.assertNotEqual(status, 0)
        self.assertInLastLines(["static.checks: Subprocess killed"], output, 3)

    def test_a_step_that_hangs_ends_at_its_time_limit(self):
        status, output, _ = self.run_command(STANDIN_HANG="tests.win64",
                                             ACTIVATION_STEP_TIMEOUT="3")
        self.assertNotEqual(status, 0)
        self.assertInLastLines(["tests.win64: Timeout"], output, 3)

    def test_a_signal_ends_every_process_of_the_run(self):
        for number in (signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal.Signals(number).name):
                folder = self.folder / signal.Signals(number).name
                folder.mkdir()
                self.signal_ends_everything(folder, number)

    def signal_ends_everything(self, folder, number):
        # A step whose child left its process group, and others running.
        process = subprocess.Popen(["bash", str(TEST_SH)],
                                   env=environment(folder, STANDIN_ESCAPE="test_command.tests",
                                                   STANDIN_HANG="configure.win32"),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True)
        marker = folder / "escaped.pid"
        deadline = time.monotonic() + 30
        while not marker.exists() and time.monotonic() < deadline:
            time.sleep(0.1)
        try:
            self.assertTrue(marker.exists(), "the stand-in step never started")
            process.send_signal(number)
            try:
                process.communicate(timeout=20)
            except subprocess.TimeoutExpired:
                self.fail("still running 20 s after the signal")
            self.assertNotEqual(process.returncode, 0, "exit status 0 after the signal")
            time.sleep(0.5)
            self.assertEqual(marked_processes(folder), [], "processes of the run outlived it")
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
            for pid in marked_processes(folder):
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGKILL)


if __name__ == "__main__":
    unittest.main(verbosity=2)
