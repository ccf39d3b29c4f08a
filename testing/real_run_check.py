#!/usr/bin/env python3
"""The check of a real run: runs activation-status.exe as a user would, with
Enter on its standard input, then holds what it printed, byte for byte, to
the commentary that the project's own load and verdicts give for the report
that the run left in the temporary folder (report-commentary.exe on that
file). What it proves beyond the unit and end-to-end tests is the chain: the
launch, the pause, the report file and its share mode, and the console.

    real_run_check.py (--exe EXE | --zip ZIP) --commentary PROGRAM --out DIR
                      [--wine LOADER --prefix PREFIX --stand-in REPORT]

On Windows it runs the exe itself, against the system's own licensing
script. With --wine it runs the exe under Wine in the booted PREFIX, with a
stand-in licensing script that prints the lines of REPORT, held through the
script's run as every test run is (wine_prefix.ScriptHold), and the
commentary program under the same loader. --zip takes the exe from a release ZIP, checked
against the ZIP's SHA256SUMS (ZIP may be a folder that holds one).

The licensing script's first run on a fresh machine can take longer than the
tool's fixed pause; the tool then says "Error: Getting data..", as it should.
The check names such a run for what it is, waits (at most FREE_LIMIT
seconds) until that run's script has ended and its report can be removed,
says how long it waited, and runs the tool again, once: the second run must
give the commentary, and the verdict says that it passed on the second run.
A load error is never a pass. Nor is a report that holds none of the four
labels that the tool reads (the script host printed an error, say), though
the tool's output for it, "finished" alone, is right; nor a run that
outlasts RUN_LIMIT, which is killed. When TMP and TEMP name different
folders (the tool's command writes its report into TEMP's, the tool reads
it from TMP's), the check says so, a failure says so too, and a load error
is not run again.

DIR receives the tool's output of each run (output-run1.bin, and
output-run2.bin after a load error), the report it left (_activation.txt),
the commentary for it (expected.bin) and the verdict (verdict.txt). Prints
each step; ends with "PASS real run" (with what it took, after a first
run's load error) and status 0, or "FAIL real run: WHY" and status 1;
status 2 for a usage or set-up error.
"""
import argparse
import ctypes
import hashlib
import os
import pathlib
import subprocess
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

LOAD_ERROR = b"Error: Getting data..\r\n"
FINISHED = b"finished\r\n"
REPORT_NAME = "_activation.txt"
EXE_NAME = "activation-status.exe"
# The tool pauses 3 s; the system's script, a first run on a fresh machine,
# and the wait for Enter together end well within this.
RUN_LIMIT = 120
# A first run's licensing script that outlasted the tool's pause ends within
# this: the licensing service starts on demand, in seconds.
FREE_LIMIT = 120
ENTER = b"\r\n"
# The labels whose values the tool reads; a report with none of them is no
# license report.
LABELS = ("Operating System, ", "License Status: ", "expiration: ", "Renewal interval: ")


class CheckFailure(Exception):
    pass


class SetupError(Exception):
    pass


def first_difference(actual, expected):
    """Where `actual` first differs from `expected`: a sentence naming the
    byte, its line and both versions of that line."""
    at = next((i for i, (a, b) in enumerate(zip(actual, expected)) if a != b),
              min(len(actual), len(expected)))
    line = actual[:at].count(b"\n") + 1

    def line_of(text):
        start = text.rfind(b"\n", 0, at) + 1
        end = text.find(b"\n", at)
        return text[start:] if end < 0 else text[start:end + 1]

    return ("the output differs from the commentary at byte %d (line %d): the tool wrote %r, "
            "the commentary is %r" % (at, line, line_of(actual), line_of(expected)))


def has_labels(report):
    """Whether the report's bytes hold any of the tool's labels, in a
    single-byte or UTF-8 text, or in UTF-16 (little- or big-endian)."""
    return any(label.encode(encoding) in report for label in LABELS
               for encoding in ("ascii", "utf-16-le", "utf-16-be"))


def folders_differ(tmp, temp):
    """Whether TMP and TEMP, both set, name different folders (Windows
    compares paths without case, and a trailing backslash changes nothing)."""
    def folder(path):
        return path.rstrip("\\/").replace("/", "\\").lower()
    return bool(tmp) and bool(temp) and folder(tmp) != folder(temp)


def check_real_run(run_tool, report_path, commentary, say, keep, free_report, temp_variables):
    """Runs the tool (`run_tool(run)`: its exit status and output; raises
    subprocess.TimeoutExpired, having killed it, when it outlasts its limit)
    up to twice, reads the report at `report_path` and holds the output to
    `commentary(report)` (its status and output). After a first run's load
    error, `free_report()` waits until that run's script has ended and its
    report is removed: (seconds waited, whether it was). `temp_variables()`
    gives TMP and TEMP as the tool gets them. `say` takes each line of the
    account, `keep(name, bytes)` each thing seen: each run's output, the
    report, the commentary. Returns the verdict's words beyond "PASS real
    run" (empty after a first run that passed); raises CheckFailure naming
    what is wrong."""
    tmp, temp = temp_variables()
    differ = None
    if folders_differ(tmp, temp):
        differ = ("TMP (%s) and TEMP (%s) name different folders: the tool's command writes its "
                  "report into TEMP's and the tool reads it from TMP's, so it cannot find it"
                  % (tmp, temp))
        say(differ)
    try:
        return _check(run_tool, report_path, commentary, say, keep, free_report, bool(differ))
    except CheckFailure as failure:
        if differ:
            raise CheckFailure("%s; %s" % (failure, differ)) from None
        raise


