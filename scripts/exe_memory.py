#!/usr/bin/env python3
"""Measures the peak memory of activation-status.exe itself (the win64 build
under Wine) while it loads a large report of each encoding.

The stand-in licensing script prints nothing; as soon as the command's output
redirection has created the report file, the file is replaced (a rename, so
at once) by a prepared report of SIZE bytes. The exe reads it after its fixed
pause, writes its commentary and waits for Enter; by then every buffer of the
load has come and gone, so the process's peak resident size (VmHWM) is the
load's peak. Prints one line per encoding and exits non-zero when a peak is
above its limit (ANSI and UTF-8: 3x the file's size, UTF-16: 2x) or the
commentary is not that of the prepared report.

    exe_memory.py --exe EXE [--size BYTES] [ENCODING...]   (ansi, utf-8, utf-16)
"""
import argparse
import os
import pathlib
import pwd
import select
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
REPORT_NAME = "_activation.txt"
FINISHED = b"finished\r\n"
LIMITS = {"ansi": 3.0, "utf-8": 3.0, "utf-16": 2.0}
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


def write_report(path, encoding, size):
    """Writes a report of exactly `size` bytes in `encoding`, mark included."""
    mark, unit = {"ansi": (b"", 1), "utf-8": (b"\xef\xbb\xbf", 1),
                  "utf-16": (b"\xff\xfe", 2)}[encoding]
    codec = "utf-16-le" if encoding == "utf-16" else "ascii"
    units = (size - len(mark)) // unit
    chunk = REPORT * 4096
    with open(path, "wb") as out:
        out.write(mark)
        written = 0
        while written + len(chunk) <= units - 2:
            out.write(chunk.encode(codec))
            written += len(chunk)
        out.write((" " * (units - 2 - written) + "\r\n").encode(codec))
    assert path.stat().st_size == size, path.stat().st_size


def peak_resident_bytes(pid):
    for line in pathlib.Path("/proc/%d/status" % pid).read_text().splitlines():
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) * 1024
    raise RuntimeError("no VmHWM for process %d" % pid)


def exe_process(popen_pid, exe):
    """The process that runs `exe`: the one Wine started, or another whose
    command line names the exe."""
    name = os.path.basename(exe).encode()
    candidates = [popen_pid]
    for entry in pathlib.Path("/proc").iterdir():
        if entry.name.isdigit():
            candidates.append(int(entry.name))
    for pid in candidates:
        try:
            cmdline = pathlib.Path("/proc/%d/cmdline" % pid).read_bytes()
        except OSError:
            continue
        if name in cmdline:
            return pid
    raise RuntimeError("no process runs %s" % exe)


def measure(exe, prefix, env, temp, encoding, size):
    staged = temp / "_staged.txt"
    report = temp / REPORT_NAME
    write_report(staged, encoding, size)
    report.unlink(missing_ok=True)
    proc = subprocess.Popen(["wine", exe], env=env, stdin=subprocess.PIPE,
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
        while FINISHED not in seen and time.time() < deadline:
            ready, _, _ = select.select([proc.stdout], [], [], 1.0)
            if ready:
                chunk = os.read(proc.stdout.fileno(), 65536)
                if not chunk:
                    break
                seen += chunk
        if FINISHED not in seen:
            raise RuntimeError("no 'finished' from the exe: %r" % seen)
        peak = peak_resident_bytes(exe_process(proc.pid, exe))
        proc.stdin.write(b"\r\n")
        proc.stdin.flush()
        proc.wait(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
        staged.unlink(missing_ok=True)
        report.unlink(missing_ok=True)
    if not seen.startswith(EXPECTED_CHANNEL):
        raise RuntimeError("commentary not from the prepared report: %r" % seen[:200])
    return peak


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--size", type=int, default=200 * 1000 * 1000)
    parser.add_argument("encodings", nargs="*", default=list(LIMITS))
    args = parser.parse_args()
    exe = str(pathlib.Path(args.exe).resolve())
    failed = False
    with tempfile.TemporaryDirectory(prefix="exe-memory-") as work:
        prefix = pathlib.Path(work) / "wineprefix"
        env = dict(os.environ, WINEPREFIX=str(prefix), WINEDEBUG="-all")
        boot = ROOT / "cmake" / "wine-prefix.sh"
        subprocess.run(["bash", str(boot), "boot", str(prefix)], check=True,
                       stdout=subprocess.DEVNULL)
        try:
            (prefix / "drive_c" / "windows" / "system32" / "slmgr.vbs").write_bytes(
                b"' prints nothing: the report is put in place from outside\r\n")
            user = pwd.getpwuid(os.getuid()).pw_name
            temp = prefix / "drive_c" / "users" / user / "Temp"
            for encoding in args.encodings:
                peak = measure(exe, prefix, env, temp, encoding, args.size)
                ratio = peak / args.size
                ok = ratio <= LIMITS[encoding]
                failed |= not ok
                print("%-7s %6.1f MB report: peak resident %7.1f MB = %.2fx its size "
                      "(limit %.0fx) %s" % (encoding, args.size / 1e6, peak / 1e6, ratio,
                                            LIMITS[encoding], "ok" if ok else "OVER"))
                sys.stdout.flush()
        finally:
            subprocess.run(["bash", str(boot), "stop", str(prefix)], stdout=subprocess.DEVNULL)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
