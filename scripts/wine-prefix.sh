#!/usr/bin/env bash
# Makes the Wine prefix that the cross-built tests of one architecture run
# in, once and quietly: no display, no Mono or Gecko installers. Prints the
# prefix.
#   wine-prefix.sh [win32|win64]     (default: win32)
# win32: a 32-bit prefix (KV_WINEPREFIX, default ~/.wine-kv), run by wine;
# win64: a 64-bit prefix beside it (its name ending -win64), run by wine64.
set -euo pipefail

arch=${1:-win32}
base=${KV_WINEPREFIX:-${HOME:-/tmp}/.wine-kv}
case $arch in
  win32) prefix=$base ;;
  win64) prefix=$base-win64 ;;
  *) echo "usage: wine-prefix.sh [win32|win64]" >&2; exit 2 ;;
esac
loader=$("$(dirname "$0")/wine-run.sh" --loader "$arch")
mkdir -p "$(dirname "$prefix")"
# Tests started in parallel wait for the one that makes the prefix.
exec 9>"$prefix.lock"
flock 9
if [ ! -f "$prefix/system.reg" ]; then
  WINEPREFIX="$prefix" WINEARCH=$arch WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
    DISPLAY= "$loader" wineboot -i >/dev/null 2>&1 || true
  WINEPREFIX="$prefix" wineserver -w || true
  [ -f "$prefix/system.reg" ] || { echo "wine-prefix: could not create $prefix" >&2; exit 1; }
fi
echo "$prefix"
