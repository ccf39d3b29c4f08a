#!/usr/bin/env python3
"""The private Wine prefix that the exe runs in for its Windows tests, the
demo, the memory measurements and the release check: booting it to a known
state, its temporary folder, the stand-in licensing script, its user
environment, running the exe through its pause without a race, and stopping
it.

    wine_prefix.py boot PREFIX
    wine_prefix.py stop PREFIX
    wine_prefix.py install-script PREFIX SCRIPT.vbs
    wine_prefix.py install-report PREFIX REPORT    (a stand-in that prints REPORT's lines)
    wine_prefix.py run PREFIX EXE     (the exe with this process's standard handles,
                                       held through the script's run; its exit status)

The boot keeps what every step printed, with Wine's error channel on, in
PREFIX.boot.log beside the prefix; a failed step is named on standard error
with the log's last lines.
"""
import contextlib
import ctypes
import os
import pathlib
import pwd
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from harness import REPORT_NAME, TOOL_PAUSE  # noqa: E402

# The loaders: Debian's `wine` starts a program through the 32-bit loader
# where Wine's 32-bit half is installed (emulated under qemu on a machine
# whose kernel cannot run 32-bit code), the 64-bit loader needs no emulation.
WINE = "wine"
WINE64 = "/usr/lib/wine/wine64"
# No single step of a boot, nor any one call a test makes into the prefix,
# takes longer than this unless something hangs.
STEP_TIMEOUT = 120
BOOT_LOG_TAIL = 25


class BootError(Exception):
    pass


class RegistryError(Exception):
    """A change to the prefix's registry failed."""


class HoldError(Exception):
    pass


_subreaper = False


def _become_subreaper():
    """Makes this process the one that Wine's orphans go to: Wine starts every
    program with a double fork, so the licensing script's processes would
    otherwise belong to init, not to whoever started the exe."""
    libc = ctypes.CDLL(None, use_errno=True)
    PR_SET_CHILD_SUBREAPER = 36
    if libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        raise HoldError("prctl(PR_SET_CHILD_SUBREAPER): %s" % os.strerror(ctypes.get_errno()))


def _children():
    pids = []
    for task in os.listdir("/proc/self/task"):
        try:
            pids += pathlib.Path("/proc/self/task/%s/children" % task).read_text().split()
        except OSError:
            pass
    return [int(pid) for pid in pids]


def _process_state(pid):
    """(name, state) of process `pid`: the name the kernel keeps for it (Wine
    sets it to the Windows program's file name), also once it has ended, and
    its state letter ("Z" once it has ended); ("", "") if it is gone."""
    try:
        stat = pathlib.Path("/proc/%d/stat" % pid).read_text("ascii", "replace")
    except OSError:
        return "", ""
    close = stat.rfind(")")
    return stat[stat.find("(") + 1:close], stat[close + 2:close + 3]


# The system calls of a sleep on no descriptors, select and pselect6, by the
# instruction set of the code that makes them.
_SLEEP_CALLS = {
    64: ("23", "270"),  # x86_64: a 64-bit loader, or qemu emulating a 32-bit one
    32: ("82", "142", "308"),  # i386: a 32-bit loader the kernel runs itself
}


def _word_size(pid):
    """32 or 64: the instruction set of the program that process `pid` runs
    (its ELF class; qemu, emulating a 32-bit program, is a 64-bit one)."""
    try:
        with open("/proc/%d/exe" % pid, "rb") as program:
            header = program.read(5)
    except FileNotFoundError:
        return None
    except PermissionError as error:
        raise HoldError("cannot see what the exe runs on: %s" % error)
    return {1: 32, 2: 64}.get(header[4]) if header[:4] == b"\x7fELF" else None


def _in_the_pause(pid, word_size):
    """Whether process `pid`'s main thread is in the tool's fixed pause: Wine
    sleeps in a select on no descriptors, which nothing else in the tool
    does. `word_size` tells which system call numbers the process uses."""
    try:
        fields = pathlib.Path("/proc/%d/syscall" % pid).read_text().split()
    except FileNotFoundError:
        return False
    except PermissionError as error:
        raise HoldError("cannot see where the exe is: %s" % error)
    return (len(fields) >= 5 and fields[0] in _SLEEP_CALLS.get(word_size, ())
            and fields[1:5] == ["0x0"] * 4)


