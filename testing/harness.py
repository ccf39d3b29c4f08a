"""What the project's Python test programs share: the tool's own texts and
files as they know them, the fixture reports, a command run within the
test command's step deadline, and how one scenario of a unittest TestCase
runs as a CTest test of its own.

A scenario is a test method test_NAME of the TestCase. Its program's main
calls run_scenario, which gives it this command line:

    PROGRAM --list                 the scenarios' names, ";" between them
    PROGRAM --budget               the seconds within which any one scenario
                                   ends, whatever hangs (the TestCase's
                                   `budget`), which CTest's time-out for
                                   each lies above
    PROGRAM [OPTIONS] NAME         runs test_NAME alone

and ends it with one line, "PASS NAME" or "FAIL NAME: WHY" (WHY on that one
line), after unittest's own account; exit status 0 on a pass, 1 on a failure or error.
"""
import os
import pathlib
import subprocess
import sys
import tempfile
import time
import unittest

# Where the tool's command writes the report, in the temporary folder.
REPORT_NAME = "_activation.txt"
# The tool's fixed pause for its licensing script, in seconds.
TOOL_PAUSE = 3
LOAD_ERROR = b"Error: Getting data..\r\n"
FINISHED = b"finished\r\n"
# The labels whose values the tool reads.
LABELS = ("Operating System, ", "License Status: ", "expiration: ", "Renewal interval: ")


def step_deadline():
    """The time.monotonic() by which the work of the test command's step
    that runs this program must end (ACTIVATION_STEP_DEADLINE, in seconds
    since the epoch, set by scripts/steps/run_step.sh below the step's time
    limit), or None outside a step."""
    deadline = os.environ.get("ACTIVATION_STEP_DEADLINE")
    if not deadline:
        return None
    return time.monotonic() + float(deadline) - time.time()


def run_command(command, limit, cwd=None, env=None, check_status=True):
    """Runs `command` (its output as text), ended after `limit` seconds or
    at the step's deadline, whichever comes first; an AssertionError names
    it when it outlasts that or, with `check_status`, when it fails."""
    deadline = step_deadline()
    cut = deadline is not None and deadline - time.monotonic() < limit
    if cut:
        limit = max(1.0, deadline - time.monotonic())
    shown = " ".join(map(str, command))
    try:
        result = subprocess.run(command, cwd=cwd, env=env, capture_output=True, text=True,
                                stdin=subprocess.DEVNULL, timeout=limit, check=False)
    except subprocess.TimeoutExpired:
        raise AssertionError("%s did not end within %.0f s%s" % (
            shown, limit, ", where the step's budget ends" if cut else "")) from None
    if check_status and result.returncode != 0:
        raise AssertionError("%s failed (%d): %s" % (shown, result.returncode,
                                                     (result.stderr or result.stdout)[-2000:]))
    return result


def report_lines(fixtures, name):
    """The lines of the fixture report `name` (FIXTURES/NAME.report)."""
    return (fixtures / (name + ".report")).read_text("ascii").splitlines()


def expected_commentary(fixtures, name):
    """The tool's commentary for the fixture report `name`, as it writes it
    (FIXTURES/NAME.expected, each line ended by CR LF), without "finished"."""
    lines = (fixtures / (name + ".expected")).read_text("ascii").splitlines()
    return b"".join(line.encode("ascii") + b"\r\n" for line in lines)


_shared = {}


def shared_prefix():
    """A Wine prefix booted once for this process, which every test program
    run in the process shares (the release tests and the Windows job's
    tests, run in one step, boot one prefix, not two); stopped and removed
    when the process ends."""
    if "path" not in _shared:
        import atexit
        import wine_prefix  # it imports this module
        folder = tempfile.TemporaryDirectory(prefix="wine-tests-")
        path = pathlib.Path(folder.name) / "wineprefix"
        # atexit runs the last registered first: the prefix stops, then goes.
        atexit.register(folder.cleanup)
        atexit.register(wine_prefix.stop, path)
        wine_prefix.boot(path)
        _shared["path"] = path
    return _shared["path"]


def scratch_folder(add_cleanup, prefix):
    """A new empty folder, removed by the cleanup that it hands to
    `add_cleanup` (a TestCase's addCleanup or addClassCleanup)."""
    folder = tempfile.TemporaryDirectory(prefix=prefix)
    add_cleanup(folder.cleanup)
    return pathlib.Path(folder.name)


class PrefixScenarios(unittest.TestCase):
    """Scenarios that run in a booted Wine prefix, with the fixture reports:
    `arguments` (set by run_scenario) names both; a subclass's make_prefix
    opens the prefix. Each scenario starts and ends with no report in it."""

    arguments = None
    # The seconds within which a scenario ends, whatever hangs: a subclass's
    # make_prefix gives its prefix this budget.
    budget = None

    def make_prefix(self):
        raise NotImplementedError

    def setUp(self):
        self.fixtures = pathlib.Path(self.arguments.fixtures)
        self.prefix = self.make_prefix()
        self.prefix.clear_report()
        self.addCleanup(self.prefix.clear_report)


def scenarios(case):
    """The names of `case`'s scenarios, in the order they were defined."""
    return [name[len("test_"):] for name in vars(case) if name.startswith("test_")]


class _VerdictResult(unittest.TextTestResult):
    """unittest's account, and the reason of the last failure or error."""

    reason = None

    def addFailure(self, test, err):
        super().addFailure(test, err)
        self.reason = str(err[1])

    def addError(self, test, err):
        super().addError(test, err)
        self.reason = "%s: %s" % (err[0].__name__, err[1])


def run_scenario(case, parser):
    """Lists `case`'s scenarios, or runs the one named on the command line
    alone, with the options that `parser` declares, parsed, as the class's
    `arguments`. Returns the exit status."""
    parser.add_argument("--list", action="store_true", help="list the scenarios")
    parser.add_argument("--budget", action="store_true",
                        help="the seconds within which a scenario ends")
    parser.add_argument("scenario", nargs="?")
    args = parser.parse_args()
    if args.list:
        print(";".join(scenarios(case)))
        return 0
    if args.budget:
        print(case.budget)
        return 0
    if args.scenario not in scenarios(case):
        parser.error("no scenario %r; --list names them" % args.scenario)
    case.arguments = args
    runner = unittest.TextTestRunner(stream=sys.stdout, verbosity=2,
                                     resultclass=_VerdictResult)
    result = runner.run(case("test_" + args.scenario))
    if result.wasSuccessful():
        print("PASS %s" % args.scenario)
        return 0
    # One line, whatever the reason holds: the account above has it whole.
    print("FAIL %s: %s" % (args.scenario, " ".join(str(result.reason).split())))
    return 1
