#!/usr/bin/env bash
# Boots or stops the private Wine prefix that a build's tests run in.
#   wine-prefix.sh boot|stop PREFIX
set -euo pipefail
action=$1
export WINEPREFIX=$2 WINEDEBUG=-all
case "$action" in
  boot)
    # One server for the whole test run, kept up between tests: restarting it
    # and its services costs seconds that a program with a fixed pause cannot
    # spare.
    mkdir -p "$WINEPREFIX"
    wineserver -k >/dev/null 2>&1 || true
    wineserver -p </dev/null >/dev/null 2>&1
    # Output of the first processes goes nowhere: the services they start keep
    # their standard handles for as long as the prefix lives.
    wine wineboot -i </dev/null >/dev/null 2>&1
    wine cmd /c exit 0 </dev/null >/dev/null 2>&1
    echo "wine prefix ready: $WINEPREFIX"
    ;;
  stop)
    wineserver -k >/dev/null 2>&1 || true
    echo "wine prefix stopped: $WINEPREFIX"
    ;;
  *)
    echo "usage: $0 boot|stop PREFIX" >&2
    exit 2
    ;;
esac
