#!/usr/bin/env bash
# Runs one Windows executable under Wine, quietly, in the project's prefix,
# and exits with the executable's own status. Used as the test runner of
# the cross build.
set -euo pipefail

prefix=$("$(dirname "$0")/wine-prefix.sh")
export WINEPREFIX="$prefix" WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
exec wine "$@"
