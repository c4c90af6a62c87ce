#!/usr/bin/env bash
# The scan benchmark: `fatprobe --scan` over every sector of a 2 GiB image
# against reading the same file once from the page cache (cat FILE >
# /dev/null, warmed), on one core and on all cores. Target: the all-core
# scan takes at most twice one page-cache read.
#
#   bench/scan_bench.sh [BUILD_DIR]     (default: build-bench beside bench/)
#
# The image (FAT12, FAT16 and FAT32 volumes at odd sectors, every byte
# between them written as zeros, so that the scan has no hole to skip and
# reads all of it) is made once as BUILD_DIR/scan-2g.img, or KV_SCAN_IMAGE
# if set; an older sparse one is made again.
# Each figure is the fastest of KV_SCAN_RUNS runs (default 3).
#
# For comparison, not for the target, it also times kv_every_sector: the
# analyser asked at every sector with no filter in front (one core, all
# cores), and libblkid probing every sector on all cores (one run).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath -m "${1:-$here/../build-bench}")
fatprobe=$build/bin/fatprobe
every=$build/bin/kv_every_sector
image=${KV_SCAN_IMAGE:-$build/scan-2g.img}
runs=${KV_SCAN_RUNS:-3}
cores=$(nproc)

for program in "$fatprobe" "$every"; do
  if [[ ! -x $program ]]; then
    echo "scan_bench: no $program (build it first, or run bench/run.sh)" >&2
    exit 1
  fi
done
for tool in mkfs.fat dd; do
  command -v "$tool" >/dev/null || { echo "scan_bench: $tool is missing" >&2; exit 1; }
done

# Volumes at odd sectors, one near the end: start sector, mkfs.fat options,
# size in KiB, label (by which the run is checked).
volumes=(
  "1001 -F 12 1440 SCANFAT12"
  "200001 -F 16 32768 SCANFAT16"
  "1000003 -F 32 -s 1 65536 SCANFAT32"
  "4000037 -F 16 16384 SCANEND16"
)
if [[ -f $image ]] && (( $(stat -c '%b * %B' "$image") < $(stat -c %s "$image") )); then
  echo "scan_bench: $image is sparse; making it again"
  rm -f "$image"
fi
if [[ ! -f $image ]]; then
  echo "scan_bench: making $image"
  rm -f "$image.part"
  dd if=/dev/zero of="$image.part" bs=4M count=512 status=none
  for volume in "${volumes[@]}"; do
    read -r -a f <<<"$volume"
    n=${#f[@]}
    mkfs.fat --offset "${f[0]}" "${f[@]:1:n-3}" -n "${f[n-1]}" "$image.part" "${f[n-2]}" \
      >/dev/null 2>&1 || { echo "scan_bench: mkfs.fat at sector ${f[0]} failed" >&2; exit 1; }
  done
  mv "$image.part" "$image"
fi

seconds() {  # seconds taken by the command, fastest of $runs runs
  local best="" start end took
  for ((i = 0; i < runs; i++)); do
    start=$(date +%s%N)
    "$@" >/dev/null
    end=$(date +%s%N)
    took=$(( end - start ))
    if [[ -z $best || $took -lt $best ]]; then best=$took; fi
  done
  awk -v ns="$best" 'BEGIN { printf "%.3f", ns / 1e9 }'
}

# Warm the page cache, then check that every volume is found.
cat "$image" >/dev/null
cat "$image" >/dev/null
found=$("$fatprobe" --scan "$image")
for volume in "${volumes[@]}"; do
  read -r -a f <<<"$volume"
  label=${f[${#f[@]}-1]}
  if ! grep -q "$label" <<<"$found"; then
    echo "scan_bench: the scan did not find $label at sector ${f[0]}" >&2
    echo "$found" >&2
    exit 1
  fi
done

read_time=$(seconds cat "$image")
one_core=$(seconds "$fatprobe" --scan --threads 1 "$image")
all_cores=$(seconds "$fatprobe" --scan --threads "$cores" "$image")
every_one=$(seconds "$every" "$image" 1)
every_all=$(seconds "$every" "$image" "$cores")
blkid_all=$(runs=1 seconds "$every" --blkid "$image" "$cores")

echo "scan of $(( $(stat -c %s "$image") / 512 )) sectors ($image), fastest of $runs runs"
awk -v cat="$read_time" -v one="$one_core" -v all="$all_cores" -v n="$cores" \
    -v e1="$every_one" -v en="$every_all" -v bn="$blkid_all" 'BEGIN {
  printf "  cat (page cache)                         %8.3f s\n", cat
  printf "  fatprobe --scan, 1 core                  %8.3f s  %6.2fx the read\n", one, one / cat
  printf "  fatprobe --scan, %2d cores                %8.3f s  %6.2fx the read\n", n, all, all / cat
  printf "for comparison, every sector through the analyser or libblkid, no filter:\n"
  printf "  analyser at every sector, 1 core         %8.3f s  %6.2fx the read\n", e1, e1 / cat
  printf "  analyser at every sector, %2d cores       %8.3f s  %6.2fx the read\n", n, en, en / cat
  printf "  libblkid at every sector, %2d cores       %8.3f s  %6.2fx the read, %.0fx the analyser\n", n, bn, bn / cat, bn / en
  met = all <= 2 * cat
  printf "target (all-core scan <= 2x one page-cache read): %s\n", met ? "met" : "MISSED"
  exit met ? 0 : 2
}'
