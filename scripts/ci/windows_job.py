#!/usr/bin/env python3
"""The hosted CI service's Windows job, and what the Linux job hands it.

    windows_job.py collect OUT
        (Linux job, after the test command) puts in OUT each GoogleTest
        program of the win32 and win64 builds (OUT/win32, OUT/win64) with
        programs.json, the list of how CTest runs each: its arguments and
        the environment it sets; report-commentary.exe and real-run.exe (the
        check of a real run's commentary program and runner) beside them;
        and the release ZIP with its notes and winget manifest
        (OUT/release). It leaves the builds as they are. In a hosted CI job
        (GITHUB_OUTPUT set) it sets the step's output handed-over=true once
        all is there.
    windows_job.py run-tests FOLDER JUNIT [--only NAME] [--wine LOADER --prefix PREFIX]
        (Windows job) runs every program that FOLDER/programs.json lists,
        each writing its GoogleTest JUnit file JUNIT/NAME.xml, with the
        fixture reports of this repository (ACTIVATION_FIXTURES). A program
        whose run needs a locale of its own (LC_ALL: Wine's way to change
        the ANSI code page) is left out: Windows takes the code page from
        the system's settings, not from a process's environment. --only
        runs the named programs alone; --wine runs them under Wine in the
        booted PREFIX, as the test command does.
    windows_job.py preflight SYSTEM_JSON [--wine LOADER --prefix PREFIX]
        (Windows job, before the check of a real run) writes the system's
        name and build to SYSTEM_JSON ({"system": ..., "build": ...}), then
        checks that the runner can run the licensing chain at all: the
        32-bit licensing script (SysWOW64\\slmgr.vbs) is there, and the
        32-bit script host runs a one-line VBScript. When either fails it
        names the runner as the cause and exits 1. --wine looks at the
        Windows of Wine's booted PREFIX instead.

Prints one line per program; exits 1 when a program failed or wrote no
JUnit file, 2 on a usage or set-up error.
"""
import argparse
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path[:0] = [str(ROOT / "testing"), str(ROOT / "scripts" / "release")]
from release_files import the_zip  # noqa: E402
from windows_programs import Programs, ProgramTimeout  # noqa: E402

PRESETS = ("win32", "win64")
# The slowest program, the allocation tests, ends well within this under
# Wine, and sooner on Windows. A program that crashes ends at once (the
# test programs' main); one that hangs is ended here, and the job's own
# time limit leaves room for every program to reach this one.
PROGRAM_LIMIT = 120
# The programs of the check of a real run, handed over beside the tests.
CHECK_PROGRAMS = ("report-commentary.exe", "real-run.exe")
# Variables that CTest sets only for Wine's sake.
WINE_ONLY = ("WINEPREFIX", "WINEDEBUG")


class SetupError(Exception):
    pass


def list_tests(build):
    """CTest's JSON list of the tests of `build`, without touching the
    build: CTest rewrites a build's Testing/Temporary/LastTest.log even when
    it only lists, and that log is the suite's own record of its last run.
    So it lists a copy of the build's test files (whose commands name every
    program by its full path)."""
    with tempfile.TemporaryDirectory(prefix="ctest-list-") as copy:
        for testfile in build.rglob("CTestTestfile.cmake"):
            target = pathlib.Path(copy) / testfile.relative_to(build)
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(testfile, target)
        return subprocess.run(["ctest", "--test-dir", copy, "--show-only=json-v1"],
                              capture_output=True, check=True, timeout=PROGRAM_LIMIT).stdout


def gtest_programs(build):
    """How CTest runs each GoogleTest program of `build`: dicts of name,
    program path, arguments and environment."""
    listed = list_tests(build)
    programs = []
    for test in json.loads(listed)["tests"]:
        command = test.get("command", [])
        # Under Wine: the loader, then the program.
        exes = [part for part in command if part.endswith(".exe")]
        if not exes or command.index(exes[0]) > 1 or test["name"].startswith("e2e."):
            continue
        properties = {p["name"]: p["value"] for p in test.get("properties", [])}
        environment = dict(assignment.partition("=")[::2]
                           for assignment in properties.get("ENVIRONMENT", []))
        programs.append({
            "name": test["name"], "program": exes[0],
            "arguments": command[command.index(exes[0]) + 1:],
            "environment": {k: v for k, v in environment.items() if k not in WINE_ONLY},
        })
    return programs


