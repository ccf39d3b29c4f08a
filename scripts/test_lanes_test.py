#!/usr/bin/env python3
"""Tests of the test command's orchestration (scripts/test.sh) with stand-in
lanes: a failing step fails the run and is named in its last lines while the
other lanes still run and are printed; a build that fails lets its waiters go
on; a step that hangs ends at its time limit; a signal ends every process of
the run, also one that left the lane's process group. Each case takes
seconds.

    test_lanes_test.py
"""
import contextlib
import os
import pathlib
import signal
import subprocess
import sys
import tempfile
import time

TEST_SH = pathlib.Path(__file__).resolve().parent / "test.sh"
PASSING = """
lane_compute() { step "compute work" 10 true; }
lane_windows32() { built win32 ok; step "tests win32" 10 true; }
lane_windows64() { wait_for_build win32 && built win64 ok; step "tests win64" 10 true; }
"""


def lanes(**replaced):
    """The passing stand-in lanes with some functions replaced."""
    text = PASSING
    for name, body in replaced.items():
        text += "lane_%s() { %s; }\n" % (name, body)
    return text


def run(folder, lane_text, limit=60):
    lanes_file = folder / "lanes.sh"
    lanes_file.write_text(lane_text)
    env = dict(os.environ, ACTIVATION_LANES=str(lanes_file),
               ACTIVATION_TEST_LOGS=str(folder / "logs"))
    started = time.monotonic()
    result = subprocess.run(["bash", str(TEST_SH)], env=env, stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, timeout=limit)
    return result, time.monotonic() - started


CASES = [
    # name, lanes, expected status, words in the last lines, words anywhere
    ("all pass", lanes(), 0, ["all lanes passed"], ["=== lane windows64"]),
    ("a failing step in one lane",
     lanes(compute='step "unit tests" 10 false; step "later step" 10 echo later-ran'), 1,
     ["FAILED", "unit tests: exit status 1"], ["later-ran", "=== tests win64"]),
    ("a failed build lets its waiters go on",
     lanes(windows32='built win32 failed; echo "win32 build broken" >>"$logs/failed"'), 1,
     ["win32 build broken"], ["=== tests win64"]),
    ("a step that hangs ends at its time limit",
     lanes(windows32='step "hangs" 2 sleep 1000; built win32 failed'), 1,
     ["hangs: timed out after 2 s"], ["=== tests win64"]),
]


def check_case(folder, name, lane_text, status, last_words, anywhere):
    result, took = run(folder, lane_text)
    lines = result.stdout.splitlines()
    tail = "\n".join(lines[-4:])
    problems = []
    if result.returncode != status:
        problems.append("exit status %d, expected %d" % (result.returncode, status))
    problems += ["%r not in the last lines" % w for w in last_words if w not in tail]
    problems += ["%r not in the output" % w for w in anywhere if w not in result.stdout]
    if took > 30:
        problems.append("took %.0f s" % took)
    return problems, result.stdout + result.stderr


def check_signal(folder):
    """SIGTERM while a lane runs a step whose child left its process group,
    and another lane waits: the run ends and nothing of it is left."""
    marker = folder / "escaped.pid"
    lane_text = lanes(compute='step "long step" 100 bash -c "setsid sleep 1000 & echo \\$! >%s; '
                              'sleep 1000"' % marker,
                      windows64="wait_for_build nobody-builds-this")
    (folder / "lanes.sh").write_text(lane_text)
    env = dict(os.environ, ACTIVATION_LANES=str(folder / "lanes.sh"),
               ACTIVATION_TEST_LOGS=str(folder / "logs"))
    process = subprocess.Popen(["bash", str(TEST_SH)], env=env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    deadline = time.monotonic() + 20
    while not marker.exists() and time.monotonic() < deadline:
        time.sleep(0.1)
    if not marker.exists():
        process.kill()
        return ["the stand-in step never started"], process.communicate()[0]
    escaped = int(marker.read_text())
    process.send_signal(signal.SIGTERM)
    try:
        output, _ = process.communicate(timeout=20)
    except subprocess.TimeoutExpired:
        process.kill()
        return ["still running 20 s after SIGTERM"], process.communicate()[0]
    problems = []
    if process.returncode == 0:
        problems.append("exit status 0 after SIGTERM")
    time.sleep(0.5)
    if pathlib.Path("/proc/%d" % escaped).exists():
        stat = pathlib.Path("/proc/%d/stat" % escaped).read_text()
        if ") Z " not in stat:
            os.kill(escaped, signal.SIGKILL)
            problems.append("a process that left the lane's group outlived the run")
    # Nor may anything else of the run, the lanes themselves included: every
    # one of its processes has the run's log folder in its environment.
    left = processes_with(env["ACTIVATION_TEST_LOGS"])
    for pid in left:
        with contextlib.suppress(ProcessLookupError):
            os.kill(pid, signal.SIGKILL)
    if left:
        problems.append("%d processes of the run outlived it" % len(left))
    return problems, output


def processes_with(logs):
    """The live processes whose environment names the log folder `logs`."""
    found = []
    for environ in pathlib.Path("/proc").glob("[0-9]*/environ"):
        try:
            if ("ACTIVATION_TEST_LOGS=%s" % logs).encode() not in environ.read_bytes().split(b"\0"):
                continue
            if ") Z " in (environ.parent / "stat").read_text():
                continue
        except OSError:
            continue
        found.append(int(environ.parent.name))
    return found


def main():
    failed = 0
    total = 0
    with tempfile.TemporaryDirectory(prefix="test-lanes-") as scratch:
        for index, (name, lane_text, status, last_words, anywhere) in enumerate(CASES):
            folder = pathlib.Path(scratch) / str(index)
            folder.mkdir()
            problems, output = check_case(folder, name, lane_text, status, last_words, anywhere)
            total += 1
            if problems:
                failed += 1
                print("FAIL %s: %s\n%s" % (name, "; ".join(problems), output[-3000:]))
            else:
                print("PASS %s" % name)
        folder = pathlib.Path(scratch) / "signal"
        folder.mkdir()
        problems, output = check_signal(folder)
        total += 1
        if problems:
            failed += 1
            print("FAIL a signal ends the run: %s\n%s" % ("; ".join(problems), output[-3000:]))
        else:
            print("PASS a signal ends the run")
    print("%d passed, %d failed" % (total - failed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
