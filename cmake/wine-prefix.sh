#!/usr/bin/env bash
# Boots or stops the private Wine prefix that a build's tests run in.
#   wine-prefix.sh boot|stop PREFIX
set -euo pipefail
action=$1
# Wine takes only an absolute prefix path.
export WINEPREFIX="$(realpath -m "$2")" WINEDEBUG=-all

# Ends the prefix's server, if it runs, and waits until it has gone.
stop_server() {
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
}
case "$action" in
  boot)
    # One server for the whole test run, kept up between tests: restarting it
    # and its services costs seconds that a program with a fixed pause cannot
    # spare.
    mkdir -p "$WINEPREFIX"
    stop_server
    wineserver -p </dev/null >/dev/null 2>&1
    # Output of the first processes goes nowhere: the services they start keep
    # their standard handles for as long as the prefix lives.
    wine wineboot -i </dev/null >/dev/null 2>&1
    # Without a display, every process that makes a window (ShellExecuteW
    # does) would try to start the desktop, fail, and could stall for 10 s
    # or more: longer than the tool's pause for the licensing script. Wine's
    # null display driver gives a desktop that needs no display.
    wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f </dev/null >/dev/null 2>&1
    # The desktop that the first processes made keeps its failed driver for
    # as long as the server lives: a new server makes a new desktop.
    stop_server
    wineserver -p </dev/null >/dev/null 2>&1
    wine cmd /c exit 0 </dev/null >/dev/null 2>&1
    echo "wine prefix ready: $WINEPREFIX"
    ;;
  stop)
    stop_server
    echo "wine prefix stopped: $WINEPREFIX"
    ;;
  *)
    echo "usage: $0 boot|stop PREFIX" >&2
    exit 2
    ;;
esac
