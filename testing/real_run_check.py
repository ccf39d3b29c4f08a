#!/usr/bin/env python3
"""The check of a real run: runs the tool's exe as a user would, with
Enter on its standard input, and holds what it printed, byte for byte, to
the commentary that the project's own load and verdicts give for the report
that the run left (report-commentary.exe on that file).

    real_run_check.py (--exe EXE | --zip ZIP) --commentary PROGRAM --runner PROGRAM
                      --out DIR [--wine LOADER --prefix PREFIX --stand-in REPORT]
    real_run_check.py --longest     the seconds that the check takes at most

The runner (real-run.exe) does everything that touches the tool's
processes; this script starts it and the commentary program
(windows_programs.Programs: as they are on Windows, or through Wine's
LOADER in PREFIX with a stand-in licensing script that prints REPORT) and
judges. The first run is a
user's; after its "Error: Getting data.." (a script slower than the tool's
pause) it waits for that script and runs the tool once more, held through
its script, and a load error then fails. A report without the tool's
labels, a commentary of "finished" alone, a run that outlasts RUN_LIMIT,
and TMP and TEMP apart fail too. --zip takes the exe from a release ZIP,
checked against its SHA256SUMS, and on a pass writes the ZIP's SHA-256 to
DIR/zip.sha256. docs/ci.md tells why.

DIR receives each run's output, the report, the commentary for it, the
verdict (verdict.txt) and the runner's files. Ends with "PASS real run ..."
naming the run that passed and status 0, or "FAIL real run: WHY" and status
1; status 2 for a usage or set-up error.
"""
import argparse
import collections
import hashlib
import pathlib
import sys
import zipfile

HERE = pathlib.Path(__file__).resolve().parent
sys.path[:0] = [str(HERE), str(HERE.parent / "scripts" / "release")]
from harness import FINISHED, LABELS, LOAD_ERROR, REPORT_NAME, TOOL_PAUSE  # noqa: E402
from release_files import EXE_NAME, checked_exe, the_zip  # noqa: E402
from windows_programs import Programs, ProgramTimeout  # noqa: E402

# The tool's pause (TOOL_PAUSE), the system's script, a first run on a fresh
# machine, and the wait for Enter together end well within this.
RUN_LIMIT = 120
# A first run's licensing script that outlasted the tool's pause ends within
# this: the licensing service starts on demand, in seconds.
FREE_LIMIT = 120
# What the runner and the commentary program need beyond the limits they
# are given, to start and to say what they saw.
PROGRAM_MARGIN = 60


class CheckFailure(Exception):
    pass


class SetupError(Exception):
    pass


def longest_check(run_limit=RUN_LIMIT, free_limit=FREE_LIMIT):
    """The longest, in seconds, that the check can take: two runs, each with
    its wait for the script, and the commentary program."""
    return 2 * (run_limit + free_limit + PROGRAM_MARGIN) + RUN_LIMIT


def run_program(programs, command, limit):
    """`programs.run(command, limit)`, a time-out a SetupError."""
    try:
        return programs.run(command, limit)
    except ProgramTimeout as timeout:
        raise SetupError(str(timeout)) from None


def said(output):
    """The runner's `key=value` lines as a dict."""
    return dict(line.partition("=")[::2] for line in output.decode("utf-8").splitlines()
                if "=" in line)


# What the runner saw of one run: TMP and TEMP (None when unset) and the
# folder that GetTempPathW names, as the tool got them; the tool's status
# and output, the report it left (bytes, and the file they were copied to;
# None when it left none), whether it outlasted `limit` seconds and was
# ended, what became of the earlier report, the interpreter's image, how
# long the script ran from when its interpreter was seen, how long the tool
# was held, how long after the tool's end its script ended and its report
# was free (None: not seen).
Run = collections.namedtuple("Run", "tmp temp folder status output report report_file "
                                    "timed_out limit earlier_report interpreter "
                                    "script_seconds held_seconds settled_seconds")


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


