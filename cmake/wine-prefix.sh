#!/usr/bin/env bash
# Boots or stops the private Wine prefix that a build's tests run in.
#   wine-prefix.sh boot|stop PREFIX
# The boot keeps what every step printed, with Wine's error channel on, in
# PREFIX.boot.log beside the prefix; a failed step is named on standard error
# with the log's last lines.
set -euo pipefail
action=$1
# Wine takes only an absolute prefix path.
export WINEPREFIX="$(realpath -m "$2")"
log="$WINEPREFIX.boot.log"

# Runs a command of the boot with its output appended to the log; stops the
# boot, naming the step and showing the log's end, if it fails.
step() {
  local what=$1 status=0 started
  shift
  started=$EPOCHREALTIME
  echo "=== $what: $*" >>"$log"
  WINEDEBUG=-all,err+all "$@" </dev/null >>"$log" 2>&1 || status=$?
  echo "=== $what: status $status after $(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }') s" >>"$log"
  if [ $status -ne 0 ]; then
    echo "wine-prefix: $what failed (status $status); the end of $log:" >&2
    tail -n 25 "$log" >&2
    exit $status
  fi
}

# Ends the prefix's server, if it runs, and waits until it has gone.
stop_server() {
  WINEDEBUG=-all wineserver -k >/dev/null 2>&1 || true
  WINEDEBUG=-all wineserver -w >/dev/null 2>&1 || true
}
case "$action" in
  boot)
    # One server for the whole test run, kept up between tests: restarting it
    # and its services costs seconds that a program with a fixed pause cannot
    # spare.
    mkdir -p "$WINEPREFIX"
    : >"$log"
    stop_server
    step "starting the server" wineserver -p
    # Output of the first processes goes to the log only: the services they
    # start keep their standard handles for as long as the prefix lives.
    step "wineboot" wine wineboot -i
    # Without a display, every process that makes a window (ShellExecuteW
    # does) would try to start the desktop, fail, and could stall for 10 s
    # or more: longer than the tool's pause for the licensing script. Wine's
    # null display driver gives a desktop that needs no display.
    step "choosing the null display driver" \
      wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f
    # The desktop that the first processes made keeps its failed driver for
    # as long as the server lives: a new server makes a new desktop.
    stop_server
    step "restarting the server" wineserver -p
    step "the first program" wine cmd /c exit 0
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
