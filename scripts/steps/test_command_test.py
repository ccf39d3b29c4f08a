#!/usr/bin/env python3
"""Tests of the test command (scripts/test.sh with the steps that
scripts/steps/CMakeLists.txt declares): the steps and what each needs are
the ones meant, and every preset has its steps; with stand-in steps, a
failure of any kind fails the run and is named in its last lines, a step
whose requirement failed is listed as not run while the others still run;
SIGTERM and SIGHUP end every process of the run, also one that left its
process group. Each case takes seconds.

    test_command_test.py
"""
import contextlib
import json
import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
TEST_SH = ROOT / "scripts" / "test.sh"
PRESETS = ["native", "m32", "sanitize", "fuzz", "win32", "win64"]
# What each step needs to have passed (fixtures), what it comes after
# whatever became of it, and its priority.
EXPECTED = {
    "release.tests": ({"built.win32", "built.win64"}, set(), -20),
    "orchestration.tests": (set(), set(), -5),
    "prefix.harness.tests": (set(), set(), -5),
    "static.checks": ({"configured.native", "configured.win64"},
                      {"build.win64", "tests.native", "tests.m32", "tests.sanitize", "tests.fuzz"},
                      0),
}
PRIORITY = {"win32": -20, "win64": -5, "native": 0, "m32": 0, "sanitize": 0, "fuzz": 0}
# A build that comes after another: the portable ones one at a time, the
# 64-bit Windows one once the release's is done.
BUILT_AFTER = {"win64": "build.win32", "m32": "build.native", "sanitize": "build.m32",
               "fuzz": "build.sanitize"}
# Each step's time limit in seconds, as CONTRIBUTING.md's table of steps
# gives it.
TIME_LIMIT = {"release.tests": 2400, "orchestration.tests": 300, "prefix.harness.tests": 60,
              "static.checks": 1200}
for _preset in PRESETS:
    TIME_LIMIT["configure." + _preset] = 600
    TIME_LIMIT["build." + _preset] = 1800
    TIME_LIMIT["tests." + _preset] = 2400 if _preset.startswith("win") else 1200
for _preset in PRESETS:
    EXPECTED["configure." + _preset] = (set(), set(), PRIORITY[_preset])
    EXPECTED["build." + _preset] = ({"configured." + _preset},
                                    {BUILT_AFTER[_preset]} if _preset in BUILT_AFTER else set(),
                                    PRIORITY[_preset])
    EXPECTED["tests." + _preset] = ({"built." + _preset}, set(), PRIORITY[_preset])

# Runs every step: fails, is killed, hangs or leaves a process behind where
# the environment names it, and notes every step it ran.
STANDIN = r"""#!/usr/bin/env bash
step=$1
echo "$step" >>"$STANDIN_DIR/ran"
echo "ran $step"
case " ${STANDIN_FAIL:-} " in *" $step "*) exit 3 ;; esac
case " ${STANDIN_KILL:-} " in *" $step "*) kill -KILL $$ ;; esac
case " ${STANDIN_HANG:-} " in *" $step "*) exec sleep 1000 ;; esac
case " ${STANDIN_ESCAPE:-} " in *" $step "*)
  setsid sleep 1000 &
  echo $! >"$STANDIN_DIR/escaped.pid"
  exec sleep 1000 ;;
esac
exit 0
"""


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def environment(folder, **standin):
    runner = folder / "standin.sh"
    runner.write_text(STANDIN)
    runner.chmod(0o755)
    env = dict(os.environ, ACTIVATION_STEP_RUNNER=str(runner),
               ACTIVATION_TEST_BUILD=str(folder / "build"), STANDIN_DIR=str(folder))
    for name, value in standin.items():
        env[name] = value
    return env


def run(folder, **standin):
    """test.sh with stand-in steps: (exit status, output, steps that ran)."""
    result = subprocess.run(["bash", str(TEST_SH)], env=environment(folder, **standin),
                            stdin=subprocess.DEVNULL, capture_output=True, text=True,
                            timeout=120)
    ran_file = folder / "ran"
    ran = set(ran_file.read_text().split()) if ran_file.exists() else set()
    return result.returncode, result.stdout + result.stderr, ran


def last_lines(output, count):
    return "\n".join(output.rstrip().splitlines()[-count:])


