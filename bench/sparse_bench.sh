#!/usr/bin/env bash
# The sparse-image benchmark: `fatprobe --scan` over a 64 GiB sparse image
# that holds two small FAT volumes, against one `cat FILE > /dev/null` of it
# (cat reads every hole as zeros). Target: the scan takes at most a quarter
# of the read.
#
#   bench/sparse_bench.sh [BUILD_DIR]     (default: build-bench beside bench/)
#
# The image is made once as BUILD_DIR/sparse-64g.img (KV_SPARSE_IMAGE if
# set); it takes about 1 MiB of disk. The scan's figure is the fastest of
# KV_SCAN_RUNS runs (default 3); cat runs once (KV_CAT_RUNS), it is slow.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath -m "${1:-$here/../build-bench}")
fatprobe=$build/bin/fatprobe
image=${KV_SPARSE_IMAGE:-$build/sparse-64g.img}
runs=${KV_SCAN_RUNS:-3}
cat_runs=${KV_CAT_RUNS:-1}

[[ -x $fatprobe ]] || { echo "sparse_bench: no $fatprobe (build it first, or run bench/run.sh)" >&2; exit 1; }
for tool in mkfs.fat truncate; do
  command -v "$tool" >/dev/null || { echo "sparse_bench: $tool is missing" >&2; exit 1; }
done

# Start sector, mkfs.fat options, size in KiB, label: one near the start,
# one after a hole of some 48 GiB.
volumes=(
  "2049 -F 16 32768 SPARSE16"
  "100000001 -F 32 -s 1 65536 SPARSE32"
)
if [[ ! -f $image ]]; then
  echo "sparse_bench: making $image"
  rm -f "$image.part"
  truncate -s 64G "$image.part"
  for volume in "${volumes[@]}"; do
    read -r -a f <<<"$volume"
    n=${#f[@]}
    mkfs.fat --offset "${f[0]}" "${f[@]:1:n-3}" -n "${f[n-1]}" "$image.part" "${f[n-2]}" \
      >/dev/null 2>&1 || { echo "sparse_bench: mkfs.fat at sector ${f[0]} failed" >&2; exit 1; }
  done
  mv "$image.part" "$image"
fi

# Wall, user and system seconds of the command, the run of least wall time.
timed() {
  local count=$1 best="" line
  shift
  for ((i = 0; i < count; i++)); do
    line=$( { TIMEFORMAT='%R %U %S'; time "$@" >/dev/null 2>&1; } 2>&1 )
    if [[ -z $best ]] || awk -v a="${line%% *}" -v b="${best%% *}" 'BEGIN { exit !(a < b) }'; then
      best=$line
    fi
  done
  echo "$best"
}

found=$("$fatprobe" --scan "$image")
for volume in "${volumes[@]}"; do
  read -r -a f <<<"$volume"
  label=${f[${#f[@]}-1]}
  if ! grep -q "$label" <<<"$found"; then
    echo "sparse_bench: the scan did not find $label at sector ${f[0]}" >&2
    echo "$found" >&2
    exit 1
  fi
done

read -r cat_wall cat_user cat_sys <<<"$(timed "$cat_runs" cat "$image")"
read -r scan_wall scan_user scan_sys <<<"$(timed "$runs" "$fatprobe" --scan "$image")"

echo "sparse scan of a $(( $(stat -c %s "$image") >> 30 )) GiB image holding $(du -k "$image" | cut -f1) KiB ($image)"
awk -v cw="$cat_wall" -v cu="$cat_user" -v cs="$cat_sys" \
    -v sw="$scan_wall" -v su="$scan_user" -v ss="$scan_sys" 'BEGIN {
  printf "  cat FILE > /dev/null      %9.3f s wall  %7.3f s user  %7.3f s system\n", cw, cu, cs
  printf "  fatprobe --scan FILE      %9.3f s wall  %7.3f s user  %7.3f s system\n", sw, su, ss
  printf "  ratio                     %9.5f of the read\n", sw / cw
  met = sw <= cw / 4
  printf "target (scan <= 1/4 of one cat): %s\n", met ? "met" : "MISSED"
  exit met ? 0 : 2
}'
