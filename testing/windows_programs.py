"""How the scripts that the Windows CI job runs start a Windows program and
name a file for it: on Windows as they are, or here through Wine's loader
in a booted prefix (a Windows program there sees this machine's files on
the Z: drive). The one thing that differs between a real Windows and the
tests, so that the tests run the job's own code.
"""
import os
import pathlib
import subprocess
import tempfile
import time


class ProgramTimeout(Exception):
    """A program did not end within its limit, and was ended; the message
    names it and the limit."""


class Programs:
    """Windows programs started as they are (no `loader`), or with `loader`
    through Wine in the prefix at `prefix`. With `deadline` (a
    time.monotonic() value), no program runs past it, whatever its own
    limit."""

    def __init__(self, loader=None, prefix=None, deadline=None):
        self.loader = loader
        self.deadline = deadline
        self.env = dict(os.environ)
        if loader:
            self.env.update(WINEPREFIX=str(pathlib.Path(prefix).resolve()), WINEDEBUG="-all")

    @property
    def wine(self):
        return bool(self.loader)

    def launcher(self):
        """What goes before a program's path on its command line."""
        return [self.loader] if self.loader else []

    def command(self, program, *arguments):
        """The command line of the program file `program` of this machine,
        by its full path (nothing is searched for), with `arguments`."""
        program = str(pathlib.Path(program).resolve())
        return self.launcher() + [program] + [str(a) for a in arguments]

    def path(self, path):
        """A file of this machine, as the programs name it."""
        path = pathlib.Path(path).resolve()
        return "Z:" + str(path).replace("/", "\\") if self.loader else str(path)

    def limit(self, limit):
        """`limit` seconds, cut to what is left before the deadline (at
        least a second, so that an overrun shows as a time-out)."""
        if self.deadline is None:
            return limit
        return max(1.0, min(limit, self.deadline - time.monotonic()))

    def run(self, command, limit, env=None, capture=True):
        """Runs `command` with `env` added to the environment, ended after
        `limit` seconds (ProgramTimeout): (exit status, standard output,
        standard error). The output goes through files, since a process that
        a program starts can keep a pipe open after the program has ended;
        without `capture` it goes to this process's own, and both are None."""
        cut = self.limit(limit) < limit
        limit = self.limit(limit)
        environment = dict(self.env, **(env or {}))
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            try:
                status = subprocess.run(command, env=environment, stdin=subprocess.DEVNULL,
                                        stdout=out if capture else None,
                                        stderr=err if capture else None, timeout=limit,
                                        check=False).returncode
            except subprocess.TimeoutExpired:
                raise ProgramTimeout("%s did not end within %.0f s%s" % (
                    command[len(self.launcher())], limit,
                    ", where the budget ends" if cut else "")) from None
            if not capture:
                return status, None, None
            out.seek(0)
            err.seek(0)
            return status, out.read(), err.read()