def collect(out):
    out.mkdir(parents=True, exist_ok=True)
    for preset in PRESETS:
        build = ROOT / "build" / preset
        folder = out / preset
        folder.mkdir(exist_ok=True)
        programs = gtest_programs(build)
        if not programs:
            raise SetupError("%s lists no GoogleTest program" % build)
        for entry in programs:
            shutil.copyfile(entry["program"], folder / pathlib.Path(entry["program"]).name)
            entry["program"] = pathlib.Path(entry["program"]).name
        (folder / "programs.json").write_text(json.dumps(programs, indent=2) + "\n")
        for name in CHECK_PROGRAMS:
            shutil.copyfile(build / "testing" / name, folder / name)
        print("%s: %s, and %s" % (preset, ", ".join(sorted({e["program"] for e in programs})),
                                  " and ".join(CHECK_PROGRAMS)))
    archive = the_zip(ROOT / "build" / "win32" / "package")
    release = out / "release"
    release.mkdir(exist_ok=True)
    shutil.copyfile(archive, release / archive.name)
    # Its notes and the package manager's manifest, which the release job
    # publishes with it.
    shutil.copyfile(archive.parent / "RELEASE-NOTES.md", release / "RELEASE-NOTES.md")
    shutil.rmtree(release / "winget", ignore_errors=True)
    shutil.copytree(archive.parent / "winget", release / "winget")
    print("release: %s, RELEASE-NOTES.md and winget/" % archive.name)
    # In a hosted CI job: the step's output that lets the Windows job run.
    outputs = os.environ.get("GITHUB_OUTPUT")
    if outputs:
        with open(outputs, "a", encoding="utf-8") as file:
            file.write("handed-over=true\n")
    return 0