def declared_steps(folder):
    """{step: (fixtures required, fixtures set up, depends, timeout, nice,
    command, environment)} as CTest reads the steps project, configured with
    its logs in FOLDER/test-logs."""
    # Ninja, as scripts/test.sh configures it: a fresh machine has no make.
    subprocess.run(["cmake", "-G", "Ninja", "-S", str(ROOT / "scripts" / "steps"),
                    "-B", str(folder), "-DACTIVATION_TEST_LOGS=%s/test-logs" % folder],
                   check=True, capture_output=True, timeout=120)
    shown = subprocess.run(["ctest", "--test-dir", str(folder), "--show-only=json-v1"],
                           check=True, capture_output=True, text=True, timeout=120)
    steps = {}
    for test in json.loads(shown.stdout)["tests"]:
        properties = {p["name"]: p["value"] for p in test.get("properties", [])}
        command = test["command"]
        check(pathlib.Path(command[0]).name == "nice" and command[1] == "-n",
              "%s: not started through nice" % test["name"])
        steps[test["name"]] = (set(properties.get("FIXTURES_REQUIRED", [])),
                               set(properties.get("FIXTURES_SETUP", [])),
                               set(properties.get("DEPENDS", [])),
                               properties.get("TIMEOUT"), int(command[2]),
                               command, properties.get("ENVIRONMENT", []))
    return steps


def case_declared(folder):
    steps = declared_steps(folder / "steps")
    check(set(steps) == set(EXPECTED),
          "steps %s missing, %s not meant" % (sorted(set(EXPECTED) - set(steps)),
                                               sorted(set(steps) - set(EXPECTED))))
    # Every fixture that a step needs is made by one step.
    made = {fixture: name for name, step in steps.items() for fixture in step[1]}
    for name, step in steps.items():
        for fixture in step[0]:
            check(fixture in made, "%s needs %s, which no step makes" % (name, fixture))
    logs = str(folder / "steps" / "test-logs")
    for name, (needs, after, priority) in EXPECTED.items():
        required, _, depends, timeout, nice, command, env = steps[name]
        # Every step keeps its whole output in a log named after it; every
        # suite leaves a JUnit report of its tests and of its GoogleTest cases
        # (a Windows program under Wine finds the folder only on its Z: drive).
        check(command[3:6] == ["bash", str(ROOT / "scripts" / "steps" / "run_step.sh"),
                               "%s/%s.log" % (logs, name)],
              "%s does not keep its log: %s" % (name, command[:6]))
        if name.startswith("tests."):
            preset = name[len("tests."):]
            check("--output-junit" in command and
                  command[command.index("--output-junit") + 1] ==
                  "%s/%s.junit.xml" % (logs, name), "%s leaves no JUnit report" % name)
            drive = "Z:" if preset.startswith("win") else ""
            check(env == ["GTEST_OUTPUT=xml:%s%s/gtest/%s/" % (drive, logs, preset)],
                  "%s: GoogleTest's cases not written: %s" % (name, env))
        check(required == needs, "%s needs %s, meant %s" % (name, sorted(required), sorted(needs)))
        # CTest lists the steps that make what a step needs among those it
        # comes after.
        depends -= {made[fixture] for fixture in required}
        check(depends == after, "%s comes after %s, meant %s" % (name, sorted(depends), sorted(after)))
        check(nice == priority, "%s at nice %d, meant %d" % (name, nice, priority))
        check(timeout == TIME_LIMIT[name],
              "%s has a time limit of %s s, meant %d s" % (name, timeout, TIME_LIMIT[name]))
    # Every preset has its steps, and its tests fail when they find none.
    presets = json.loads((ROOT / "CMakePresets.json").read_text())
    check(sorted(p["name"] for p in presets["configurePresets"]) == sorted(PRESETS),
          "the presets are not the ones the steps build")
    for test_preset in presets["testPresets"]:
        check(test_preset.get("execution", {}).get("noTestsAction") == "error",
              "test preset %s passes when it finds no test" % test_preset["name"])


