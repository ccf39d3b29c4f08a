#!/usr/bin/env python3
"""End-to-end tests of activation-status.exe, run under Wine in a private prefix.

Each scenario installs a stand-in licensing script (a VBScript that prints the
lines of a report) as slmgr.vbs in the prefix's system32 (and syswow64, where
a 32-bit exe's %windir%\system32 leads), runs the real exe with the given
Wine loader, and checks the exact bytes it writes and its exit status.

    e2e_test.py --exe EXE --prefix PREFIX --fixtures DIR [--wine LOADER] SCENARIO
    e2e_test.py --list
"""
import argparse
import os
import pathlib
import pty
import pwd
import re
import select
import subprocess
import sys
import time

LOAD_ERROR = b"Error: Getting data..\r\n"
FINISHED = b"finished\r\n"
REPORT_NAME = "_activation.txt"
RUN_TIMEOUT = 60


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def vbscript_for(lines):
    """A stand-in licensing script that prints `lines`, one WScript.Echo each."""
    body = "".join('WScript.Echo "%s"\r\n' % line.replace('"', '""') for line in lines)
    return body or "' prints nothing\r\n"


class Prefix:
    """The Wine prefix the exe runs in, and its temporary folder."""

    def __init__(self, path, exe, wine="wine"):
        self.path = pathlib.Path(path).resolve()
        self.exe = exe
        self.wine = wine
        self.env = dict(os.environ, WINEPREFIX=str(self.path), WINEDEBUG="-all")
        windows = self.path / "drive_c" / "windows"
        # A 32-bit program in a 64-bit prefix that opens system32 is sent to
        # syswow64: the script must be in both.
        self.script_folders = [folder for folder in (windows / "system32", windows / "syswow64")
                               if folder.is_dir()]
        # Wine names the profile folder after the Unix user.
        self.user = pwd.getpwuid(os.getuid()).pw_name
        self.temp = self.path / "drive_c" / "users" / self.user / "Temp"
        self.report = self.temp / REPORT_NAME

    def install_script(self, text):
        for folder in self.script_folders:
            (folder / "slmgr.vbs").write_bytes(text.encode("ascii"))

    def clear_report(self):
        if self.report.is_dir():
            self.report.rmdir()
        elif self.report.exists():
            self.report.chmod(0o644)
            self.report.unlink()

    def command(self):
        return [self.wine, self.exe]

    def set_registry_variable(self, name, value):
        subprocess.run([self.wine, "reg", "add", r"HKCU\Environment", "/v", name, "/d", value, "/f"],
                       env=self.env, stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=RUN_TIMEOUT, check=True)

    def set_registry_tmp(self, value):
        self.set_registry_variable("TMP", value)

    def run(self, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, cwd=None):
        result = subprocess.run(self.command(), env=self.env, stdin=stdin, stdout=stdout,
                                stderr=subprocess.PIPE, timeout=RUN_TIMEOUT, cwd=cwd)
        return result.returncode, result.stdout or b"", result.stderr


def expected_commentary(fixtures, name):
    lines = (fixtures / (name + ".expected")).read_text("ascii").splitlines()
    return b"".join(line.encode("ascii") + b"\r\n" for line in lines)


def report_lines(fixtures, name):
    return (fixtures / (name + ".report")).read_text("ascii").splitlines()


def fixture_scenario(name):
    def scenario(prefix, fixtures):
        prefix.install_script(vbscript_for(report_lines(fixtures, name)))
        status, out, err = prefix.run()
        check(status == 0, "exit status %d, stderr %r" % (status, err))
        expected = expected_commentary(fixtures, name) + FINISHED
        check(out == expected, "output\n%r\nexpected\n%r" % (out, expected))
        # The report stays in the temporary folder after the run.
        check(prefix.report.read_bytes().startswith(report_lines(fixtures, name)[0].encode()),
              "report file not left in the temporary folder")
    return scenario