# The interpreter's arguments as the tool gives them, as Wine shows them in
# the process's command line: split at blanks, the quotation marks gone.
INTERPRETER_ARGUMENTS = ["/c", "cscript.exe", "//nologo", r"%windir%\system32\\slmgr.vbs",
                         "-dli", ">", r"%temp%\_activation.txt"]


def chain_member(name, command):
    """What a process named `name` (as the kernel names it) with command line
    `command` (NUL-separated bytes) is in the licensing script's chain:
    "interpreter" for cmd.exe with the tool's arguments, "script host" for
    cscript.exe with any arguments, or nothing else, None. Wine first runs a
    program as its loader with the program's path as the first argument,
    then names the process after the program and gives it the program's own
    command line; a process that has ended has no command line left."""
    arguments = [argument.decode("ascii", "replace") for argument in command.split(b"\0")
                 if argument]
    programs = [argument.rsplit("\\", 1)[-1].lower() for argument in arguments[:2]]
    if name == "cscript.exe" or "cscript.exe" in programs:
        return "script host"
    for at, program in enumerate(programs):
        if program == "cmd.exe" and arguments[at + 1:] == INTERPRETER_ARGUMENTS:
            return "interpreter"
    return None


def process_ids():
    """Every process on the machine, by /proc."""
    return [pid for pid in os.listdir("/proc") if pid.isdigit()]


def holders(path):
    """The processes on the machine that hold the file `path` open, one by
    one as they are found (any() stops at the first)."""
    for pid in process_ids():
        try:
            descriptors = os.listdir("/proc/%s/fd" % pid)
        except OSError:
            continue
        for descriptor in descriptors:
            try:
                if os.readlink("/proc/%s/fd/%s" % (pid, descriptor)) == str(path):
                    yield pid
                    break
            except OSError:
                pass