def case_all_pass(folder):
    status, output, ran = run(folder)
    check(status == 0, "exit status %d" % status)
    check("all %d steps passed" % len(EXPECTED) in last_lines(output, 1), "no closing line")
    check(ran == set(EXPECTED), "steps not run: %s" % sorted(set(EXPECTED) - ran))
    logs = folder / "build" / "test-logs"
    check((logs / "junit.xml").exists(), "no JUnit report")
    missing = sorted(name for name in EXPECTED if not (logs / (name + ".log")).exists())
    check(not missing, "steps without a log of their own: %s" % missing)
    check("ran tests.win64" in (logs / "tests.win64.log").read_text(),
          "tests.win64's log does not hold its output")


def case_failed_build(folder):
    # The release's build fails: what needs it does not run, the rest does.
    status, output, ran = run(folder, STANDIN_FAIL="build.win32")
    tail = last_lines(output, 5)
    check(status != 0, "exit status 0")
    log = folder / "build" / "test-logs" / "build.win32.log"
    for words in ("build.win32: Failed", "log: %s" % log, "tests.win32: Not Run",
                  "release.tests: Not Run"):
        check(words in tail, "%r not in the last lines:\n%s" % (words, tail))
    check({"tests.win32", "release.tests"}.isdisjoint(ran), "a step ran without its build")
    check({"build.win64", "tests.win64", "static.checks", "tests.fuzz"} <= ran,
          "steps that do not need it did not run: %s" % sorted(set(EXPECTED) - ran))


def case_failed_configure(folder):
    status, output, ran = run(folder, STANDIN_FAIL="configure.native")
    tail = last_lines(output, 7)
    check(status != 0, "exit status 0")
    for words in ("configure.native: Failed", "build.native: Not Run", "tests.native: Not Run",
                  "static.checks: Not Run"):
        check(words in tail, "%r not in the last lines:\n%s" % (words, tail))
    check("build.m32" in ran, "the next portable build did not run")


def case_killed(folder):
    # Killed by a signal (as for lack of memory): a failure, not a time-out.
    status, output, _ = run(folder, STANDIN_KILL="static.checks")
    check(status != 0, "exit status 0")
    check("static.checks: Subprocess killed" in last_lines(output, 3),
          "not named in the last lines:\n%s" % last_lines(output, 4))


def case_hangs(folder):
    status, output, _ = run(folder, STANDIN_HANG="tests.win64", ACTIVATION_STEP_TIMEOUT="3")
    check(status != 0, "exit status 0")
    check("tests.win64: Timeout" in last_lines(output, 3),
          "not named in the last lines:\n%s" % last_lines(output, 4))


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


def signal_case(number):
    def case(folder):
        # A step whose child left its process group, and others running.
        process = subprocess.Popen(["bash", str(TEST_SH)],
                                   env=environment(folder, STANDIN_ESCAPE="orchestration.tests",
                                                   STANDIN_HANG="configure.win32"),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True)
        marker = folder / "escaped.pid"
        deadline = time.monotonic() + 30
        while not marker.exists() and time.monotonic() < deadline:
            time.sleep(0.1)
        try:
            check(marker.exists(), "the stand-in step never started")
            process.send_signal(number)
            try:
                process.communicate(timeout=20)
            except subprocess.TimeoutExpired:
                raise Failure("still running 20 s after the signal")
            check(process.returncode != 0, "exit status 0 after the signal")
            time.sleep(0.5)
            left = marked_processes(folder)
            check(not left, "%d processes of the run outlived it" % len(left))
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
            for pid in marked_processes(folder):
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGKILL)
    return case


CASES = [
    ("the declared steps are the ones meant", case_declared),
    ("all steps pass", case_all_pass),
    ("a failed build: what needs it is not run, the rest runs", case_failed_build),
    ("a failed configure: its build, tests and the static checks are not run",
     case_failed_configure),
    ("a step killed by a signal fails the run", case_killed),
    ("a step that hangs ends at its time limit", case_hangs),
    ("SIGTERM ends every process of the run", signal_case(signal.SIGTERM)),
    ("SIGHUP ends every process of the run", signal_case(signal.SIGHUP)),
]


def main():
    failed = 0
    with tempfile.TemporaryDirectory(prefix="test-command-") as scratch:
        for index, (name, case) in enumerate(CASES):
            folder = pathlib.Path(scratch) / str(index)
            folder.mkdir()
            try:
                case(folder)
            except (Failure, subprocess.SubprocessError) as failure:
                failed += 1
                print("FAIL %s: %s" % (name, failure))
            else:
                print("PASS %s" % name)
    print("%d passed, %d failed" % (len(CASES) - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