def runner(programs, real_run, exe, out, limit=RUN_LIMIT, free_limit=FREE_LIMIT, enter=True):
    """The tool `exe` run by the runner program `real_run`, started by
    `programs`, its files in `out`/runN: run_tool(run, held) gives a Run.
    Each run ends within `limit` seconds, and its script and report are let
    be for at most `free_limit` more; `enter` false gives the tool an input
    that stays open and gives nothing."""
    def run_tool(run, held):
        folder = pathlib.Path(out) / ("run%d" % run)
        folder.mkdir(parents=True, exist_ok=True)
        files = {name: folder / name for name in ("output.bin", "errors.bin", REPORT_NAME)}
        for file in files.values():
            file.unlink(missing_ok=True)
        command = programs.command(
            real_run, "run", programs.path(exe), programs.path(files["output.bin"]),
            programs.path(files["errors.bin"]), programs.path(files[REPORT_NAME]), limit,
            free_limit, *(["--hold"] if held else []), *([] if enter else ["--no-enter"]))
        status, output, errors = run_program(programs, command,
                                             limit + free_limit + PROGRAM_MARGIN)
        seen = said(output)
        if status != 0 or "status" not in seen:
            raise SetupError("the runner gave status %s and %r %r" % (status, output, errors))
        report = files[REPORT_NAME]
        return Run(
            tmp=seen.get("tmp"), temp=seen.get("temp"), folder=seen.get("folder", ""),
            status=int(seen["status"]),
            output=files["output.bin"].read_bytes() if files["output.bin"].is_file() else b"",
            report=report.read_bytes() if seen.get("report") == "copied" else None,
            report_file=report,
            timed_out=seen.get("timed_out") == "1",
            limit=limit,
            earlier_report=seen.get("earlier_report", ""),
            interpreter=seen.get("interpreter"),
            script_seconds=float(seen["script_seconds"]) if "script_seconds" in seen else None,
            held_seconds=float(seen["held_seconds"]) if "held_seconds" in seen else None,
            settled_seconds=(float(seen["settled_seconds"]) if "settled_seconds" in seen
                             else None))
    return run_tool


def commentary_of(programs, program):
    """The commentary program's (status, output) for a report file."""
    def commentary(report):
        status, output, _ = run_program(
            programs, programs.command(program, programs.path(report)), RUN_LIMIT)
        return status, output
    return commentary


def check_real_run(run_tool, commentary, say, keep):
    """Runs the tool (`run_tool(run, held)`: a Run) up to twice, the first
    time as a user's, the second, after a load error, held through its
    script; holds the output to `commentary(report file)` (its status and
    output). `say` takes each line of the account, `keep(name, bytes)` each
    thing seen: each run's output, the report, the commentary. Returns the
    verdict's words beyond "PASS real run", which name the run that passed;
    raises CheckFailure naming what is wrong, and that TMP and TEMP name
    different folders when they do."""
    differ = []
    try:
        return _check(run_tool, commentary, say, keep, differ)
    except CheckFailure as failure:
        if differ:
            raise CheckFailure("%s; %s" % (failure, differ[0])) from None
        raise


def script_time(result):
    """How long the run's licensing script ran, against the tool's pause."""
    if result.interpreter is None:
        return "its interpreter was not seen"
    if result.script_seconds is None:
        return "its licensing script was not seen to end"
    return ("its licensing script ran %.1f s against the tool's %d s pause"
            % (result.script_seconds, TOOL_PAUSE))


