#!/usr/bin/env python3
"""End-to-end tests of the tool's exe, run under Wine in a private prefix.

Each scenario installs a stand-in licensing script (a VBScript that prints the
lines of a report) in the prefix, runs the real exe with the given Wine
loader, and checks the exact bytes it writes and its exit status. Every run
is held through the script's run (wine_prefix.ScriptHold), so that no result
depends on how fast this machine runs the script. A scenario ends within
SCENARIO_BUDGET seconds, whatever hangs.

    e2e_test.py --exe EXE --prefix PREFIX --fixtures DIR [--wine LOADER]
                [--planted PROGRAM] [--planted-library LIBRARY]
                [--read-failure-shim FOLDER] SCENARIO
    e2e_test.py --list
    e2e_test.py --list-fixture-scenarios

Runs one scenario (harness.run_scenario) and ends with "PASS SCENARIO" or
"FAIL SCENARIO: WHY".
"""
import argparse
import contextlib
import os
import pathlib
import pty
import re
import select
import shutil
import subprocess
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path[:0] = [str(HERE), str(HERE.parent / "scripts" / "release")]
import wine_prefix  # noqa: E402  (the shared prefix harness, found above)
from harness import (FINISHED, LOAD_ERROR, REPORT_NAME, PrefixScenarios,  # noqa: E402
                     expected_commentary, report_lines, run_scenario)
from release_files import EXE_NAME  # noqa: E402

# Everything a scenario does, its runs and its registry changes together,
# ends within this; CTest's own time-out for a scenario lies above it.
SCENARIO_BUDGET = 150
# The reports that the fixture scenarios run the exe on: {scenario: report}.
FIXTURE_SCENARIOS = {name: name for name in (
    "retail_licensed", "oem_licensed", "volume_kms_licensed", "volume_kms_no_renewal",
    "volume_mak_licensed", "eval_licensed", "retail_notification", "retail_unlicensed")}
FIXTURE_SCENARIOS["no_labels_only_finished"] = "localized_no_labels"


class ExePrefix(wine_prefix.Prefix):
    """The prefix with the exe under test: it runs the exe."""

    def __init__(self, path, exe, wine, planted=None, planted_library=None,
                 read_failure_shim=None):
        super().__init__(path, wine, budget=SCENARIO_BUDGET)
        # Some scenarios start the exe from another folder.
        self.exe = str(pathlib.Path(exe).resolve())
        # A Windows program that leaves a mark when it runs.
        self.planted = pathlib.Path(planted) if planted else None
        # A Windows library that leaves a mark when a process loads it.
        self.planted_library = pathlib.Path(planted_library) if planted_library else None
        # The folder of a Linux library, built for each of Wine's loaders
        # (FOLDER/lib/<multiarch>/read_failure.so), that fails reads of a file.
        self.read_failure_shim = read_failure_shim
        self.holds = []

    def command(self, exe=None):
        return super().command(exe or self.exe)

    def start(self, command=None, **popen):
        process = super().start(command or self.command(), **popen)
        self.holds.append(process.hold)
        return process

    def run(self, exe=None, **arguments):
        return super().run(exe or self.exe, **arguments)



def read_until(stream, marker, timeout):
    """Reads `stream` (a pipe) until `marker` has come or `timeout` seconds
    have passed; returns what was read."""
    seen = b""
    deadline = time.time() + timeout
    while marker not in seen and time.time() < deadline:
        ready, _, _ = select.select([stream], [], [], 0.5)
        if ready:
            chunk = os.read(stream.fileno(), 4096)
            if not chunk:
                break
            seen += chunk
    return seen


def type_keys(proc, keys):
    proc.stdin.write(keys)
    proc.stdin.flush()


