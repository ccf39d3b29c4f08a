#!/usr/bin/env python3
"""Runs the tool's exe under Wine on large reports of each encoding:
its peak memory while it loads one, and, for the 32-bit exe, the largest
report it loads and the first size it refuses.

The stand-in licensing script prints nothing; as soon as the command's output
redirection has created the report file, the file is replaced (a rename, so
at once) by a prepared report of SIZE bytes. The exe reads it after its fixed
pause, writes its commentary and waits for Enter; by then every buffer of the
load has come and gone, so the process's peak resident size (VmHWM) is the
load's peak.

Memory (the default): one line per encoding; exits non-zero when a peak is
above its limit (ANSI and UTF-8: 3x the file's size, UTF-16: 1.5x) or the
commentary is not that of the prepared report.

Boundary (--boundary, the 32-bit exe): finds the largest ANSI report that the
32-bit exe loads here, to within BOUNDARY_MARGIN bytes, by bisection between
the memory size (which must load) and a size that no string can hold; every
report on the way must give either the commentary and "finished" or
"Error: Getting data..", exit status 0. Then, for each encoding, a report
BOUNDARY_MARGIN bytes (of ANSI text) below that must give the commentary,
and one that no string can hold "Error: Getting data..", exit status 0 both
times. Exits non-zero otherwise.

    exe_memory.py --exe EXE [--wine LOADER] [--size BYTES] [ENCODING...]
    exe_memory.py --exe EXE [--wine LOADER] --boundary [ENCODING...]
    (ENCODING: ansi, utf-8, utf-16)
"""
import argparse
import os
import pathlib
import select
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "testing"))
import wine_prefix  # noqa: E402  (the shared prefix harness, found above)
from harness import FINISHED, LOAD_ERROR, REPORT_NAME  # noqa: E402

LIMITS = {"ansi": 3.0, "utf-8": 3.0, "utf-16": 1.5}
TIMEOUT = 600

# One report, repeated to the size asked for; its channel and status lines
# give a commentary that shows the whole file was read and analysed.
REPORT = (
    "Name: Windows(R), Enterprise edition\r\n"
    "Description: Windows(R) Operating System, VOLUME_KMSCLIENT channel\r\n"
    "License Status: Licensed\r\n"
    "Volume activation expiration: 259198 minute(s) (180 day(s))\r\n"
    "    Renewal interval: 10080 minutes\r\n"
    "    Client Machine ID (CMID): 8d6b3c2a-5f1e-4c6d-9a0b-1e2f3a4b5c6d\r\n"
)
EXPECTED_CHANNEL = b'You are using "VOLUME_KMSCLIENT channel"\r\n'

# What limits the 32-bit exe is the largest free block of its address space,
# which depends on how Wine's 32-bit half is laid out on the machine (run by
# the kernel itself or through an emulator), not its strings: the text's
# block is a string with room for the report's units, a closing CR LF and the
# string's own terminator, and a 32-bit string holds at most 1,073,741,823
# units, so that no ANSI report of this size or more can be loaded at all.
# An ANSI or UTF-8 report takes one unit a byte (its mark included), a
# UTF-16 report one unit for every two bytes (and one for an odd last byte).
NO_STRING_HOLDS_ANSI = 1073741822
# The kernel places the 32-bit process's mappings at random, so the largest
# free block, and with it the largest report, differs from run to run (by
# whole pages): it is found to within this many bytes, and every encoding is
# checked to load a report this much smaller than the largest found.
BOUNDARY_MARGIN = 16 << 20


def utf16_size(ansi_size):
    """The size of the UTF-16 report whose text needs the block of an ANSI
    report of `ansi_size` bytes."""
    return 2 * ansi_size


