#!/usr/bin/env bash
# fatprobe.dask.probe_many's default partitions against a serial loop and
# against one image per task: builds (Release, in build-bench/ with the
# Python package) and runs bench/probe_many_bench.py on 500 copies of a
# 2 MiB FAT12 image and 50 of a 24 MiB MBR disk. A figure without a target.
#
#   bench/probe_many_bench.sh [BUILD_DIR]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${KV_BENCH_BUILD_DIR:-$root/build-bench}}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DKV_BUILD_BENCH=ON \
  -DKV_BUILD_TESTS=OFF -DKV_PYTHON=ON >/dev/null
jobs=$(nproc)
((jobs > 4)) && jobs=4
cmake --build "$build" -j "$jobs" --target fatprobe_python_package >/dev/null

images=$(mktemp -d /tmp/kv-probe-many-bench-XXXXXX)
trap 'rm -rf "$images"' EXIT
truncate -s 2M "$images/fat12.img" && mkfs.fat -F 12 -n TWELVE "$images/fat12.img" >/dev/null
truncate -s 24M "$images/mbr.img"
printf 'label: dos\nstart=2048, size=16384, type=e\nstart=20480, size=16384, type=c\n' |
  sfdisk --no-reread --no-tell-kernel -q "$images/mbr.img" >/dev/null
mkfs.fat -F 16 -s 1 -n PART1 --offset 2048 "$images/mbr.img" 8192 >/dev/null 2>&1
mkfs.fat -F 12 -s 8 -n PART2 --offset 20480 "$images/mbr.img" 8192 >/dev/null 2>&1
export PYTHONPATH="$build/python"
/usr/bin/python3 "$root/bench/probe_many_bench.py" "$images/fat12.img" 500 1 2 4
/usr/bin/python3 "$root/bench/probe_many_bench.py" "$images/mbr.img" 50 2 4
