#!/usr/bin/env python3
"""End-to-end tests of activation-status.exe, run under Wine in a private prefix.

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

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import wine_prefix  # noqa: E402  (the shared prefix harness, found above)

LOAD_ERROR = b"Error: Getting data..\r\n"
FINISHED = b"finished\r\n"
REPORT_NAME = wine_prefix.REPORT_NAME
# Everything a scenario does, its runs and its registry changes together,
# ends within this; CTest's own time-out for a scenario lies above it.
SCENARIO_BUDGET = 150


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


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


def expected_commentary(fixtures, name):
    lines = (fixtures / (name + ".expected")).read_text("ascii").splitlines()
    return b"".join(line.encode("ascii") + b"\r\n" for line in lines)


def report_lines(fixtures, name):
    return (fixtures / (name + ".report")).read_text("ascii").splitlines()


def fixture_scenario(name):
    """The scenario that runs the exe on report `name` and expects its
    commentary and the report left as the stand-in printed it."""
    def scenario(prefix, fixtures):
        prefix.install_report(report_lines(fixtures, name))
        proc = prefix.start(stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
        try:
            first = read_until(proc.stdout, b"\n", prefix.timeout())
            rest, err = proc.communicate(timeout=prefix.timeout())
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        out = first + rest
        check(proc.returncode == 0, "exit status %d, stderr %r" % (proc.returncode, err))
        expected = expected_commentary(fixtures, name) + FINISHED
        check(out == expected, "output\n%r\nexpected\n%r" % (out, expected))
        # The report stays in the temporary folder after the run. When it is
        # not as the stand-in script prints it, the script's chain failed (a
        # report without labels gives the same output as an empty one): what
        # is there, and what the watch saw of the chain, tell how.
        left = prefix.report.read_bytes() if prefix.report.exists() else None
        check(left is not None and left.startswith(report_lines(fixtures, name)[0].encode()),
              "report file not left in the temporary folder as the script printed it: %r; "
              "the watch saw: %s" % (left if left is None else left[:200],
                                     "; ".join(proc.hold.trace)))
    scenario.fixture = name
    return scenario


def report_missing(prefix, fixtures):
    # The tool looks in TMP while the command writes to %TEMP%: no report where
    # the tool reads it.
    prefix.install_report(report_lines(fixtures, "retail_licensed"))
    (prefix.temp.parent / "Elsewhere").mkdir(exist_ok=True)
    with prefix.user_variables({"TMP": r"C:\users\%s\Elsewhere" % prefix.user}):
        status, out, err = prefix.run()
    check(status == 0, "exit status %d, stderr %r" % (status, err))
    check(out == LOAD_ERROR, "output %r" % out)


def temp_folder_unknown(prefix, fixtures):
    # Wine's GetTempPathW fails for a folder of 260 characters or more. Without
    # a temporary folder the tool must not fall back to the folder it was
    # started from: the _activation.txt there is somebody else's file.
    prefix.install_report(report_lines(fixtures, "retail_licensed"))
    started_in = prefix.path / "drive_c" / "started-here"
    started_in.mkdir(exist_ok=True)
    bystander = started_in / REPORT_NAME
    content = b"Operating System, RETAIL\r\nLicense Status: Licensed\r\n"
    bystander.write_bytes(content)
    long_folder = r"C:\users\%s\%s" % (prefix.user, "t" * 250)
    check(len(long_folder) >= 260, "folder of %d characters" % len(long_folder))
    with prefix.user_variables({"TMP": long_folder, "TEMP": long_folder}):
        status, out, err = prefix.run(cwd=started_in)
    survived = bystander.exists() and bystander.read_bytes() == content
    bystander.unlink(missing_ok=True)
    check(status == 0, "exit status %d, stderr %r" % (status, err))
    check(out == LOAD_ERROR, "output %r" % out)
    check(survived, "the file in the starting folder was deleted or changed")


@contextlib.contextmanager
def downloads_folder(prefix):
    """A folder of the prefix, empty, as a downloads folder; removed after the
    `with` block."""
    downloads = prefix.path / "drive_c" / "downloads"
    shutil.rmtree(downloads, ignore_errors=True)
    downloads.mkdir(parents=True)
    try:
        yield downloads
    finally:
        shutil.rmtree(downloads, ignore_errors=True)


def check_retail_run(fixtures, status, out, err):
    check(status == 0, "exit status %d, stderr %r" % (status, err))
    expected = expected_commentary(fixtures, "retail_licensed") + FINISHED
    check(out == expected, "output\n%r\nexpected\n%r" % (out, expected))


def planted_programs_stay_unrun(prefix, fixtures):
    # A downloaded tool is usually started from the downloads folder, which
    # holds whatever else was ever downloaded. Programs there named like the
    # command interpreter or the script host must not run in their place.
    check(prefix.planted is not None, "no planted program given (--planted)")
    prefix.install_report(report_lines(fixtures, "retail_licensed"))
    with downloads_folder(prefix) as downloads:
        for name in ("cmd.exe", "cmd.com", "cscript.exe"):
            shutil.copyfile(prefix.planted, downloads / name)
        (downloads / "cmd.bat").write_bytes(b'@echo ran>"%~dp0cmd.bat.ran"\r\n')
        status, out, err = prefix.run(cwd=downloads)
        ran = sorted(mark.name for mark in downloads.glob("*.ran"))
    check(not ran, "planted programs ran: %s" % ", ".join(ran))
    check_retail_run(fixtures, status, out, err)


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


def planted_libraries_stay_unloaded(prefix, fixtures):
    # A downloaded tool usually lies, and is started, in the downloads folder
    # beside whatever else was downloaded. A library there named like one
    # that a system library loads must not be loaded into the tool.
    check(prefix.planted_library is not None, "no planted library given (--planted-library)")
    prefix.install_report(report_lines(fixtures, "retail_licensed"))
    with downloads_folder(prefix) as downloads:
        exe = downloads / "activation-status.exe"
        shutil.copyfile(prefix.exe, exe)
        for name in PLANTED_LIBRARIES:
            shutil.copyfile(prefix.planted_library, downloads / name)
        status, out, err = prefix.run(exe=exe, cwd=downloads)
        loaded = sorted(mark.name[:-len(".loaded")] for mark in downloads.glob("*.loaded"))
    check(not loaded, "planted libraries loaded: %s" % ", ".join(loaded))
    check_retail_run(fixtures, status, out, err)


def report_unreadable(prefix, fixtures):
    # The report is there and sound, but every read of it fails, as on a
    # device or network error. That is no report, never an empty one: the
    # tool must not print "finished" as if the report had nothing to say.
    check(prefix.read_failure_shim is not None, "no read failure shim given (--read-failure-shim)")
    prefix.install_report(report_lines(fixtures, "retail_licensed"))
    log = prefix.path.parent / ("%s.read-failures.log" % prefix.path.name)
    log.unlink(missing_ok=True)
    # The loader puts in $LIB its own library folder, lib/<multiarch>: the
    # 32-bit loader takes the 32-bit library, the 64-bit one the other.
    shim = {"LD_PRELOAD": str(prefix.read_failure_shim) + "/$LIB/read_failure.so",
            "ACTIVATION_FAIL_READS": REPORT_NAME, "ACTIVATION_FAIL_READS_LOG": str(log)}
    status, out, err = prefix.run(extra_env=shim)
    failed = log.read_text(errors="replace").splitlines() if log.exists() else []
    log.unlink(missing_ok=True)
    check(failed, "no read of the report was made to fail; stderr %r" % err)
    check(status == 0, "exit status %d, stderr %r" % (status, err))
    check(out == LOAD_ERROR, "output %r" % out)


def stale_report_cannot_be_removed(prefix, fixtures):
    # An earlier run's report that nobody can delete or overwrite must not be
    # shown as this run's.
    prefix.install_report(report_lines(fixtures, "volume_kms_licensed"))
    prefix.report.write_bytes(b"Operating System, RETAIL\r\nLicense Status: Licensed\r\n")
    prefix.report.chmod(0o444)
    status, out, err = prefix.run()
    check(status == 0, "exit status %d, stderr %r" % (status, err))
    check(out == LOAD_ERROR, "output %r" % out)


def stale_report_is_replaced(prefix, fixtures):
    prefix.install_report(report_lines(fixtures, "retail_notification"))
    prefix.report.write_bytes(b"Operating System, RETAIL\r\nLicense Status: Licensed\r\n")
    status, out, _ = prefix.run()
    check(status == 0, "exit status %d" % status)
    check(out == expected_commentary(fixtures, "retail_notification") + FINISHED, "output %r" % out)


def run_interactively(prefix, fixtures, name, feed):
    """Runs the exe on report `name` with standard input a pipe that `feed`
    writes to, then expects the report's commentary and status 0."""
    prefix.install_report(report_lines(fixtures, name))
    proc = prefix.start(stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        feed(proc)
        out, err = proc.communicate(timeout=prefix.timeout())
    finally:
        if proc.poll() is None:
            proc.kill()
    check(proc.returncode == 0, "exit status %d, stderr %r" % (proc.returncode, err))
    check(out == expected_commentary(fixtures, name) + FINISHED, "output %r" % out)


def type_keys(proc, keys):
    proc.stdin.write(keys)
    proc.stdin.flush()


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


@contextlib.contextmanager
def waiting_at_the_end(prefix, fixtures, name):
    """Starts the exe on report `name` with standard input a pipe, reads its
    output up to "finished" and checks it, and checks that the exe then waits:
    the `with` block gets it waiting for Enter. Kills it if it is still there
    after the block."""
    prefix.install_report(report_lines(fixtures, name))
    proc = prefix.start(stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        seen = read_until(proc.stdout, FINISHED, prefix.timeout())
        expected = expected_commentary(fixtures, name) + FINISHED
        check(seen == expected, "before Enter\n%r\nexpected\n%r" % (seen, expected))
        check(proc.poll() is None, "exited before Enter")
        yield proc
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


def finished_before_enter(prefix, fixtures):
    # A caller that reads the output up to "finished" and only then presses
    # Enter must get all of it while the tool still waits.
    with waiting_at_the_end(prefix, fixtures, "volume_kms_licensed") as proc:
        type_keys(proc, b"\r\n")
        rest, err = proc.communicate(timeout=prefix.timeout())
    check(proc.returncode == 0, "exit status %d, stderr %r" % (proc.returncode, err))
    check(rest == b"", "after Enter %r" % rest)


def cr_waits_for_lf(prefix, fixtures):
    # Typed only once the tool waits, so that the check cannot pass before it
    # even reads its input.
    with waiting_at_the_end(prefix, fixtures, "oem_licensed") as proc:
        type_keys(proc, b"typed\r")
        time.sleep(3)  # a tool that took the CR for Enter has long exited by now
        check(proc.poll() is None, "exited after a CR without an LF")
        type_keys(proc, b"\n")
        rest, err = proc.communicate(timeout=prefix.timeout())
    check(proc.returncode == 0, "exit status %d, stderr %r" % (proc.returncode, err))
    check(rest == b"", "after Enter %r" % rest)


def ctrl_z_ends_the_wait(prefix, fixtures):
    def feed(proc):
        type_keys(proc, b"\x1a")  # the pipe stays open: only Ctrl+Z ends the wait
        deadline = time.time() + prefix.timeout()
        while proc.poll() is None and time.time() < deadline:
            time.sleep(0.2)
        check(proc.poll() is not None, "still waiting after Ctrl+Z")
    run_interactively(prefix, fixtures, "eval_licensed", feed)


def stdin_unreadable(prefix, fixtures):
    prefix.install_report(report_lines(fixtures, "retail_licensed"))
    # bash opens standard input for writing only, so that every read of it
    # fails, and becomes the exe (exec: the same process). Not closed: under
    # Wine a program whose descriptor 0 is closed cannot start another in a
    # given folder (the child ends at once: "wine client error:0: recvmsg:
    # Socket operation on non-socket"), which Windows knows nothing of.
    status, out, _ = prefix.run(
        command=["bash", "-c", 'exec "$@" 0>/dev/null', "bash"] + prefix.command())
    head = expected_commentary(fixtures, "retail_licensed") + FINISHED
    check(status == 0, "exit status %d" % status)
    check(out.startswith(head), "output %r" % out)
    tail = out[len(head):]
    check(re.fullmatch(rb"EInOutError: I/O error \d+\r\n", tail), "error line %r" % tail)


def stdout_full(prefix, fixtures):
    prefix.install_report(report_lines(fixtures, "retail_licensed"))
    with open("/dev/full", "wb") as full:
        status, _, err = prefix.run(stdout=full)
    check(status == 1, "exit status %d" % status)
    check(err == b"Fatal error: EInOutError: Disk full\r\n", "stderr %r" % err)


def output_lost_at_exit(prefix, fixtures):
    # Nobody reads the pipe: writing out "finished" before the wait fails, and
    # the error line that says so stays buffered until exit, where its write
    # fails too. Output that never arrived must not pass for success.
    prefix.install_report(report_lines(fixtures, "localized_no_labels"))
    reader, writer = os.pipe()
    os.close(reader)
    try:
        status, _, err = prefix.run(stdout=writer)
    finally:
        os.close(writer)
    check(status == 1, "exit status %d" % status)
    check(re.fullmatch(rb"Fatal error: EInOutError: I/O error \d+\r\n", err), "stderr %r" % err)


def console_on_a_terminal(prefix, fixtures):
    # On a terminal Wine gives the program a real console: lines go out one by
    # one in the console's code page, and the wait for Enter really waits.
    prefix.install_report(report_lines(fixtures, "retail_licensed"))
    master, slave = pty.openpty()
    proc = prefix.start(stdin=slave, stdout=slave, stderr=slave, close_fds=True)
    os.close(slave)
    seen = b""
    try:
        deadline = time.time() + prefix.timeout()
        while b"finished" not in seen and time.time() < deadline:
            ready, _, _ = select.select([master], [], [], 0.5)
            if ready:
                try:
                    seen += os.read(master, 4096)
                except OSError:
                    break
        check(b"finished" in seen, "no 'finished' on the terminal: %r" % seen)
        time.sleep(1.5)
        check(proc.poll() is None, "did not wait for Enter")
        os.write(master, b"\r")
        proc.wait(timeout=prefix.timeout())
    finally:
        if proc.poll() is None:
            proc.kill()
        os.close(master)
    check(proc.returncode == 0, "exit status %d" % proc.returncode)
    # Wine's terminal console adds cursor sequences and wraps lines at the
    # terminal's width; the text is what must be there, in order.
    text = re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]|\x1b\][^\x07]*\x07", b"", seen)
    text = text.replace(b"\r", b"").replace(b"\n", b"")
    expected = [line for line in expected_commentary(fixtures, "retail_licensed").split(b"\r\n")
                if line] + [b"finished"]
    position = 0
    for line in expected:
        found = text.find(line, position)
        check(found >= 0, "line %r missing or out of order in %r" % (line, text))
        position = found + len(line)