def write_report(path, encoding, size):
    """Writes a report of exactly `size` bytes in `encoding`, mark included
    (an odd size in UTF-16 ends in half a unit, which decoding drops)."""
    mark, unit = {"ansi": (b"", 1), "utf-8": (b"\xef\xbb\xbf", 1),
                  "utf-16": (b"\xff\xfe", 2)}[encoding]
    codec = "utf-16-le" if encoding == "utf-16" else "ascii"
    units = (size - len(mark)) // unit
    chunk = (REPORT * 4096).encode(codec)
    chunk_units = len(chunk) // unit
    with open(path, "wb") as out:
        out.write(mark)
        written = 0
        while written + chunk_units <= units - 2:
            out.write(chunk)
            written += chunk_units
        out.write((" " * (units - 2 - written) + "\r\n").encode(codec))
        out.write(b" " * ((size - len(mark)) % unit))
    assert path.stat().st_size == size, path.stat().st_size


def peak_resident_bytes(pid):
    for line in pathlib.Path("/proc/%d/status" % pid).read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) * 1024
    raise RuntimeError("no VmHWM for process %d" % pid)


def process_tree(pid):
    """`pid` and every process descended from it, parents first."""
    children = {}
    for entry in pathlib.Path("/proc").iterdir():
        if entry.name.isdigit():
            try:
                stat = (entry / "stat").read_text()
            except OSError:
                continue
            # The command name, in parentheses, may hold blanks: the parent's
            # number is the second field after it.
            parent = int(stat[stat.rindex(")") + 2:].split()[1])
            children.setdefault(parent, []).append(int(entry.name))
    tree, pending = [], [pid]
    while pending:
        current = pending.pop(0)
        tree.append(current)
        pending.extend(sorted(children.get(current, [])))
    return tree


def exe_process(popen_pid, exe):
    """The process that runs `exe`: the one this script started (Wine's
    loader becomes the program), or one of its descendants whose command line
    names the exe. Processes that this script did not start never count."""
    name = os.path.basename(exe).encode()
    for pid in process_tree(popen_pid):
        try:
            cmdline = pathlib.Path("/proc/%d/cmdline" % pid).read_bytes()
        except OSError:
            continue
        if name in cmdline:
            return pid
    raise RuntimeError("no process started here runs %s" % exe)