def report_missing(prefix, fixtures):
    # The tool looks in TMP while the command writes to %TEMP%: no report where
    # the tool reads it.
    prefix.install_script(vbscript_for(report_lines(fixtures, "retail_licensed")))
    (prefix.temp.parent / "Elsewhere").mkdir(exist_ok=True)
    prefix.set_registry_tmp(r"C:\users\%s\Elsewhere" % prefix.user)
    try:
        status, out, err = prefix.run()
    finally:
        prefix.set_registry_tmp(r"C:\users\%s\Temp" % prefix.user)
    check(status == 0, "exit status %d, stderr %r" % (status, err))
    check(out == LOAD_ERROR, "output %r" % out)


def temp_folder_unknown(prefix, fixtures):
    # Wine's GetTempPathW fails for a folder of 260 characters or more. Without
    # a temporary folder the tool must not fall back to the folder it was
    # started from: the _activation.txt there is somebody else's file.
    prefix.install_script(vbscript_for(report_lines(fixtures, "retail_licensed")))
    started_in = prefix.path / "drive_c" / "started-here"
    started_in.mkdir(exist_ok=True)
    bystander = started_in / REPORT_NAME
    content = b"Operating System, RETAIL\r\nLicense Status: Licensed\r\n"
    bystander.write_bytes(content)
    long_folder = r"C:\users\%s\%s" % (prefix.user, "t" * 250)
    check(len(long_folder) >= 260, "folder of %d characters" % len(long_folder))
    home = r"C:\users\%s\Temp" % prefix.user
    for name in ("TMP", "TEMP"):
        prefix.set_registry_variable(name, long_folder)
    try:
        status, out, err = prefix.run(cwd=started_in)
    finally:
        for name in ("TMP", "TEMP"):
            prefix.set_registry_variable(name, home)
    survived = bystander.exists() and bystander.read_bytes() == content
    bystander.unlink(missing_ok=True)
    check(status == 0, "exit status %d, stderr %r" % (status, err))
    check(out == LOAD_ERROR, "output %r" % out)
    check(survived, "the file in the starting folder was deleted or changed")


def stale_report_cannot_be_removed(prefix, fixtures):
    # An earlier run's report that nobody can delete or overwrite must not be
    # shown as this run's.
    prefix.install_script(vbscript_for(report_lines(fixtures, "volume_kms_licensed")))
    prefix.report.write_bytes(b"Operating System, RETAIL\r\nLicense Status: Licensed\r\n")
    prefix.report.chmod(0o444)
    status, out, err = prefix.run()
    check(status == 0, "exit status %d, stderr %r" % (status, err))
    check(out == LOAD_ERROR, "output %r" % out)


def stale_report_is_replaced(prefix, fixtures):
    prefix.install_script(vbscript_for(report_lines(fixtures, "retail_notification")))
    prefix.report.write_bytes(b"Operating System, RETAIL\r\nLicense Status: Licensed\r\n")
    status, out, _ = prefix.run()
    check(status == 0, "exit status %d" % status)
    check(out == expected_commentary(fixtures, "retail_notification") + FINISHED, "output %r" % out)


