#!/usr/bin/env bash
# Builds the benchmarks (Release, -O2) and runs them: the analysis against
# libblkid, the start of a fatprobe run against blkid -p's, the fatprobe
# scan against one page-cache read, the scan of a 64 GiB sparse image
# against one cat of it, and the page cache around a scan of a loop device.
# Exits non-zero when a benchmark fails or misses its target.
#
#   bench/run.sh [kv_analyser_bench options, e.g. --benchmark_filter=fat32]
#
# KV_BENCH_BUILD_DIR chooses the build folder (default: build-bench).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KV_BENCH_BUILD_DIR:-$root/build-bench}

"$root/scripts/setup.sh"
# -g does not change the code; it lets callgrind and perf name source lines.
# The tests are not needed here; ctest runs them in a build of their own.
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release \
  "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -g -DNDEBUG" -DKV_BUILD_BENCH=ON -DKV_BUILD_TESTS=OFF >/dev/null
jobs=$(nproc)
((jobs > 8)) && jobs=8
cmake --build "$build" -j "$jobs" --target kv_analyser_bench kv_every_sector fatprobe

status=0
# The analyser benchmark runs pinned to one core (KV_BENCH_CPU, default the
# last), so that its floor, the analysis and libblkid share one core's caches
# and clock; KV_BENCH_PROCESSES runs it that many times, each a fresh process.
cpu=${KV_BENCH_CPU:-$(($(nproc) - 1))}
for ((run = 1; run <= ${KV_BENCH_PROCESSES:-1}; ++run)); do
  taskset -c "$cpu" "$build/bin/kv_analyser_bench" "$@" || { s=$?; ((status == 0)) && status=$s; }
done
echo
"$root/bench/start_bench.py" "$build" || { s=$?; ((status == 0)) && status=$s; }
echo
"$root/bench/scan_bench.sh" "$build" || { s=$?; ((status == 0)) && status=$s; }
echo
"$root/bench/sparse_bench.sh" "$build" || { s=$?; ((status == 0)) && status=$s; }
echo
# A figure without a target, on machines that allow a loop device.
"$root/bench/cache_bench.sh" "$build" || echo "(cache_bench.sh measured nothing here)"
exit "$status"