def _check(run_tool, report_path, commentary, say, keep, free_report, temp_apart):
    passed_on = ""
    for run in (1, 2):
        try:
            status, output = run_tool(run)
        except subprocess.TimeoutExpired as expired:
            raise CheckFailure("run %d: the tool did not end within %.0f s, and was killed"
                               % (run, expired.timeout)) from None
        keep("output-run%d.bin" % run, output)
        say("run %d: exit status %s, %d bytes of output" % (run, status, len(output)))
        if output != LOAD_ERROR:
            break
        if run == 2:
            raise CheckFailure("the tool could not load its report on its second run either "
                               "(Error: Getting data..)")
        if temp_apart:
            # Another run cannot find the report either.
            raise CheckFailure("the tool could not load its report (Error: Getting data..)")
        say("run 1: the tool could not load its report (Error: Getting data..): the licensing "
            "script's first run can take longer than the tool's fixed pause; waiting until it "
            "has ended, then running the tool again")
        waited, freed = free_report()
        if freed:
            say("waited %.1f s until the first run's licensing script had ended and its report "
                "was removed" % waited)
        else:
            say("after %.0f s the first run's report was still held, or never appeared; "
                "running the tool again all the same" % waited)
        passed_on = (" on the second run, the first having said Error: Getting data.. (its "
                     "licensing script ended %.1f s later)" % waited)
    if status != 0:
        raise CheckFailure("exit status %s, expected 0" % status)
    if not report_path.is_file():
        raise CheckFailure("no report left at %s" % report_path)
    report = report_path.read_bytes()
    keep(REPORT_NAME, report)
    say("report: %d bytes at %s" % (len(report), report_path))
    if not has_labels(report):
        raise CheckFailure("the report holds none of the four labels that the tool reads (%s): "
                           "the licensing script printed no license report; it begins %r"
                           % (", ".join(repr(label) for label in LABELS), report[:200]))
    commentary_status, expected = commentary(report_path)
    keep("expected.bin", expected)
    if commentary_status != 0 or expected == LOAD_ERROR or not expected.endswith(FINISHED):
        raise CheckFailure("the commentary program gave status %s and %r for the report"
                           % (commentary_status, expected[:200]))
    if not output.endswith(FINISHED):
        raise CheckFailure("the last line is not 'finished': %r" % output[-200:])
    if output != expected:
        raise CheckFailure(first_difference(output, expected))
    return passed_on


def windows_temp_folder():
    """The folder that GetTempPathW names, as the tool finds it."""
    buffer = ctypes.create_unicode_buffer(32768)
    length = ctypes.windll.kernel32.GetTempPathW(len(buffer), buffer)
    if length == 0:
        raise SetupError("GetTempPathW failed")
    return pathlib.Path(buffer.value)


def exe_from_zip(zip_path, out):
    """Extracts the exe from a release ZIP (or from the one ZIP in the folder
    `zip_path`) into `out`, checked against the ZIP's SHA256SUMS; its path."""
    zip_path = pathlib.Path(zip_path)
    if zip_path.is_dir():
        zips = sorted(zip_path.glob("*.zip"))
        if len(zips) != 1:
            raise SetupError("%s holds %d ZIPs, not one" % (zip_path, len(zips)))
        zip_path = zips[0]
    with zipfile.ZipFile(zip_path) as archive:
        sums = archive.read("SHA256SUMS").decode("ascii").splitlines()
        exe = archive.read(EXE_NAME)
    listed = [line.split()[0] for line in sums if line.split()[-1].lstrip("*") == EXE_NAME]
    digest = hashlib.sha256(exe).hexdigest()
    if listed != [digest]:
        raise SetupError("%s in %s has SHA256 %s; SHA256SUMS lists %s"
                         % (EXE_NAME, zip_path, digest, listed))
    path = out / EXE_NAME
    path.write_bytes(exe)
    return path


def native_runner(exe):
    exe = pathlib.Path(exe).resolve()  # a full path: nothing is searched for

    def run_tool(_run):
        # On a time-out, run() kills the tool before it raises.
        result = subprocess.run([str(exe)], input=ENTER, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, timeout=RUN_LIMIT, check=False)
        return result.returncode, result.stdout
    return run_tool


def native_free_report(report, limit=FREE_LIMIT):
    """Waits until `report` can be removed, and removes it: while the
    licensing script's command runs, it holds the file open without sharing
    its deletion. (Seconds waited, whether it was removed.)"""
    started = time.monotonic()
    while True:
        try:
            report.unlink()
            return time.monotonic() - started, True
        except (FileNotFoundError, PermissionError):
            pass  # not made yet, or still held
        if time.monotonic() - started >= limit:
            return time.monotonic() - started, False
        time.sleep(0.1)