def run_tests(folder, junit, only, windows):
    """Runs the programs of FOLDER/programs.json (`only` those named, if
    given), each started by `windows` (a Programs)."""
    programs = json.loads((folder / "programs.json").read_text())
    if only:
        unknown = set(only) - {entry["name"] for entry in programs}
        if unknown:
            raise SetupError("not in %s: %s" % (folder / "programs.json", ", ".join(unknown)))
        programs = [entry for entry in programs if entry["name"] in only]
    junit.mkdir(parents=True, exist_ok=True)
    fixtures = ROOT / "testing" / "reports"
    passed = failed = 0
    for entry in programs:
        if "LC_ALL" in entry["environment"]:
            print("SKIP %s: it needs a locale of its own, which only Wine gives a process"
                  % entry["name"])
            continue
        report = junit / ("%s.xml" % entry["name"])
        report.unlink(missing_ok=True)
        env = dict(entry["environment"], ACTIVATION_FIXTURES=windows.path(fixtures))
        command = windows.command(folder / entry["program"], *entry["arguments"],
                                  "--gtest_output=xml:" + windows.path(report))
        try:
            status = windows.run(command, PROGRAM_LIMIT, env=env, capture=False)[0]
        except ProgramTimeout:
            status = "timed out"
        if status != 0 or not report.is_file():
            failed += 1
            print("FAIL %s: status %s%s" % (entry["name"], status,
                                            "" if report.is_file() else ", no JUnit file"))
        else:
            passed += 1
            print("PASS %s" % entry["name"])
        sys.stdout.flush()
    print("windows tests: %d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


# The check of the chain, in seconds per program: the script host's first
# start on a fresh runner takes a few.
PREFLIGHT_LIMIT = 120
PROBE_LINE = "VBScript runs"
RUNNER_FAULT = ("this runner cannot run the licensing chain; the runner is the cause, "
                "not the tool: ")


class RunnerFault(Exception):
    pass


class System(Programs):
    """The Windows whose system programs the preflight runs: the one it runs
    on, or with `wine` the one in Wine's PREFIX."""

    def __init__(self, wine=None, prefix=None):
        super().__init__(wine, prefix)
        if wine:
            self.root = "C:\\windows"
            self.host_root = pathlib.Path(prefix).resolve() / "drive_c" / "windows"
        else:
            self.root = os.environ.get("SystemRoot", "C:\\Windows")
            self.host_root = pathlib.Path(self.root)

    def program(self, folder, name):
        """A system program by its full path, as Windows names it."""
        return "%s\\%s\\%s" % (self.root, folder, name)

    def exists(self, folder, name):
        return (self.host_root / folder.lower() / name).is_file()

    def run_system(self, program, *arguments):
        """(exit status, output and errors as text) of the system program
        `program` (its full path, as Windows names it) with `arguments`."""
        try:
            status, out, err = self.run(self.launcher() + [program] + list(arguments),
                                        PREFLIGHT_LIMIT)
        except ProgramTimeout:
            return "timed out after %d s" % PREFLIGHT_LIMIT, ""
        return status, (out + err).decode("ascii", "replace")


def system_identity(system):
    """The system's name and build ("20348.2849": its build and update
    revision), from the registry as reg.exe lists it."""
    key = r"HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion"
    status, listing = system.run_system(system.program("System32", "reg.exe"), "query", key)
    if status != 0:
        raise SetupError("reg query %s: status %s: %s" % (key, status, listing.strip()))
    values = {}
    for line in listing.splitlines():
        parts = line.split(None, 2)
        if len(parts) == 3 and parts[1].startswith("REG_"):
            values[parts[0]] = parts[2].strip()
    name, build = values.get("ProductName"), values.get("CurrentBuildNumber")
    if not name or not build:
        raise SetupError("%s names no ProductName or CurrentBuildNumber" % key)
    revision = values.get("UBR")
    if revision:
        build += ".%d" % int(revision, 0)
    return {"system": name, "build": build}


def preflight(system_json, system):
    identity = system_identity(system)
    system_json.parent.mkdir(parents=True, exist_ok=True)
    system_json.write_text(json.dumps(identity) + "\n")
    print("system: %s, build %s" % (identity["system"], identity["build"]))
    if not system.exists("SysWOW64", "slmgr.vbs"):
        raise RunnerFault("its 32-bit licensing script %s is missing"
                          % system.program("SysWOW64", "slmgr.vbs"))
    host = system.program("SysWOW64", "cscript.exe")
    with tempfile.TemporaryDirectory(prefix="preflight-") as folder:
        probe = pathlib.Path(folder) / "probe.vbs"
        probe.write_bytes(('WScript.Echo "%s"\r\n' % PROBE_LINE).encode("ascii"))
        status, said = system.run_system(host, "//nologo", system.path(probe))
    if status != 0 or PROBE_LINE not in said:
        raise RunnerFault("its 32-bit script host %s cannot run a one-line VBScript (exit "
                          "status %s; it said %r): VBScript may be missing or switched off on "
                          "this system" % (host, status, said.strip()[-500:]))
    print("the 32-bit licensing script is there, and the 32-bit script host runs VBScript")
    return 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    collecting = commands.add_parser("collect")
    collecting.add_argument("out", type=pathlib.Path)
    running = commands.add_parser("run-tests")
    running.add_argument("folder", type=pathlib.Path)
    running.add_argument("junit", type=pathlib.Path)
    running.add_argument("--only", action="append")
    running.add_argument("--wine")
    running.add_argument("--prefix")
    checking = commands.add_parser("preflight")
    checking.add_argument("system_json", type=pathlib.Path)
    checking.add_argument("--wine")
    checking.add_argument("--prefix")
    args = parser.parse_args()
    try:
        if args.command == "collect":
            return collect(args.out)
        if bool(args.wine) != bool(args.prefix):
            parser.error("--wine and --prefix go together")
        if args.command == "preflight":
            return preflight(args.system_json, System(args.wine, args.prefix))
        return run_tests(args.folder, args.junit, args.only, Programs(args.wine, args.prefix))
    except RunnerFault as fault:
        print("windows-job: %s%s" % (RUNNER_FAULT, fault), file=sys.stderr)
        return 1
    except (SetupError, OSError, subprocess.CalledProcessError, ValueError) as error:
        print("windows-job: %s" % error, file=sys.stderr)
        return 2


if __name__ == "__main__":
    sys.exit(main())
