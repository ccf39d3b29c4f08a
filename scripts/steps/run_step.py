#!/usr/bin/env python3
"""Runs one step of the test command: its output passes on to CTest as it
comes and is kept whole, as it comes, in a log of the step's own. The step
ends as its command ended: with its exit status, or killed by the same
signal, so that CTest names a killed step as killed.

    run_step.py LOG COMMAND [ARGUMENT...]
"""
import os
import pathlib
import signal
import subprocess
import sys


def main():
    if len(sys.argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    log = pathlib.Path(sys.argv[1])
    log.parent.mkdir(parents=True, exist_ok=True)
    with log.open("wb") as kept:
        try:
            process = subprocess.Popen(sys.argv[2:], stdin=subprocess.DEVNULL,
                                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        except OSError as error:
            message = ("run_step: cannot start %s: %s\n" % (sys.argv[2], error)).encode()
            kept.write(message)
            sys.stdout.buffer.write(message)
            return 127
        # Until every writer has gone, the command's children included.
        passing = True
        while True:
            chunk = os.read(process.stdout.fileno(), 65536)
            if not chunk:
                break
            kept.write(chunk)
            kept.flush()
            if passing:
                try:
                    sys.stdout.buffer.write(chunk)
                    sys.stdout.buffer.flush()
                except OSError:
                    passing = False  # nobody reads any more; the log still does
        status = process.wait()
    if status < 0:
        try:
            signal.signal(-status, signal.SIG_DFL)
        except (OSError, ValueError):
            pass  # SIGKILL and SIGSTOP have no handler to reset
        os.kill(os.getpid(), -status)
        return 128 - status  # a signal that does not end a process
    return status


if __name__ == "__main__":
    sys.exit(main())