def native_temp_variables():
    return os.environ.get("TMP"), os.environ.get("TEMP")


def native_commentary(program):
    program = pathlib.Path(program).resolve()

    def commentary(report):
        result = subprocess.run([str(program), str(report)], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, timeout=RUN_LIMIT, check=False)
        return result.returncode, result.stdout
    return commentary


def wine_runner(prefix, exe, held_runs=(1, 2), limit=None, enter=ENTER):
    """The tool in `prefix` (a wine_prefix.Prefix): the runs in `held_runs`
    held through the script's run, the others as on a real machine; each
    within `limit` seconds (the prefix's budget unless given), with `enter`
    on its input (None: an input that stays open and gives nothing). A run
    ends when the tool's process does: its output goes to a file, since the
    processes that Wine starts for it keep a pipe open until they end."""
    def run_tool(run):
        held = run in held_runs
        stdin_read, stdin_write = os.pipe()
        with tempfile.TemporaryFile() as output:
            try:
                process = prefix.start(prefix.command(exe), hold=held, stdin=stdin_read,
                                       stdout=output, stderr=subprocess.DEVNULL)
            finally:
                os.close(stdin_read)
            try:
                if enter is not None:
                    os.write(stdin_write, enter)
                    os.close(stdin_write)
                    stdin_write = None
                process.wait(timeout=limit or prefix.timeout())
            finally:
                if process.poll() is None:
                    process.kill()
                    process.wait()
                if stdin_write is not None:
                    os.close(stdin_write)
                if held:
                    process.hold.finish()
            output.seek(0)
            printed = output.read()
        print("(%s)" % (process.hold.summary() if held else "the tool was not held"))
        return process.returncode, printed
    return run_tool


def wine_free_report(prefix, limit=FREE_LIMIT):
    """Waits until no licensing script runs and nothing holds the prefix's
    report, then removes it. (Seconds waited, whether it was removed.)"""
    import wine_prefix
    started = time.monotonic()
    while wine_prefix.script_running(prefix.report, prefix.path):
        if time.monotonic() - started >= limit:
            return time.monotonic() - started, False
        time.sleep(0.1)
    prefix.clear_report()
    return time.monotonic() - started, True


def wine_temp_variables(prefix):
    """TMP and TEMP as the prefix's user environment gives them to the tool."""
    import wine_prefix
    try:
        variables = prefix.user_environment()
    except wine_prefix.RegistryError as error:
        raise SetupError(str(error)) from None
    return tuple(variables.get(name, (None, None))[1] for name in ("TMP", "TEMP"))


def wine_commentary(prefix, program):
    def commentary(report):
        windows_path = "Z:" + str(report.resolve()).replace("/", "\\")
        result = subprocess.run([prefix.wine, str(program), windows_path], env=prefix.env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                timeout=prefix.timeout(), check=False)
        return result.returncode, result.stdout
    return commentary


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    source = parser.add_mutually_exclusive_group(required=True)
    source.add_argument("--exe")
    source.add_argument("--zip")
    parser.add_argument("--commentary", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--wine")
    parser.add_argument("--prefix")
    parser.add_argument("--stand-in")
    args = parser.parse_args(argv)
    if not (bool(args.wine) == bool(args.prefix) == bool(args.stand_in)):
        parser.error("--wine, --prefix and --stand-in go together")
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    try:
        exe = pathlib.Path(args.exe) if args.exe else exe_from_zip(args.zip, out)
        if args.wine:
            import wine_prefix
            prefix = wine_prefix.Prefix(args.prefix, args.wine, budget=2 * RUN_LIMIT)
            prefix.install_report(pathlib.Path(args.stand_in).read_text("ascii").splitlines())
            prefix.clear_report()
            run_tool, commentary = wine_runner(prefix, exe.resolve()), wine_commentary(
                prefix, pathlib.Path(args.commentary).resolve())
            report_path = prefix.report

            def free_report():
                return wine_free_report(prefix)

            def temp_variables():
                return wine_temp_variables(prefix)
        else:
            run_tool, commentary = native_runner(exe), native_commentary(args.commentary)
            report_path = windows_temp_folder() / REPORT_NAME

            def free_report():
                return native_free_report(report_path)
            temp_variables = native_temp_variables
    except (SetupError, OSError, KeyError, zipfile.BadZipFile) as error:
        print("real-run-check: %s" % error, file=sys.stderr)
        return 2
    try:
        verdict = "PASS real run" + check_real_run(
            run_tool, report_path, commentary, print,
            lambda name, data: (out / name).write_bytes(data), free_report, temp_variables)
    except CheckFailure as failure:
        verdict = "FAIL real run: %s" % failure
    except SetupError as error:
        print("real-run-check: %s" % error, file=sys.stderr)
        return 2
    (out / "verdict.txt").write_text(verdict + "\n")
    print(verdict)
    return 0 if verdict.startswith("PASS") else 1


if __name__ == "__main__":
    sys.exit(main())