# Libraries that the system's shell libraries load, directly or through
# others, as far as Wine's show (shell32's imports and theirs, shcore among
# them), and other names of common system libraries. Nothing the tool
# imports may lead the loader to any of them in the exe's own folder.
PLANTED_LIBRARIES = (
    "shcore.dll", "shlwapi.dll", "shell32.dll", "version.dll", "sechost.dll", "advapi32.dll",
    "user32.dll", "gdi32.dll", "win32u.dll", "ucrtbase.dll", "zlib1.dll", "windows.storage.dll",
    "propsys.dll", "cryptbase.dll", "uxtheme.dll", "dwmapi.dll", "profapi.dll", "ole32.dll",
    "combase.dll", "oleaut32.dll", "comctl32.dll", "setupapi.dll", "userenv.dll", "wintrust.dll",
    "imm32.dll",
)


class EndToEnd(PrefixScenarios):
    """The scenarios: each runs the exe in the prefix and holds its output to
    what it must be."""

    maxDiff = None
    budget = SCENARIO_BUDGET

    def make_prefix(self):
        args = self.arguments
        return ExePrefix(args.prefix, args.exe, args.wine, args.planted, args.planted_library,
                         args.read_failure_shim)

    def setUp(self):
        super().setUp()
        self.addCleanup(self.finish_holds)

    def finish_holds(self):
        for hold in self.prefix.holds:
            hold.finish()
            print(hold.summary())
            # A chain that never ran the script says nothing of the tool.
            if hold.script_never_started():
                print("the licensing script never ran: the watch saw the tool's interpreter "
                      "end without starting the script host")

    def install(self, name):
        """Makes the stand-in licensing script print the fixture report `name`."""
        self.prefix.install_report(report_lines(self.fixtures, name))

    def commentary(self, name):
        """What the exe writes for the fixture report `name`, "finished" included."""
        return expected_commentary(self.fixtures, name) + FINISHED

    def assertRan(self, status, out, err, expected):
        """The exe ended with status 0 and wrote `expected`, byte for byte
        (compared as text, for a diff of the lines)."""
        self.assertEqual(status, 0, "exit status; stderr %r" % err)
        self.assertEqual(out.decode("latin-1"), expected.decode("latin-1"))

    def assertLoadError(self, **run):
        """The exe, run with `run` (Prefix.run's arguments), says it could not
        load its report, and nothing else."""
        status, out, err = self.prefix.run(**run)
        self.assertRan(status, out, err, LOAD_ERROR)

    @contextlib.contextmanager
    def running(self, **popen):
        """The exe, started with subprocess.Popen's `popen` arguments, for the
        `with` block; killed if it is still running after it."""
        proc = self.prefix.start(**popen)
        try:
            yield proc
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()

    @contextlib.contextmanager
    def downloads_folder(self):
        """A folder of the prefix, empty, as a downloads folder; removed after
        the `with` block."""
        downloads = self.prefix.path / "drive_c" / "downloads"
        shutil.rmtree(downloads, ignore_errors=True)
        downloads.mkdir(parents=True)
        try:
            yield downloads
        finally:
            shutil.rmtree(downloads, ignore_errors=True)

    @contextlib.contextmanager
    def waiting_at_the_end(self, name):
        """Starts the exe on report `name` with standard input a pipe, reads its
        output up to "finished" and checks it, and checks that the exe then
        waits: the `with` block gets it waiting for Enter. Kills it if it is
        still there after the block."""
        self.install(name)
        with self.running(stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE) as proc:
            seen = read_until(proc.stdout, FINISHED, self.prefix.timeout())
            self.assertEqual(seen, self.commentary(name), "before Enter")
            self.assertIsNone(proc.poll(), "exited before Enter")
            yield proc

    def fixture_scenario(self, name):
        """Runs the exe on report `name`: its commentary, and the report left
        as the stand-in printed it."""
        self.install(name)
        with self.running(stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE) as proc:
            first = read_until(proc.stdout, b"\n", self.prefix.timeout())
            rest, err = proc.communicate(timeout=self.prefix.timeout())
        self.assertRan(proc.returncode, first + rest, err, self.commentary(name))
        # The report stays in the temporary folder after the run. When it is
        # not as the stand-in script prints it, the script's chain failed (a
        # report without labels gives the same output as an empty one): what
        # is there, and what the watch saw of the chain, tell how.
        report = self.prefix.report
        left = report.read_bytes() if report.exists() else None
        self.assertTrue(left is not None and left.startswith(
            report_lines(self.fixtures, name)[0].encode()),
            "report file not left in the temporary folder as the script printed it: %r; the "
            "watch saw: %s" % (left if left is None else left[:200],
                               "; ".join(proc.hold.trace)))

    def test_report_missing(self):
        # The tool looks in TMP while the command writes to %TEMP%: no report
        # where the tool reads it.
        self.install("retail_licensed")
        (self.prefix.temp.parent / "Elsewhere").mkdir(exist_ok=True)
        with self.prefix.user_variables({"TMP": r"C:\users\%s\Elsewhere" % self.prefix.user}):
            self.assertLoadError()

    def test_no_vbscript_only_finished(self):
        # VBScript switched off, as Windows will do by default: the script
        # host cannot run the licensing script, the report holds no license
        # information, and the tool finds nothing to comment on.
        self.install("retail_licensed")
        status, out, err = self.prefix.run(extra_env={"WINEDLLOVERRIDES": "vbscript="})
        report = self.prefix.report.read_bytes() if self.prefix.report.exists() else None
        print("the report without VBScript: %r" % report)
        self.assertRan(status, out, err, FINISHED)
        self.assertTrue(report is not None and b"License Status" not in report,
                        "the report without VBScript: %r" % report)

    def test_temp_folder_unknown(self):
        # Wine's GetTempPathW fails for a folder of 260 characters or more.
        # Without a temporary folder the tool must not fall back to the folder
        # it was started from: the _activation.txt there is somebody else's.
        prefix = self.prefix
        self.install("retail_licensed")
        started_in = prefix.path / "drive_c" / "started-here"
        started_in.mkdir(exist_ok=True)
        bystander = started_in / REPORT_NAME
        content = b"Operating System, RETAIL\r\nLicense Status: Licensed\r\n"
        bystander.write_bytes(content)
        self.addCleanup(bystander.unlink, missing_ok=True)
        long_folder = r"C:\users\%s\%s" % (prefix.user, "t" * 250)
        self.assertGreaterEqual(len(long_folder), 260)
        with prefix.user_variables({"TMP": long_folder, "TEMP": long_folder}):
            self.assertLoadError(cwd=started_in)
        self.assertTrue(bystander.exists() and bystander.read_bytes() == content,
                        "the file in the starting folder was deleted or changed")

    def test_planted_programs_stay_unrun(self):
        # A downloaded tool is usually started from the downloads folder,
        # which holds whatever else was ever downloaded. Programs there named
        # like the command interpreter or the script host must not run in
        # their place.
        self.assertIsNotNone(self.prefix.planted, "no planted program given (--planted)")
        self.install("retail_licensed")
        with self.downloads_folder() as downloads:
            for name in ("cmd.exe", "cmd.com", "cscript.exe"):
                shutil.copyfile(self.prefix.planted, downloads / name)
            (downloads / "cmd.bat").write_bytes(b'@echo ran>"%~dp0cmd.bat.ran"\r\n')
            status, out, err = self.prefix.run(cwd=downloads)
            ran = sorted(mark.name for mark in downloads.glob("*.ran"))
        self.assertEqual(ran, [], "planted programs ran")
        self.assertRan(status, out, err, self.commentary("retail_licensed"))

    def test_planted_libraries_stay_unloaded(self):
        # A downloaded tool usually lies, and is started, in the downloads
        # folder beside whatever else was downloaded. A library there named
        # like one that a system library loads must not be loaded into it.
        self.assertIsNotNone(self.prefix.planted_library,
                             "no planted library given (--planted-library)")
        self.install("retail_licensed")
        with self.downloads_folder() as downloads:
            exe = downloads / EXE_NAME
            shutil.copyfile(self.prefix.exe, exe)
            for name in PLANTED_LIBRARIES:
                shutil.copyfile(self.prefix.planted_library, downloads / name)
            status, out, err = self.prefix.run(exe=exe, cwd=downloads)
            loaded = sorted(mark.name[:-len(".loaded")] for mark in downloads.glob("*.loaded"))
        self.assertEqual(loaded, [], "planted libraries loaded")
        self.assertRan(status, out, err, self.commentary("retail_licensed"))

    def test_report_unreadable(self):
        # The report is there and sound, but every read of it fails, as on a
        # device or network error. That is no report, never an empty one: the
        # tool must not print "finished" as if the report had nothing to say.
        prefix = self.prefix
        self.assertIsNotNone(prefix.read_failure_shim,
                             "no read failure shim given (--read-failure-shim)")
        self.install("retail_licensed")
        log = prefix.path.parent / ("%s.read-failures.log" % prefix.path.name)
        log.unlink(missing_ok=True)
        self.addCleanup(log.unlink, missing_ok=True)
        # The loader puts in $LIB its own library folder, lib/<multiarch>: the
        # 32-bit loader takes the 32-bit library, the 64-bit one the other.
        shim = {"LD_PRELOAD": str(prefix.read_failure_shim) + "/$LIB/read_failure.so",
                "ACTIVATION_FAIL_READS": REPORT_NAME, "ACTIVATION_FAIL_READS_LOG": str(log)}
        self.assertLoadError(extra_env=shim)
        self.assertTrue(log.exists() and log.read_text(errors="replace").splitlines(),
                        "no read of the report was made to fail")

    def test_stale_report_cannot_be_removed(self):
        # An earlier run's report that nobody can delete or overwrite must not
        # be shown as this run's.
        self.install("volume_kms_licensed")
        self.prefix.report.write_bytes(b"Operating System, RETAIL\r\nLicense Status: Licensed\r\n")
        self.prefix.report.chmod(0o444)
        self.assertLoadError()

    def test_stale_report_is_replaced(self):
        self.install("retail_notification")
        self.prefix.report.write_bytes(b"Operating System, RETAIL\r\nLicense Status: Licensed\r\n")
        status, out, err = self.prefix.run()
        self.assertRan(status, out, err, self.commentary("retail_notification"))

    def test_finished_before_enter(self):
        # A caller that reads the output up to "finished" and only then
        # presses Enter must get all of it while the tool still waits.
        with self.waiting_at_the_end("volume_kms_licensed") as proc:
            type_keys(proc, b"\r\n")
            rest, err = proc.communicate(timeout=self.prefix.timeout())
        self.assertRan(proc.returncode, rest, err, b"")

    def test_cr_waits_for_lf(self):
        # Typed only once the tool waits, so that the check cannot pass before
        # it even reads its input.
        with self.waiting_at_the_end("oem_licensed") as proc:
            type_keys(proc, b"typed\r")
            time.sleep(3)  # a tool that took the CR for Enter has long exited by now
            self.assertIsNone(proc.poll(), "exited after a CR without an LF")
            type_keys(proc, b"\n")
            rest, err = proc.communicate(timeout=self.prefix.timeout())
        self.assertRan(proc.returncode, rest, err, b"")

    def test_ctrl_z_ends_the_wait(self):
        self.install("eval_licensed")
        with self.running(stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE) as proc:
            type_keys(proc, b"\x1a")  # the pipe stays open: only Ctrl+Z ends the wait
            deadline = time.time() + self.prefix.timeout()
            while proc.poll() is None and time.time() < deadline:
                time.sleep(0.2)
            self.assertIsNotNone(proc.poll(), "still waiting after Ctrl+Z")
            out, err = proc.communicate(timeout=self.prefix.timeout())
        self.assertRan(proc.returncode, out, err, self.commentary("eval_licensed"))

    def test_stdin_unreadable(self):
        self.install("retail_licensed")
        # bash opens standard input for writing only, so that every read of it
        # fails, and becomes the exe (exec: the same process). Not closed:
        # under Wine a program whose descriptor 0 is closed cannot start
        # another in a given folder (the child ends at once), which Windows
        # knows nothing of.
        status, out, err = self.prefix.run(
            command=["bash", "-c", 'exec "$@" 0>/dev/null', "bash"] + self.prefix.command())
        head = self.commentary("retail_licensed")
        self.assertEqual(status, 0, "exit status; stderr %r" % err)
        self.assertEqual(out[:len(head)], head)
        self.assertRegex(out[len(head):], rb"\AEInOutError: I/O error \d+\r\n\Z")

    def test_stdout_full(self):
        self.install("retail_licensed")
        with open("/dev/full", "wb") as full:
            status, _, err = self.prefix.run(stdout=full)
        self.assertEqual((status, err), (1, b"Fatal error: EInOutError: Disk full\r\n"))

    def test_output_lost_at_exit(self):
        # Nobody reads the pipe: writing out "finished" before the wait fails,
        # and the error line that says so stays buffered until exit, where its
        # write fails too. Output that never arrived must not pass for success.
        self.install("localized_no_labels")
        reader, writer = os.pipe()
        os.close(reader)
        try:
            status, _, err = self.prefix.run(stdout=writer)
        finally:
            os.close(writer)
        self.assertEqual(status, 1, "exit status; stderr %r" % err)
        self.assertRegex(err, rb"\AFatal error: EInOutError: I/O error \d+\r\n\Z")

    def test_console_on_a_terminal(self):
        # On a terminal Wine gives the program a real console: lines go out one
        # by one in the console's code page, and the wait for Enter waits.
        self.install("retail_licensed")
        master, slave = pty.openpty()
        proc = self.prefix.start(stdin=slave, stdout=slave, stderr=slave, close_fds=True)
        os.close(slave)
        seen = b""
        try:
            deadline = time.time() + self.prefix.timeout()
            while b"finished" not in seen and time.time() < deadline:
                ready, _, _ = select.select([master], [], [], 0.5)
                if ready:
                    try:
                        seen += os.read(master, 4096)
                    except OSError:
                        break
            self.assertIn(b"finished", seen, "no 'finished' on the terminal")
            time.sleep(1.5)
            self.assertIsNone(proc.poll(), "did not wait for Enter")
            os.write(master, b"\r")
            proc.wait(timeout=self.prefix.timeout())
        finally:
            if proc.poll() is None:
                proc.kill()
            os.close(master)
        self.assertEqual(proc.returncode, 0)
        # Wine's terminal console adds cursor sequences and wraps lines at the
        # terminal's width; the text is what must be there, in order.
        text = re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]|\x1b\][^\x07]*\x07", b"", seen)
        text = text.replace(b"\r", b"").replace(b"\n", b"")
        expected = [line for line in self.commentary("retail_licensed").split(b"\r\n") if line]
        position = 0
        for line in expected:
            found = text.find(line, position)
            self.assertGreaterEqual(found, 0, "line %r missing or out of order in %r"
                                    % (line, text))
            position = found + len(line)


for _scenario, _report in FIXTURE_SCENARIOS.items():
    setattr(EndToEnd, "test_" + _scenario,
            lambda self, report=_report: self.fixture_scenario(report))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--list-fixture-scenarios", action="store_true",
                        help="the scenarios that run the exe on a report of the fixtures")
    parser.add_argument("--exe")
    parser.add_argument("--prefix")
    parser.add_argument("--fixtures")
    parser.add_argument("--wine", default="wine", help="the Wine loader that runs the exe")
    parser.add_argument("--planted", help="a Windows program that leaves a mark when it runs")
    parser.add_argument("--planted-library",
                        help="a Windows library that leaves a mark when it is loaded")
    parser.add_argument("--read-failure-shim",
                        help="the folder of the library that fails reads of a file")
    if "--list-fixture-scenarios" in sys.argv[1:]:
        print(";".join(FIXTURE_SCENARIOS))
        return 0
    return run_scenario(EndToEnd, parser)


if __name__ == "__main__":
    sys.exit(main())
