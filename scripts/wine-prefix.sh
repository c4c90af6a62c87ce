#!/usr/bin/env bash
# Makes the 32-bit Wine prefix that the cross-built tests run in, once and
# quietly: no display, no Mono or Gecko installers. Prints the prefix.
set -euo pipefail

prefix=${KV_WINEPREFIX:-${HOME:-/tmp}/.wine-kv}
mkdir -p "$(dirname "$prefix")"
# Tests started in parallel wait for the one that makes the prefix.
exec 9>"$prefix.lock"
flock 9
if [ ! -f "$prefix/system.reg" ]; then
  command -v wine >/dev/null || { echo "wine-prefix: wine is not installed" >&2; exit 1; }
  WINEPREFIX="$prefix" WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
    DISPLAY= wineboot -i >/dev/null 2>&1 || true
  WINEPREFIX="$prefix" wineserver -w || true
  [ -f "$prefix/system.reg" ] || { echo "wine-prefix: could not create $prefix" >&2; exit 1; }
fi
echo "$prefix"