SCENARIOS = {
    "retail_licensed": fixture_scenario("retail_licensed"),
    "oem_licensed": fixture_scenario("oem_licensed"),
    "volume_kms_licensed": fixture_scenario("volume_kms_licensed"),
    "volume_kms_no_renewal": fixture_scenario("volume_kms_no_renewal"),
    "volume_mak_licensed": fixture_scenario("volume_mak_licensed"),
    "eval_licensed": fixture_scenario("eval_licensed"),
    "retail_notification": fixture_scenario("retail_notification"),
    "retail_unlicensed": fixture_scenario("retail_unlicensed"),
    "no_labels_only_finished": fixture_scenario("localized_no_labels"),
    "report_missing": report_missing,
    "temp_folder_unknown": temp_folder_unknown,
    "planted_programs_stay_unrun": planted_programs_stay_unrun,
    "planted_libraries_stay_unloaded": planted_libraries_stay_unloaded,
    "report_unreadable": report_unreadable,
    "stale_report_cannot_be_removed": stale_report_cannot_be_removed,
    "stale_report_is_replaced": stale_report_is_replaced,
    "finished_before_enter": finished_before_enter,
    "cr_waits_for_lf": cr_waits_for_lf,
    "ctrl_z_ends_the_wait": ctrl_z_ends_the_wait,
    "stdin_unreadable": stdin_unreadable,
    "stdout_full": stdout_full,
    "output_lost_at_exit": output_lost_at_exit,
    "console_on_a_terminal": console_on_a_terminal,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--list", action="store_true")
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
    parser.add_argument("scenario", nargs="?")
    args = parser.parse_args()
    if args.list:
        print(";".join(SCENARIOS))
        return 0
    if args.list_fixture_scenarios:
        print(";".join(name for name, run in SCENARIOS.items() if hasattr(run, "fixture")))
        return 0
    prefix = ExePrefix(args.prefix, args.exe, args.wine, args.planted, args.planted_library,
                       args.read_failure_shim)
    prefix.clear_report()
    try:
        try:
            SCENARIOS[args.scenario](prefix, pathlib.Path(args.fixtures))
        finally:
            for hold in prefix.holds:
                hold.finish()
                print(hold.summary())
    except (Failure, wine_prefix.HoldError, wine_prefix.RegistryError) as failure:
        # A chain that never ran the script says nothing of the tool: say so.
        unstarted = any(hold.script_never_started() for hold in prefix.holds)
        print("FAIL %s: %s%s" % (args.scenario, failure, (
            "; the licensing script never ran: the watch saw the tool's interpreter end "
            "without starting the script host" if unstarted else "")))
        return 1
    finally:
        prefix.clear_report()
    print("PASS %s" % args.scenario)
    return 0


if __name__ == "__main__":
    sys.exit(main())
