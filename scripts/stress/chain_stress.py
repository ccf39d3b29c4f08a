#!/usr/bin/env python3
"""Runs the licensing script's chain under Wine again and again, beside busy
loops, to find out how often it fails by chance, and why.

    chain_stress.py chain COUNT [options]
        The bare chain, as the tool starts it: Wine's 64-bit cmd runs the
        stand-in slmgr.vbs under the script host, its output redirected into
        the report file of a prefix booted for the run; no exe. Each run must
        end with status 0 and leave the report as the stand-in prints it.
    chain_stress.py scenarios COUNT [options]
        The fixture scenarios of the win32 and win64 suites (their e2e
        tests, with CTest's own command lines), each COUNT times, in the
        suites' own prefixes; build/win32 and build/win64 must be built.

Options:
    --busy N        N busy loops beside the runs (default: one per CPU the
                    run may use)
    --cpus LIST     run everything, busy loops too, on these CPUs only
                    (taskset's list, e.g. 0,1: a two-core machine on a bigger
                    one)
    --new-name      (chain) a new report file name for every run
    --tree DIR      (scenarios) the source tree whose build/win32 and
                    build/win64 to run (default: this one)
    --trace         the prefix's server's trace of its requests (handles
                    opened and closed, by which process, their share modes),
                    and for the chain Wine's file and process traces too,
                    kept for each failed run

Prints one line per failed run with its evidence (what it printed, its
status, the report left, the prefix's processes, the traces' paths under
build/chain-stress/RUN/), then the counts. Exits 1 when a run failed, 2 on
a usage or set-up error. Every run has a time limit; a signal ends the busy
loops and every process the tool started.
"""
import argparse
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(ROOT / "testing"))
import harness  # noqa: E402
import wine_prefix  # noqa: E402  (the shared prefix harness)

# The tool's command line for the interpreter, with the report's path in
# place of its %temp% one when a run needs a name of its own.
CHAIN = r"cscript.exe //nologo %windir%\system32\\slmgr.vbs -dli > {report}"
REPORT = "%temp%\\" + harness.REPORT_NAME
# No chain, nor any scenario, takes this long unless something hangs.
RUN_LIMIT = 300
FIXTURE_REPORT = ROOT / "testing" / "reports" / "retail_licensed.report"


class SetupError(Exception):
    pass


def busy_loops(count):
    return [subprocess.Popen(["sh", "-c", "while :; do :; done"], stdin=subprocess.DEVNULL,
                             start_new_session=True) for _ in range(count)]


def cpu_list(text):
    """The CPUs of a list such as 0,1 or 2-3."""
    cpus = set()
    for part in text.split(","):
        low, _, high = part.partition("-")
        cpus.update(range(int(low), int(high or low) + 1))
    return cpus


# The runs under way, each in a session of its own: a signal ends them all,
# and once STOPPING is set no run starts or counts.
LIVE = set()
STOPPING = threading.Event()
_live_lock = threading.Lock()


def run_limited(command, log_to=None, **arguments):
    """Runs `command` in a session of its own within RUN_LIMIT seconds:
    (status, stdout, stderr); a run past its limit is killed, group and all,
    and has status "timed out"."""
    with _live_lock:
        if STOPPING.is_set():
            return "not run", b"", b""
        process = subprocess.Popen(command, start_new_session=True, stdout=subprocess.PIPE,
                                   stderr=log_to or subprocess.PIPE, **arguments)
        LIVE.add(process)
    try:
        out, err = process.communicate(timeout=RUN_LIMIT)
        return process.returncode, out, err or b""
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        out, err = process.communicate()
        return "timed out", out, err or b""
    finally:
        with _live_lock:
            LIVE.discard(process)


def end_live_runs():
    with _live_lock:
        STOPPING.set()
        for process in list(LIVE):
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


def prefix_processes(prefix):
    """The Windows programs that the prefix's server runs, as ps shows them."""
    lines = []
    for pid in wine_prefix.process_ids():
        try:
            environ = pathlib.Path("/proc/%s/environ" % pid).read_bytes().split(b"\0")
            command = pathlib.Path("/proc/%s/cmdline" % pid).read_bytes()
        except OSError:
            continue
        if ("WINEPREFIX=%s" % prefix).encode() in environ:
            lines.append("%s %s" % (pid, command.replace(b"\0", b" ").decode("ascii", "replace")))
    return lines


