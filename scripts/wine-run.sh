#!/usr/bin/env bash
# Runs one Windows executable under Wine, quietly, in the project's prefix
# of its architecture, and exits with the executable's own status. Used as
# the test runner of the cross builds.
#   wine-run.sh win32|win64 PROGRAM [ARGS...]
#   wine-run.sh --loader win32|win64     prints the Wine loader it would use
# win32 runs in a 32-bit prefix through wine (Debian's wine32), win64 in a
# 64-bit prefix through wine64.
set -euo pipefail

loader() {
  case $1 in
    win32) command -v wine || { echo "wine-run: wine is not installed" >&2; return 1; } ;;
    # Debian's wine64 keeps its loader out of PATH.
    win64) command -v wine64 || { [ -x /usr/lib/wine/wine64 ] && echo /usr/lib/wine/wine64; } ||
             { echo "wine-run: wine64 is not installed" >&2; return 1; } ;;
    *) echo "wine-run: the architecture is win32 or win64, not '$1'" >&2; return 2 ;;
  esac
}

if [[ ${1:-} == --loader ]]; then
  loader "${2:-}"
  exit
fi
(($# >= 2)) || { echo "usage: wine-run.sh win32|win64 PROGRAM [ARGS...]" >&2; exit 2; }
arch=$1
shift
wine=$(loader "$arch")
prefix=$("$(dirname "$0")/wine-prefix.sh" "$arch")
export WINEPREFIX="$prefix" WINEARCH=$arch WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
# The prefix's server is started here, apart from the test's output: one
# started by the test's own wine would inherit the output pipe and hold it
# open until the server quits, so the test would seem to run that long.
# A server that is already running makes this call a no-op.
wineserver -p3 </dev/null >/dev/null 2>&1 || true
exec "$wine" "$@"
