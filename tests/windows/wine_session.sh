#!/usr/bin/env bash
# start: readies the Wine prefix in WINEPREFIX and leaves a wineserver running for it, with the
# loader WINELOADER (that of the prefix's architecture) or else Debian's wine command.
# stop: ends that wineserver.
# The first Wine process starts the wineserver, which inherits its standard handles and keeps
# them open: a test whose output pipe it held would never end. A server started here, with no
# pipes, serves every test that follows.
set -e
case "$1" in
start)
    mkdir -p "$WINEPREFIX"
    # A server left by an interrupted run holds someone else's pipes: end it first.
    wineserver -k </dev/null >/dev/null 2>&1 || true
    wineserver -w </dev/null >/dev/null 2>&1 || true
    wineserver -p </dev/null >/dev/null 2>&1
    "${WINELOADER:-wine}" wineboot -i </dev/null >/dev/null 2>&1
    ;;
stop)
    wineserver -k </dev/null >/dev/null 2>&1 || true
    ;;
*)
    echo "usage: $0 start|stop" >&2
    exit 2
    ;;
esac