class ScriptHold:
    """Holds a started exe while the licensing script that it started runs.

    The tool reads its report when its fixed pause ends, whether or not the
    script is done. Here the script's chain (cmd, the script host, each
    started by Wine, emulated for a 32-bit exe) takes from under a second to
    more than the whole pause, depending on the machine and what else it
    runs. So that a test's result does not depend on that: if the script
    still runs when the exe's pause is HOLD_AFTER seconds old, the exe is
    stopped (SIGSTOP) until the script's processes have all ended and nothing
    holds the report open any more, then let go (SIGCONT) to sleep the rest
    of its pause and read the report, as on a machine fast enough. The rest
    of the pause is the margin for this watch to act in. Never before the
    pause: Wine starts the new process suspended, and the exe itself lets it
    run."""

    POLL = 0.01
    HOLD_AFTER = 1.5
    # The script's chain ends within a few seconds even on a loaded machine;
    # one still running this long after the pause began never ends. The exe
    # is then ended, so that its test fails at once instead of at its
    # budget's end.
    SCRIPT_LIMIT = 30
    # What the exe starts to run the script, as Wine names the processes.
    SCRIPT_CHAIN = ("cmd.exe", "cscript.exe")

    def __init__(self, process, report, deadline):
        self.process = process
        self.report = str(report)
        self.deadline = deadline
        self.pause_began = None  # when the pause was seen, the script having begun
        self.held = None  # when the exe was stopped, if it was
        self.script_ended = None  # when the script was seen done
        self.error = None
        self.chain_ended = False  # a process of the script's chain was seen ended
        # The tool's interpreter, with the tool's command line, was seen; and
        # any script host, running or ended.
        self.interpreter_seen = False
        self.script_host_seen = False
        self.started = time.monotonic()
        self.trace = []  # what the watch saw, for a failure's message
        self._children_seen = set()
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._watch, daemon=True)
        self._thread.start()

    def _script_processes(self):
        running = []
        for pid in _children():
            if pid == self.process.pid:
                continue
            try:
                command = pathlib.Path("/proc/%d/cmdline" % pid).read_bytes()
            except OSError:
                continue
            if pid not in self._children_seen:
                self._children_seen.add(pid)
                self._note("process %d (%s) %r" % (pid, _process_state(pid)[0], command[:100]))
            self._look_at(pid, command)
            if b"slmgr.vbs" in command:
                running.append(pid)
            elif not command:
                # An orphan of Wine's that has ended, or one between two
                # programs: reap it if it has ended (never the exe, whose
                # status is the caller's). A command interpreter that fails
                # at once (its redirection's folder is not there) can end
                # between two looks: its name tells that the script's chain
                # began all the same.
                name, state = _process_state(pid)
                if state == "Z" and name in self.SCRIPT_CHAIN:
                    self.chain_ended = True
                try:
                    os.waitpid(pid, os.WNOHANG)
                except ChildProcessError:
                    pass
        return running

    def _look_at(self, pid, command):
        """Notes whether child `pid`, with `command` (its command line, empty
        once it has ended), is the tool's interpreter or a script host."""
        member = chain_member(_process_state(pid)[0], command)
        if member == "script host" and not self.script_host_seen:
            self._note("a script host seen: process %d" % pid)
            self.script_host_seen = True
        elif member == "interpreter" and not self.interpreter_seen:
            self._note("the tool's interpreter command seen: process %d" % pid)
            self.interpreter_seen = True

    def script_never_started(self):
        """Whether the watch proves that the licensing script never ran: the
        tool started its interpreter with its own command line, the
        interpreter has ended, and no script host ever ran, so the script
        was never started. False whenever the watch could not see all that."""
        return (self.error is None and self.script_ended is not None and self.interpreter_seen
                and not self.script_host_seen)

    def _report_open(self):
        return any(holders(self.report))

    def _note(self, event):
        self.trace.append("%.2f s %s" % (time.monotonic() - self.started, event))

    def _watch(self):
        try:
            script_seen = False
            pausing = False
            while self.process.poll() is None and not self._done.is_set():
                # Looked at each time: the process may start as a shell that
                # becomes Wine's loader.
                word_size = _word_size(self.process.pid)
                now = time.monotonic()
                running = self._script_processes()
                if not script_seen and (running or self.chain_ended):
                    self._note("the script's chain seen")
                script_seen = script_seen or bool(running) or self.chain_ended
                if _in_the_pause(self.process.pid, word_size) != pausing:
                    pausing = not pausing
                    self._note("the exe %s a sleep" % ("in" if pausing else "out of"))
                # A pause before the script was ever seen could be one inside
                # Wine, before the launch: only the one after it counts.
                if self.pause_began is None and script_seen and pausing:
                    self.pause_began = now
                if self.pause_began is not None:
                    # The script's last process ends before Wine closes its
                    # handle to the report, and with it the share mode that
                    # keeps readers out: wait for both.
                    if not running and not self._report_open():
                        self.script_ended = now
                        return
                    if now - self.pause_began >= self.HOLD_AFTER:
                        self._hold()
                        return
                time.sleep(self.POLL)
            # Whether the exe's end or the test's call to finish() came first,
            # an exe whose pause was never seen was not held as it must be.
            if self.pause_began is None:
                self.error = ("the exe ended without being seen in its pause after the script "
                              "began; seen: %s" % "; ".join(self.trace))
        except HoldError as error:
            self.error = str(error)

    def _signal(self, number):
        # The exe may have ended (or been killed by its test) meanwhile.
        with contextlib.suppress(ProcessLookupError):
            os.kill(self.process.pid, number)

    def _hold(self):
        self.held = time.monotonic()
        self._signal(signal.SIGSTOP)
        try:
            while not self._done.is_set():
                if not self._script_processes() and not self._report_open():
                    self.script_ended = time.monotonic()
                    return
                now = time.monotonic()
                if now >= self.deadline or now - self.pause_began >= self.SCRIPT_LIMIT:
                    self.error = ("the licensing script did not end within %.0f s of the "
                                  "tool's pause; the tool was ended" % (now - self.pause_began))
                    self._signal(signal.SIGKILL)
                    # Nor may the script outlive its test: it holds the report.
                    for pid in self._script_processes():
                        with contextlib.suppress(ProcessLookupError):
                            os.kill(pid, signal.SIGKILL)
                    return
                time.sleep(2 * self.POLL)
        finally:
            self._signal(signal.SIGCONT)

    def finish(self):
        """Waits until the watch has ended (the exe has exited, or now);
        raises HoldError if it could not do its part."""
        self._done.set()
        self._thread.join()
        if self.error:
            raise HoldError(self.error)

    def summary(self):
        """A line on how far into the tool's pause the script ran."""
        if self.script_ended is None:
            return "the licensing script was not seen to end"
        ran = self.script_ended - self.pause_began
        if self.held is None:
            return ("the licensing script ended %.2f s into the tool's %d s pause"
                    % (ran, TOOL_PAUSE))
        return ("the licensing script ended %.2f s into the tool's %d s pause; the tool was "
                "held for the last %.2f s of it" % (ran, TOOL_PAUSE, self.script_ended - self.held))