def traced_server(prefix_path, trace):
    """Restarts the booted prefix's server in the foreground with its trace of
    every request (handles opened and closed, by which process, with what
    share mode, and each reply) going to `trace`; the open trace file."""
    env = dict(os.environ, WINEPREFIX=str(prefix_path), WINEDEBUG="-all")
    wine_prefix.stop(prefix_path)
    server_log = open(trace, "wb")
    subprocess.Popen(["wineserver", "-f", "-d1", "-p"], env=env, stdin=subprocess.DEVNULL,
                     stdout=server_log, stderr=subprocess.STDOUT, start_new_session=True)
    # Its first program starts the services again, and they keep that
    # program's standard handles: its output goes to a log, as at boot.
    with open(str(trace) + ".first-program.log", "wb") as first:
        status, _, _ = run_limited([wine_prefix.WINE64, "cmd", "/c", "exit 0"], log_to=first,
                                   env=env, stdin=subprocess.DEVNULL)
    if status != 0:
        raise SetupError("the first program under the traced server: status %s" % status)
    return server_log


def trace_segment(trace, start, out):
    """Copies `trace` from byte `start` to its end now into `out`."""
    with open(trace, "rb") as source, open(out, "wb") as segment:
        source.seek(start)
        shutil.copyfileobj(source, segment)


# Runs and failures so far, for the account of a run that is interrupted.
PROGRESS = {"runs": 0, "failures": 0}


def chain(args, run_dir):
    prefix_path = run_dir / "wineprefix"
    try:
        wine_prefix.boot(prefix_path)
    except wine_prefix.BootError as error:
        raise SetupError("boot: %s" % error)
    prefix = wine_prefix.Prefix(prefix_path)
    lines = FIXTURE_REPORT.read_text("ascii").splitlines()
    prefix.install_report(lines)
    # The stand-in's lines as the script host writes them: ASCII, CR LF.
    expected = b"".join(line.encode("ascii") + b"\r\n" for line in lines)
    server_log = None
    env = dict(prefix.env)
    if args.trace:
        server_log = traced_server(prefix_path, run_dir / "server.trace")
        env["WINEDEBUG"] = "+file,+process,+pid,+timestamp"
    failures = 0
    try:
        for run in range(1, args.count + 1):
            name = "_activation-%d.txt" % run if args.new_name else harness.REPORT_NAME
            report = prefix.temp / name
            command = [wine_prefix.WINE64, "cmd", "/c",
                                            CHAIN.format(report=REPORT.replace(
                                                harness.REPORT_NAME, name))]
            trace = run_dir / ("run-%d.trace" % run)
            server_mark = server_log.tell() if server_log else 0
            started = time.monotonic()
            with open(trace, "wb") as trace_out:
                status, out, err = run_limited(command, log_to=trace_out if args.trace else None,
                                             env=env, stdin=subprocess.DEVNULL)
            took = time.monotonic() - started
            PROGRESS["runs"] = run
            left = report.read_bytes() if report.exists() else None
            if status == 0 and left == expected:
                trace.unlink()
                if args.new_name:
                    report.unlink()
                continue
            failures += 1
            PROGRESS["failures"] = failures
            evidence = {
                "run": run, "status": status, "seconds": round(took, 2),
                "printed": out.decode("ascii", "replace"),
                "stderr": err.decode("ascii", "replace")[-2000:],
                "report": None if left is None else left[:200].decode("ascii", "replace"),
                "report holders": list(wine_prefix.holders(report)),
                "prefix processes": prefix_processes(prefix_path),
            }
            if args.trace:
                evidence["trace"] = str(trace)
                evidence["server trace from byte"] = server_mark
            print("FAIL %s" % json.dumps(evidence), flush=True)
            if not args.trace:
                trace.unlink()
    finally:
        end_live_runs()
        if server_log:
            server_log.close()
        wine_prefix.stop(prefix_path)
    return failures, args.count


def scenario_commands(tree, preset, fixtures):
    """CTest's command line, environment and folder of each fixture scenario
    of `preset`'s suite in the source tree `tree`."""
    build = tree / "build" / preset
    if not (build / "CTestTestfile.cmake").exists():
        raise SetupError("%s is not configured and built" % build)
    listed = subprocess.run(["ctest", "--test-dir", str(build), "--show-only=json-v1"],
                            capture_output=True, check=True, timeout=RUN_LIMIT).stdout
    tests = []
    for test in json.loads(listed)["tests"]:
        if test["name"].startswith("e2e.") and test["name"][4:] in fixtures:
            properties = {p["name"]: p["value"] for p in test.get("properties", [])}
            env = dict(os.environ)
            for assignment in properties.get("ENVIRONMENT", []):
                name, _, value = assignment.partition("=")
                env[name] = value
            tests.append((test["name"], test["command"], env,
                          properties.get("WORKING_DIRECTORY", str(build))))
    if len(tests) != len(fixtures):
        raise SetupError("%s has %d of the %d fixture scenarios" % (preset, len(tests),
                                                                    len(fixtures)))
    return build, tests


_counting = threading.Lock()


def count_in(outcome, what, number=1):
    with _counting:
        outcome[what] += number


