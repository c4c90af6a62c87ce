#!/usr/bin/env bash
# Seconds and peak memory of `fatprobe --scan` on images whose every sector
# is a hit: one FAT12 boot sector (from mkfs.fat) written over 16, 32 and
# 64 MiB, a compressed qcow2 of 256 MiB of the same (qemu-img) scanned with
# the default threads and with --threads 1024, and 70,000 boot sectors each
# with its own serial. A figure, no target: the work grows with the hits,
# not with their square (bench/README.md gives the figures before and after).
#
#   bench/many_hits_bench.sh [FATPROBE]   (default: build-bench/bin/fatprobe)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
fatprobe=$(realpath -m "${1:-$here/../build-bench/bin/fatprobe}")
limit=${KV_HITS_LIMIT:-600}  # seconds before a run is given up
[[ -x $fatprobe ]] || { echo "many_hits_bench: no $fatprobe" >&2; exit 1; }
for tool in mkfs.fat qemu-img python3 /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "many_hits_bench: $tool is missing" >&2; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkfs.fat -C -F 12 -i 0BAD0BAD "$work/floppy.img" 1440 >/dev/null
python3 - "$work" <<'PY'
import struct, sys
work = sys.argv[1]
sector = open(f"{work}/floppy.img", "rb").read(512)
for mib in (16, 32, 64, 256):
    open(f"{work}/every{mib}.img", "wb").write(sector * (mib * 2048))
distinct = bytearray(sector * 70000)
for n in range(70000):
    struct.pack_into("<I", distinct, n * 512 + 39, n + 1)
open(f"{work}/distinct.img", "wb").write(distinct)
PY
qemu-img convert -c -O qcow2 "$work/every256.img" "$work/every256.qcow2"
rm "$work/every256.img"

measure() {  # label, fatprobe arguments...
  local label=$1
  shift
  /usr/bin/time -f "%e %M" -o "$work/time" timeout "$limit" "$fatprobe" "$@" >/dev/null 2>&1 ||
    true
  # GNU time puts "Command exited with non-zero status N" before the figures.
  read -r seconds kib < <(tail -1 "$work/time")
  local status=""
  if grep -q "status 124" "$work/time"; then status=" (stopped at the limit)"; fi
  printf '%-44s %8s s %8s MiB%s\n' "$label" "$seconds" "$((kib / 1024))" "$status"
}

for mib in 16 32 64; do measure "every sector, $mib MiB raw" --scan "$work/every$mib.img"; done
measure "every sector, 64 MiB raw, --sfdisk" --scan --sfdisk "$work/every64.img"
measure "every sector, 256 MiB qcow2" --scan "$work/every256.qcow2"
measure "every sector, 256 MiB qcow2, --threads 1024" --scan --threads 1024 "$work/every256.qcow2"
measure "70,000 different hits, raw" --scan "$work/distinct.img"
