#!/usr/bin/env bash
# Runs one Windows executable under Wine, quietly, in the project's prefix,
# and exits with the executable's own status. Used as the test runner of
# the cross build.
set -euo pipefail

prefix=$("$(dirname "$0")/wine-prefix.sh")
export WINEPREFIX="$prefix" WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
# The prefix's server is started here, apart from the test's output: one
# started by the test's own wine would inherit the output pipe and hold it
# open until the server quits, so the test would seem to run that long.
# A server that is already running makes this call a no-op.
wineserver -p3 </dev/null >/dev/null 2>&1 || true
exec wine "$@"