def run_on_report(exe, wine, env, temp, encoding, size):
    """Runs the exe on a prepared report; gives its exit status, its output
    and its peak resident size."""
    staged = temp / "_staged.txt"
    report = temp / REPORT_NAME
    write_report(staged, encoding, size)
    report.unlink(missing_ok=True)
    proc = subprocess.Popen([wine, exe], env=env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        deadline = time.time() + 60
        while not report.exists() and time.time() < deadline:
            time.sleep(0.02)
        if not report.exists():
            raise RuntimeError("the command never created the report file")
        os.replace(staged, report)
        seen = b""
        deadline = time.time() + TIMEOUT
        while not seen.endswith((FINISHED, LOAD_ERROR)) and time.time() < deadline:
            ready, _, _ = select.select([proc.stdout], [], [], 1.0)
            if ready:
                chunk = os.read(proc.stdout.fileno(), 65536)
                if not chunk:
                    break
                seen += chunk
        if not seen.endswith((FINISHED, LOAD_ERROR)):
            raise RuntimeError("no 'finished' nor load error from the exe: %r" % seen)
        peak = peak_resident_bytes(exe_process(proc.pid, exe))
        proc.stdin.write(b"\r\n")
        proc.stdin.flush()
        proc.wait(timeout=60)
        seen += proc.stdout.read()
    finally:
        if proc.poll() is None:
            proc.kill()
        staged.unlink(missing_ok=True)
        report.unlink(missing_ok=True)
    return proc.returncode, seen, peak


def loaded_whole(output):
    """Whether `output` is the commentary of the prepared report."""
    return output.startswith(EXPECTED_CHANNEL) and output.endswith(FINISHED)


def measure_memory(exe, wine, env, temp, encodings, size):
    failed = False
    for encoding in encodings:
        status, output, peak = run_on_report(exe, wine, env, temp, encoding, size)
        if status != 0 or not loaded_whole(output):
            raise RuntimeError("commentary not from the prepared report (status %d): %r"
                               % (status, output[:200]))
        ratio = peak / size
        ok = ratio <= LIMITS[encoding]
        failed |= not ok
        print("%-7s %6.1f MB report: peak resident %7.1f MB = %.2fx its size "
              "(limit %gx) %s" % (encoding, size / 1e6, peak / 1e6, ratio,
                                    LIMITS[encoding], "ok" if ok else "OVER"))
        sys.stdout.flush()
    return failed


def load_outcome(exe, wine, env, temp, encoding, size):
    """Runs the exe on a report of `size` bytes: True when it gave the
    commentary, False when it gave the load error; anything else (another
    output, a status other than 0) raises."""
    started = time.time()
    status, output, peak = run_on_report(exe, wine, env, temp, encoding, size)
    loaded = loaded_whole(output)
    print("%-7s %13s bytes: %s, status %d, peak resident %7.1f MB, %.0f s"
          % (encoding, format(size, ","), "commentary" if loaded else
             "load error" if output == LOAD_ERROR else repr(output[:80]), status, peak / 1e6,
             time.time() - started))
    sys.stdout.flush()
    if status != 0 or not (loaded or output == LOAD_ERROR):
        raise RuntimeError("neither the commentary nor the load error, or status %d" % status)
    return loaded


def largest_ansi_report(exe, wine, env, temp, loads):
    """The largest ANSI report the exe loads, to within BOUNDARY_MARGIN, by
    bisection from `loads` (a size it loads) up to a size that no string can
    hold."""
    low, high = loads, NO_STRING_HOLDS_ANSI
    if not load_outcome(exe, wine, env, temp, "ansi", low):
        raise RuntimeError("a report of %d bytes did not load" % low)
    while high - low > BOUNDARY_MARGIN:
        middle = (low + high) // 2
        if load_outcome(exe, wine, env, temp, "ansi", middle):
            low = middle
        else:
            high = middle
    return low


def check_boundary(exe, wine, env, temp, encodings, loads):
    largest_ansi = largest_ansi_report(exe, wine, env, temp, loads)
    print("largest ANSI report loaded: %s bytes, to within %s" % (format(largest_ansi, ","),
                                                                   format(BOUNDARY_MARGIN, ",")))
    failed = False
    for encoding in encodings:
        sizes = (largest_ansi - BOUNDARY_MARGIN, NO_STRING_HOLDS_ANSI)
        if encoding == "utf-16":
            sizes = tuple(utf16_size(size) for size in sizes)
        for size, loads_expected in zip(sizes, (True, False)):
            ok = load_outcome(exe, wine, env, temp, encoding, size) == loads_expected
            failed |= not ok
            if not ok:
                print("%s, %d bytes: expected %s" % (encoding, size, "the commentary"
                                                     if loads_expected else "the load error"))
    return failed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--wine", default="wine", help="the Wine loader that runs the exe")
    parser.add_argument("--size", type=int, default=200 * 1000 * 1000)
    parser.add_argument("--boundary", action="store_true")
    parser.add_argument("encodings", nargs="*", default=list(LIMITS))
    args = parser.parse_args()
    exe = str(pathlib.Path(args.exe).resolve())
    with tempfile.TemporaryDirectory(prefix="exe-memory-") as work:
        path = pathlib.Path(work) / "wineprefix"
        wine_prefix.boot(path)
        try:
            prefix = wine_prefix.Prefix(path, args.wine)
            prefix.install_script("' prints nothing: the report is put in place from outside\r\n")
            if args.boundary:
                failed = check_boundary(exe, args.wine, prefix.env, prefix.temp, args.encodings,
                                        args.size)
            else:
                failed = measure_memory(exe, args.wine, prefix.env, prefix.temp, args.encodings,
                                        args.size)
        finally:
            wine_prefix.stop(path)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