def run_suite(build, tests, count, run_dir, outcome, trace):
    """Runs each of a suite's `tests` `count` times in turn; adds its runs and
    failures to `outcome`. With `trace`, the prefix's server trace, each
    failed run's part of it is kept."""
    for run in range(1, count + 1):
        for name, command, env, folder in tests:
            if STOPPING.is_set():
                return
            mark = trace.stat().st_size if trace else 0
            status, out, err = run_limited(command, env=env, cwd=folder,
                                           stdin=subprocess.DEVNULL)
            if STOPPING.is_set():
                return  # ended by the signal, not failed
            count_in(outcome, "runs")
            count_in(PROGRESS, "runs")
            if status == 0:
                continue
            count_in(outcome, "failures")
            count_in(PROGRESS, "failures")
            log = run_dir / ("%s-%s-%d.log" % (build.name, name, run))
            log.write_bytes(out + b"\n--- stderr\n" + err)
            if trace:
                trace_segment(trace, mark, str(log) + ".server.trace")
            print("FAIL %s %s run %d: status %s; log %s\n%s" % (
                build.name, name, run, status, log, out.decode("ascii", "replace").strip()),
                flush=True)


def scenarios(args, run_dir):
    tree = pathlib.Path(args.tree).resolve()
    fixtures = set(subprocess.run([sys.executable, str(ROOT / "testing" / "e2e_test.py"),
                                   "--list-fixture-scenarios"], capture_output=True,
                                  check=True, timeout=RUN_LIMIT).stdout.decode().strip().split(";"))
    suites = [scenario_commands(tree, preset, fixtures) for preset in ("win32", "win64")]
    traces = {}
    for build, _ in suites:
        try:
            wine_prefix.boot(build / "wineprefix")
        except wine_prefix.BootError as error:
            raise SetupError("boot of %s: %s" % (build / "wineprefix", error))
        if args.trace:
            traces[build] = run_dir / ("%s.server.trace" % build.name)
            traced_server(build / "wineprefix", traces[build]).close()
    # The two suites at once, each in its own prefix, as the test command
    # runs them.
    outcome = {"runs": 0, "failures": 0}
    # Daemon threads: an interrupted run does not wait for them.
    threads = [threading.Thread(target=run_suite, args=(build, tests, args.count, run_dir, outcome,
                                                        traces.get(build)), daemon=True)
               for build, tests in suites]
    try:
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        end_live_runs()
        for build, _ in suites:
            wine_prefix.stop(build / "wineprefix")
        # A whole suite's trace is gigabytes; each failure kept its part.
        for trace in traces.values():
            trace.unlink(missing_ok=True)
    return outcome["failures"], outcome["runs"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("mode", choices=("chain", "scenarios"))
    parser.add_argument("count", type=int)
    parser.add_argument("--busy", type=int)
    parser.add_argument("--cpus")
    parser.add_argument("--new-name", action="store_true")
    parser.add_argument("--trace", action="store_true")
    parser.add_argument("--tree", default=str(ROOT),
                        help="(scenarios) the source tree whose builds to run")
    args = parser.parse_args()
    if args.mode == "scenarios" and args.new_name:
        parser.error("--new-name is for the bare chain")
    if args.count < 1:
        parser.error("COUNT must be at least 1")
    if args.cpus:
        # Everything started from here on, the prefix's server and the busy
        # loops among it, inherits the CPUs.
        os.sched_setaffinity(0, cpu_list(args.cpus))
    busy = len(os.sched_getaffinity(0)) if args.busy is None else args.busy
    run_dir = ROOT / "build" / "chain-stress" / ("%s-%s-n%d-b%d" % (
        time.strftime("%Y%m%d-%H%M%S"), args.mode, args.count, busy))
    run_dir.mkdir(parents=True)
    loops = busy_loops(busy)

    def on_signal(number, _frame):
        raise KeyboardInterrupt("signal %d" % number)

    for number in (signal.SIGHUP, signal.SIGTERM):
        signal.signal(number, on_signal)
    started = time.monotonic()
    try:
        failures, runs = (chain if args.mode == "chain" else scenarios)(args, run_dir)
    except SetupError as error:
        print("chain-stress: %s" % error, file=sys.stderr)
        return 2
    except KeyboardInterrupt as interrupt:
        print("chain-stress: interrupted (%s) after %d runs, %d failed; evidence in %s"
              % (interrupt, PROGRESS["runs"], PROGRESS["failures"], run_dir), file=sys.stderr)
        return 130
    finally:
        for loop in loops:
            os.killpg(loop.pid, signal.SIGKILL)
            loop.wait()
    print("%s: %d runs, %d failed, beside %d busy loops%s, in %.0f s; evidence in %s" % (
        args.mode, runs, failures, busy, " on CPUs %s" % args.cpus if args.cpus else "",
        time.monotonic() - started, run_dir))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