def _check(run_tool, commentary, say, keep, differ):
    for run, held in ((1, False), (2, True)):
        result = run_tool(run, held)
        if run == 1:
            say("temporary folder (GetTempPathW): %s" % result.folder)
            if folders_differ(result.tmp, result.temp):
                differ.append("TMP (%s) and TEMP (%s) name different folders: the tool's "
                              "command writes its report into TEMP's and the tool reads it "
                              "from TMP's, so it cannot find it" % (result.tmp, result.temp))
                say(differ[0])
        keep("output-run%d.bin" % run, result.output)
        say("run %d (%s): exit status %s, %d bytes of output; %s%s"
            % (run, "to be held through its licensing script" if held else "as a user's",
               result.status, len(result.output), script_time(result),
               "; the tool was held %.1f s" % result.held_seconds
               if result.held_seconds is not None else ""))
        if result.timed_out:
            raise CheckFailure("run %d: the tool did not end within %d s, and was ended"
                               % (run, result.limit))
        if result.output != LOAD_ERROR:
            break
        if held:
            raise CheckFailure("the tool could not load its report on its second run, held "
                               "until its licensing script had ended and its report was free "
                               "(Error: Getting data..)")
        if differ:
            # Another run cannot find the report either.
            raise CheckFailure("the tool could not load its report (Error: Getting data..)")
        say("run 1: the tool could not load its report (Error: Getting data..): the licensing "
            "script can take longer than the tool's fixed pause; running the tool again, held "
            "through its licensing script")
        if result.settled_seconds is None:
            say("the first run's licensing script still ran, or its report was still held, "
                "when the wait for it ended; running the tool again all the same")
        else:
            say("waited %.1f s after the first run until its licensing script had ended and "
                "its report was free" % result.settled_seconds)
    if run == 1:
        passed_on = " on the first run, as a user's (%s)" % script_time(result)
    else:
        held_for = ("the tool was held %.1f s" % result.held_seconds
                    if result.held_seconds is not None
                    else "it ended before the tool needed holding")
        passed_on = (" on the second run, held through its licensing script (%s; %s); the "
                     "first said Error: Getting data.." % (script_time(result), held_for))
    if result.status != 0:
        raise CheckFailure("exit status %s, expected 0" % result.status)
    if result.report is None:
        raise CheckFailure("no report left at %s%s" % (result.folder, REPORT_NAME))
    if not result.earlier_report.startswith(("removed", "absent")):
        raise CheckFailure("the report that an earlier run left could not be removed (%s), so "
                           "the report found may not be this run's" % result.earlier_report)
    report = result.report
    keep(REPORT_NAME, report)
    say("report: %d bytes at %s%s" % (len(report), result.folder, REPORT_NAME))
    if not has_labels(report):
        raise CheckFailure("the report holds none of the four labels that the tool reads (%s): "
                           "the licensing script printed no license report; it begins %r"
                           % (", ".join(repr(label) for label in LABELS), report[:200]))
    commentary_status, expected = commentary(result.report_file)
    keep("expected.bin", expected)
    if commentary_status != 0 or expected == LOAD_ERROR or not expected.endswith(FINISHED):
        raise CheckFailure("the commentary program gave status %s and %r for the report"
                           % (commentary_status, expected[:200]))
    if expected == FINISHED:
        raise CheckFailure("the report gives the tool nothing to comment on: its commentary is "
                           "'finished' alone, which proves nothing of the tool; it begins %r"
                           % report[:200])
    if not result.output.endswith(FINISHED):
        raise CheckFailure("the last line is not 'finished': %r" % result.output[-200:])
    if result.output != expected:
        raise CheckFailure(first_difference(result.output, expected))
    return passed_on


def exe_from_zip(zip_path, out):
    """Extracts the exe from a release ZIP (or from the one ZIP in the folder
    `zip_path`) into `out`, checked against the ZIP's SHA256SUMS: (its path,
    the ZIP's SHA-256)."""
    zip_path = pathlib.Path(zip_path)
    if zip_path.is_dir():
        zip_path = the_zip(zip_path)
    path = out / EXE_NAME
    path.write_bytes(checked_exe(zip_path))
    return path, hashlib.sha256(zip_path.read_bytes()).hexdigest()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    source = parser.add_mutually_exclusive_group(required=True)
    source.add_argument("--exe")
    source.add_argument("--zip")
    parser.add_argument("--commentary", required=True)
    parser.add_argument("--runner", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--wine")
    parser.add_argument("--prefix")
    parser.add_argument("--stand-in")
    if argv == ["--longest"] or (argv is None and sys.argv[1:] == ["--longest"]):
        print(longest_check())
        return 0
    args = parser.parse_args(argv)
    if not (bool(args.wine) == bool(args.prefix) == bool(args.stand_in)):
        parser.error("--wine, --prefix and --stand-in go together")
    out = pathlib.Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    (out / "zip.sha256").unlink(missing_ok=True)
    try:
        if args.exe:
            exe, zip_sum = pathlib.Path(args.exe), None
        else:
            exe, zip_sum = exe_from_zip(args.zip, out)
        if args.wine:
            import wine_prefix
            prefix = wine_prefix.Prefix(args.prefix, args.wine)
            prefix.install_report(pathlib.Path(args.stand_in).read_text("ascii").splitlines())
        programs = Programs(args.wine, args.prefix)
        verdict = "PASS real run" + check_real_run(
            runner(programs, args.runner, exe, out), commentary_of(programs, args.commentary),
            print, lambda name, data: (out / name).write_bytes(data))
    except CheckFailure as failure:
        verdict = "FAIL real run: %s" % failure
    except (SetupError, OSError, KeyError, ValueError, zipfile.BadZipFile) as error:
        print("real-run-check: %s" % error, file=sys.stderr)
        return 2
    (out / "verdict.txt").write_text(verdict + "\n")
    print(verdict)
    if not verdict.startswith("PASS"):
        return 1
    if zip_sum:
        print("the ZIP that passed: SHA-256 %s" % zip_sum)
        (out / "zip.sha256").write_text(zip_sum + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main())
