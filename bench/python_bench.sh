#!/usr/bin/env bash
# fatprobe from Python against C++ and against fatprobe --json as a
# process, on the same images made here by mkfs.fat and sfdisk: builds
# (Release, in build-bench/ with the Python package) and runs
# bench/python_bench.py. A figure without a target.
#
#   bench/python_bench.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${KV_BENCH_BUILD_DIR:-$root/build-bench}}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKV_BUILD_BENCH=ON \
  -DKV_BUILD_TESTS=OFF -DKV_PYTHON=ON >/dev/null
jobs=$(nproc)
((jobs > 4)) && jobs=4
cmake --build "$build" -j "$jobs" --target kv_engine_analyse fatprobe fatprobe_python_package >/dev/null

images=$(mktemp -d /tmp/kv-python-bench-XXXXXX)
trap 'rm -rf "$images"' EXIT
truncate -s 2M "$images/fat12.img" && mkfs.fat -F 12 -n TWELVE "$images/fat12.img" >/dev/null
truncate -s 40M "$images/fat32.img" && mkfs.fat -F 32 -s 1 -n THIRTYTWO "$images/fat32.img" >/dev/null
truncate -s 24M "$images/mbr.img"
printf 'label: dos\nstart=2048, size=16384, type=e\n' |
  sfdisk --no-reread --no-tell-kernel -q "$images/mbr.img" >/dev/null
mkfs.fat -F 16 -s 1 -n PART1 --offset 2048 "$images/mbr.img" 8192 >/dev/null 2>&1
PYTHONPATH="$build/python" /usr/bin/python3 "$root/bench/python_bench.py" "$build" \
  "$images/fat12.img:0" "$images/fat32.img:0" "$images/mbr.img:2048"