def vbscript_for(lines):
    """A stand-in licensing script that prints `lines`, one WScript.Echo each."""
    body = "".join('WScript.Echo "%s"\r\n' % line.replace('"', '""') for line in lines)
    return body or "' prints nothing\r\n"


def user_name():
    """The user whose profile Wine makes: it names it after the Unix user."""
    return pwd.getpwuid(os.getuid()).pw_name


def default_temp():
    """The temporary folder that a new prefix gives its user."""
    return r"C:\users\%s\Temp" % user_name()


def _log_tail(log):
    lines = log.read_text(errors="replace").splitlines()
    return "\n".join(lines[-BOOT_LOG_TAIL:])


def _stop_server(env):
    for flag in ("-k", "-w"):
        subprocess.run(["wineserver", flag], env=dict(env, WINEDEBUG="-all"),
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=STEP_TIMEOUT, check=False)


def boot(path):
    """Boots the prefix at `path` (made if it does not exist) to a known
    state and leaves its server running: the null display driver, TEMP and
    TMP at the user's own temporary folder, the services started. Raises
    BootError naming the step that failed."""
    prefix = pathlib.Path(path).resolve()
    log = pathlib.Path(str(prefix) + ".boot.log")
    prefix.mkdir(parents=True, exist_ok=True)
    env = dict(os.environ, WINEPREFIX=str(prefix), WINEDEBUG="-all,err+all")
    log.write_text("")

    def step(what, command, env=env):
        started = time.monotonic()
        with log.open("a") as out:
            out.write("=== %s: %s\n" % (what, " ".join(command)))
            out.flush()
            try:
                status = subprocess.run(command, env=env, stdin=subprocess.DEVNULL, stdout=out,
                                        stderr=subprocess.STDOUT,
                                        timeout=STEP_TIMEOUT).returncode
            except subprocess.TimeoutExpired:
                status = "timed out"
            out.write("=== %s: status %s after %.2f s\n" % (what, status,
                                                            time.monotonic() - started))
        if status != 0:
            raise BootError("%s failed (status %s); the end of %s:\n%s"
                            % (what, status, log, _log_tail(log)))

    # One server for the whole test run, kept up between tests: restarting it
    # and its services costs seconds that a program with a fixed pause cannot
    # spare.
    _stop_server(env)
    step("starting the server", ["wineserver", "-p"])
    # Output of the first processes goes to the log only: the services they
    # start keep their standard handles for as long as the server lives.
    # The prefix is made by the 64-bit loader, so that every 32-bit program
    # starts in a complete prefix: a 32-bit first process would start before
    # the prefix exists and then need its kernel32 from syswow64.
    step("wineboot", [WINE64, "wineboot", "-i"])
    # Without a display, every process that makes a window would try to
    # start the desktop, fail, and could stall for longer than the tool's
    # pause for the licensing script. Wine's null display driver gives a
    # desktop that needs no display. TEMP and TMP
    # go back to the user's own folder, whatever a test that was killed left
    # there.
    settings = prefix / "drive_c" / "boot-settings.reg"
    settings.write_text(
        'REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Wine\\Drivers]\r\n"Graphics"="null"\r\n\r\n'
        '[HKEY_CURRENT_USER\\Environment]\r\n"TEMP"="%s"\r\n"TMP"="%s"\r\n'
        % ((default_temp().replace("\\", "\\\\"),) * 2))
    step("the null display driver and the user's TEMP and TMP",
         [WINE64, "reg", "import", r"C:\boot-settings.reg"])
    settings.unlink()
    # The desktop that the first processes made keeps its failed driver for
    # as long as the server lives: a new server makes a new desktop.
    _stop_server(env)
    step("restarting the server", ["wineserver", "-p"])
    step("the first program", [WINE64, "cmd", "/c", "exit 0"])


