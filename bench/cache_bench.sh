#!/usr/bin/env bash
# The page cache during a scan of a block device: /proc/meminfo Cached and
# Buffers before and after `fatprobe --scan` of a loop device, against the
# same for one `cat` of the device, with the wall, user and system time of
# each. Needs root and losetup; says so and exits 1 where it cannot make a
# loop device. A figure, not a target.
#
#   bench/cache_bench.sh [BUILD_DIR]     (default: build-bench beside bench/)
#
# The loop device is made read-only over a sparse 4 GiB file (KV_CACHE_SIZE)
# in BUILD_DIR, with direct I/O, so that the file's own pages stay out of
# the cache and only the device's are counted; it is detached at the end.
# Before each run the device's cache is emptied (blockdev --flushbufs).
# KV_OTHER_FATPROBE names a second fatprobe (an older build) to measure too.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath -m "${1:-$here/../build-bench}")
fatprobe=$build/bin/fatprobe
image=$build/cache-disk.img
size=${KV_CACHE_SIZE:-4G}

[[ -x $fatprobe ]] || { echo "cache_bench: no $fatprobe (build it first, or run bench/run.sh)" >&2; exit 1; }
for tool in losetup blockdev mkfs.fat truncate; do
  command -v "$tool" >/dev/null || { echo "cache_bench: $tool is missing" >&2; exit 1; }
done

rm -f "$image"
truncate -s "$size" "$image"
mkfs.fat --offset 2049 -F 16 -n CACHE16 "$image" 32768 >/dev/null 2>&1
if ! device=$(losetup --find --show --read-only --direct-io=on "$image" 2>&1); then
  echo "cache_bench: cannot make a loop device here ($device); nothing measured" >&2
  rm -f "$image"
  exit 1
fi
trap 'losetup -d "$device"; rm -f "$image"' EXIT

meminfo() {  # Cached and Buffers, KiB
  awk '$1 == "Cached:" { c = $2 } $1 == "Buffers:" { b = $2 } END { print c, b }' /proc/meminfo
}

# One line per command: wall, user and system seconds, growth of Cached
# and of Buffers in MiB.
measure() {
  local name=$1 line c0 b0 c1 b1
  shift
  blockdev --flushbufs "$device"
  read -r c0 b0 <<<"$(meminfo)"
  line=$( { TIMEFORMAT='%R %U %S'; time "$@" >/dev/null 2>&1; } 2>&1 )
  read -r c1 b1 <<<"$(meminfo)"
  awk -v n="$name" -v t="$line" -v c="$(( c1 - c0 ))" -v b="$(( b1 - b0 ))" 'BEGIN {
    split(t, f, " ")
    printf "  %-34s %7.3f s wall %7.3f s user %7.3f s system   Cached %+7.0f MiB  Buffers %+5.0f MiB\n",
           n, f[1], f[2], f[3], c / 1024, b / 1024
  }'
}

"$fatprobe" --scan "$device" | grep -q CACHE16 ||
  { echo "cache_bench: the scan of $device did not find CACHE16" >&2; exit 1; }
echo "page cache around reads of $device ($size, over $image), $(uname -r)"
measure "cat DEVICE > /dev/null" cat "$device"
measure "fatprobe --scan DEVICE" "$fatprobe" --scan "$device"
measure "fatprobe --scan --threads $(nproc) DEVICE" "$fatprobe" --scan --threads "$(nproc)" "$device"
if [[ -n ${KV_OTHER_FATPROBE:-} ]]; then
  measure "other fatprobe --scan DEVICE" "$KV_OTHER_FATPROBE" --scan "$device"
fi