def run_interactively(prefix, fixtures, name, feed):
    """Runs the exe on report `name` with standard input a pipe that `feed`
    writes to, then expects the report's commentary and status 0."""
    prefix.install_script(vbscript_for(report_lines(fixtures, name)))
    proc = subprocess.Popen(prefix.command(), env=prefix.env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        feed(proc)
        out, err = proc.communicate(timeout=RUN_TIMEOUT)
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


def finished_before_enter(prefix, fixtures):
    # A caller that reads the output up to "finished" and only then presses
    # Enter must get all of it while the tool still waits.
    name = "volume_kms_licensed"
    prefix.install_script(vbscript_for(report_lines(fixtures, name)))
    proc = subprocess.Popen(prefix.command(), env=prefix.env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        seen = read_until(proc.stdout, FINISHED, RUN_TIMEOUT)
        expected = expected_commentary(fixtures, name) + FINISHED
        check(seen == expected, "before Enter\n%r\nexpected\n%r" % (seen, expected))
        check(proc.poll() is None, "exited before Enter")
        type_keys(proc, b"\r\n")
        rest, err = proc.communicate(timeout=RUN_TIMEOUT)
    finally:
        if proc.poll() is None:
            proc.kill()
    check(proc.returncode == 0, "exit status %d, stderr %r" % (proc.returncode, err))
    check(rest == b"", "after Enter %r" % rest)


def cr_waits_for_lf(prefix, fixtures):
    def feed(proc):
        type_keys(proc, b"typed\r")
        time.sleep(8)  # well past the 3 s pause and the commentary
        check(proc.poll() is None, "exited after a CR without an LF")
        type_keys(proc, b"\n")
    run_interactively(prefix, fixtures, "oem_licensed", feed)


def ctrl_z_ends_the_wait(prefix, fixtures):
    def feed(proc):
        type_keys(proc, b"\x1a")  # the pipe stays open: only Ctrl+Z ends the wait
        deadline = time.time() + RUN_TIMEOUT
        while proc.poll() is None and time.time() < deadline:
            time.sleep(0.2)
        check(proc.poll() is not None, "still waiting after Ctrl+Z")
    run_interactively(prefix, fixtures, "eval_licensed", feed)


def stdin_closed(prefix, fixtures):
    prefix.install_script(vbscript_for(report_lines(fixtures, "retail_licensed")))
    result = subprocess.run(["bash", "-c", 'exec "$@" <&-', "bash"] + prefix.command(),
                            env=prefix.env, capture_output=True, timeout=RUN_TIMEOUT)
    out = result.stdout
    head = expected_commentary(fixtures, "retail_licensed") + FINISHED
    check(result.returncode == 0, "exit status %d" % result.returncode)
    check(out.startswith(head), "output %r" % out)
    tail = out[len(head):]
    check(re.fullmatch(rb"EInOutError: I/O error \d+\r\n", tail), "error line %r" % tail)


def stdout_full(prefix, fixtures):
    prefix.install_script(vbscript_for(report_lines(fixtures, "retail_licensed")))
    with open("/dev/full", "wb") as full:
        status, _, err = prefix.run(stdout=full)
    check(status == 1, "exit status %d" % status)
    check(err == b"Fatal error: EInOutError: Disk full\r\n", "stderr %r" % err)


def output_lost_at_exit(prefix, fixtures):
    # Nobody reads the pipe: writing out "finished" before the wait fails, and
    # the error line that says so stays buffered until exit, where its write
    # fails too. Output that never arrived must not pass for success.
    prefix.install_script(vbscript_for(report_lines(fixtures, "localized_no_labels")))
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
    prefix.install_script(vbscript_for(report_lines(fixtures, "retail_licensed")))
    master, slave = pty.openpty()
    proc = subprocess.Popen(prefix.command(), env=prefix.env, stdin=slave, stdout=slave,
                            stderr=slave, close_fds=True)
    os.close(slave)
    seen = b""
    try:
        deadline = time.time() + RUN_TIMEOUT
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
        proc.wait(timeout=RUN_TIMEOUT)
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
    "stale_report_cannot_be_removed": stale_report_cannot_be_removed,
    "stale_report_is_replaced": stale_report_is_replaced,
    "finished_before_enter": finished_before_enter,
    "cr_waits_for_lf": cr_waits_for_lf,
    "ctrl_z_ends_the_wait": ctrl_z_ends_the_wait,
    "stdin_closed": stdin_closed,
    "stdout_full": stdout_full,
    "output_lost_at_exit": output_lost_at_exit,
    "console_on_a_terminal": console_on_a_terminal,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--exe")
    parser.add_argument("--prefix")
    parser.add_argument("--fixtures")
    parser.add_argument("--wine", default="wine", help="the Wine loader that runs the exe")
    parser.add_argument("scenario", nargs="?")
    args = parser.parse_args()
    if args.list:
        print(";".join(SCENARIOS))
        return 0
    prefix = Prefix(args.prefix, args.exe, args.wine)
    prefix.clear_report()
    try:
        SCENARIOS[args.scenario](prefix, pathlib.Path(args.fixtures))
    except Failure as failure:
        print("FAIL %s: %s" % (args.scenario, failure))
        return 1
    finally:
        prefix.clear_report()
    print("PASS %s" % args.scenario)
    return 0


if __name__ == "__main__":
    sys.exit(main())