def stop(path):
    """Ends the prefix's server, if it runs, and waits until it has gone."""
    _stop_server(dict(os.environ, WINEPREFIX=str(pathlib.Path(path).resolve())))


class Prefix:
    """A booted prefix that the exe runs in: its temporary folder, its
    stand-in licensing script, its user environment. With `budget` (seconds),
    every call into the prefix together ends within it."""

    def __init__(self, path, wine=WINE, budget=None):
        self.path = pathlib.Path(path).resolve()
        self.wine = wine
        self.deadline = None if budget is None else time.monotonic() + budget
        self.env = dict(os.environ, WINEPREFIX=str(self.path), WINEDEBUG="-all")
        windows = self.path / "drive_c" / "windows"
        # A 32-bit program in a 64-bit prefix that opens system32 is sent to
        # syswow64: the script must be in both where both exist.
        self.script_folders = [folder for folder in (windows / "system32", windows / "syswow64")
                               if folder.is_dir()]
        self.user = user_name()
        self.temp = self.path / "drive_c" / "users" / self.user / "Temp"
        self.report = self.temp / REPORT_NAME

    def timeout(self, longest=STEP_TIMEOUT):
        """How long the next call may take: `longest`, or what is left of the
        budget (at least a second, so that an overrun shows as a time-out)."""
        if self.deadline is None:
            return longest
        return max(1.0, min(longest, self.deadline - time.monotonic()))

    def install_script(self, text):
        """Makes `text` (VBScript) the licensing script."""
        for folder in self.script_folders:
            (folder / "slmgr.vbs").write_bytes(text.encode("ascii"))

    def install_report(self, lines):
        """Makes the licensing script a stand-in that prints `lines`."""
        self.install_script(vbscript_for(lines))

    def clear_report(self):
        """Removes whatever lies at the report's path."""
        if self.report.is_dir():
            self.report.rmdir()
        elif self.report.exists():
            self.report.chmod(0o644)
            self.report.unlink()

    def command(self, exe):
        return [self.wine, str(exe)]

    def start(self, command, extra_env=None, hold=True, **popen):
        """Starts `command` (that runs the exe in this prefix, as its own
        process or by exec) with subprocess.Popen's `popen` arguments and the
        variables of `extra_env` added to the prefix's environment, held
        through the licensing script's run (ScriptHold). The process's `hold`
        is the ScriptHold; call its finish() once the process has ended.
        With `hold` false the exe runs as on a real machine, and `hold` is
        None."""
        global _subreaper
        if not _subreaper:
            _become_subreaper()
            _subreaper = True
        process = subprocess.Popen(command, env=dict(self.env, **(extra_env or {})), **popen)
        deadline = self.deadline or time.monotonic() + STEP_TIMEOUT
        process.hold = ScriptHold(process, self.report, deadline) if hold else None
        return process

    def run(self, exe, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, cwd=None, command=None,
            extra_env=None):
        """Runs `exe` (or `command`, see start) to its end, held through the
        script's run: (exit status, standard output, standard error)."""
        process = self.start(command or self.command(exe), extra_env=extra_env, stdin=stdin,
                             stdout=stdout, stderr=subprocess.PIPE, cwd=cwd)
        try:
            out, err = process.communicate(timeout=self.timeout())
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
            process.hold.finish()
        return process.returncode, out or b"", err

    def _reg(self, *arguments, check=True):
        result = subprocess.run([WINE64, "reg"] + list(arguments), env=self.env,
                                stdin=subprocess.DEVNULL, capture_output=True,
                                timeout=self.timeout())
        if check and result.returncode != 0:
            raise RegistryError("reg %s: status %d, %r %r" % (
                " ".join(arguments[:4]), result.returncode, result.stdout, result.stderr))
        return result

    def user_environment(self):
        """The user environment's variables, {name: (type, value)}. Reads the
        whole key, which every booted prefix has: a query that fails or
        answers without the key raises RegistryError, for a variable taken
        as absent would be deleted when it is put back."""
        result = self._reg("query", r"HKCU\Environment")
        lines = result.stdout.decode("ascii", "replace").splitlines()
        if r"HKEY_CURRENT_USER\Environment" not in (line.strip() for line in lines):
            raise RegistryError("reg query HKCU\\Environment: no key in %r %r"
                                % (result.stdout, result.stderr))
        variables = {}
        for line in lines:
            fields = line.split(None, 2)
            if len(fields) >= 2 and fields[1].startswith("REG_"):
                variables[fields[0]] = (fields[1], fields[2] if len(fields) == 3 else "")
        return variables

    def set_user_variable(self, name, value, kind="REG_SZ"):
        """Sets, or with `value` None deletes, the user environment's `name`."""
        if value is None:
            self._reg("delete", r"HKCU\Environment", "/v", name, "/f", check=False)
        else:
            self._reg("add", r"HKCU\Environment", "/v", name, "/t", kind, "/d", value, "/f")

    @contextlib.contextmanager
    def user_variables(self, values):
        """Sets the user environment's variables in `values` for the length of
        a `with` block, then puts back what was there. (A run killed in
        between leaves them set: the next boot puts TEMP and TMP back.)"""
        found = self.user_environment()
        saved = {name: found.get(name) for name in values}
        try:
            for name, value in values.items():
                self.set_user_variable(name, value)
            yield
        finally:
            for name, old in saved.items():
                if old is None:
                    self.set_user_variable(name, None)
                else:
                    self.set_user_variable(name, old[1], old[0])
            # A variable left wrong breaks every later test in the prefix:
            # this one fails instead, naming it.
            found = self.user_environment()
            for name, old in saved.items():
                now = found.get(name)
                if now != old:
                    raise RegistryError("HKCU\\Environment %s: put back as %r, reads %r"
                                        % (name, old, now))


def main(argv):
    if len(argv) < 3 or argv[1] not in ("boot", "stop", "install-script", "install-report", "run"):
        print(__doc__.strip(), file=sys.stderr)
        return 2
    action, path = argv[1], argv[2]
    if action == "boot":
        try:
            boot(path)
        except BootError as error:
            print("wine-prefix: %s" % error, file=sys.stderr)
            return 1
        print("wine prefix ready: %s" % pathlib.Path(path).resolve())
    elif action == "stop":
        stop(path)
        print("wine prefix stopped: %s" % pathlib.Path(path).resolve())
    elif action == "install-script":
        Prefix(path).install_script(pathlib.Path(argv[3]).read_text("ascii"))
    elif action == "run":
        prefix = Prefix(path)
        process = prefix.start(prefix.command(pathlib.Path(argv[3]).resolve()))
        status = process.wait()
        try:
            process.hold.finish()
        except HoldError as error:
            print("wine-prefix: %s" % error, file=sys.stderr)
            return 1
        print("(%s)" % process.hold.summary(), file=sys.stderr)
        return status
    else:
        Prefix(path).install_report(pathlib.Path(argv[3]).read_text("ascii").splitlines())
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
