#!/usr/bin/env bash
# The main job on a fresh machine: installs what building and running
# fatprobe needs, builds the analyser module and fatprobe, and analyses the
# built-in demo disk (fatprobe --demo) when given no arguments. Arguments
# are passed to fatprobe (for example: ./run.sh --scan disk.img); a relative
# image path is taken from the folder ./run.sh is started in. Only fatprobe writes to standard output: install
# and build messages go to standard error, and a build that is up to date
# prints nothing.
#   KV_RUN_BUILD_DIR names the build folder (default: build-run).
#   KV_JOBS is the number of build jobs (default: one per core).
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
build=${KV_RUN_BUILD_DIR:-$root/build-run}
"$root/scripts/setup.sh" run >&2
if [[ ! -f $build/CMakeCache.txt ]]; then
  # fatprobe alone: the tests and their packages are the test command's.
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKV_BUILD_TESTS=OFF >/dev/null
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! cmake --build "$build" -j "${KV_JOBS:-$(nproc)}" --target fatprobe >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
# Make says what it compiled or linked; an up-to-date build says neither.
if grep -qE '^\[ *[0-9]+%\] (Building|Linking)' "$log"; then
  echo "run.sh: built fatprobe in $build" >&2
fi
rm -f "$log"
trap - EXIT
# fatprobe itself analyses the demo disk only when asked.
(($# > 0)) || set -- --demo
exec "$build/bin/fatprobe" "$@"
