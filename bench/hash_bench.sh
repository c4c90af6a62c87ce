#!/usr/bin/env bash
# The hashing figure: `fatprobe --hash sha256` of a 1 GiB image written in
# full (no holes) against `sha256sum` of the same file, both from the page
# cache (warmed), and `fatprobe --scan --hash sha256`, whose scan feeds the
# digest from its own reads. A figure, no target.
#
#   bench/hash_bench.sh [BUILD_DIR]     (default: build-bench beside bench/)
#
# The image (random bytes) is made once as BUILD_DIR/hash-1g.img, or
# KV_HASH_IMAGE if set. Each figure is the fastest of KV_HASH_RUNS runs
# (default 3); every run's digest must equal sha256sum's.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(realpath -m "${1:-$here/../build-bench}")
fatprobe=$build/bin/fatprobe
image=${KV_HASH_IMAGE:-$build/hash-1g.img}
runs=${KV_HASH_RUNS:-3}

[[ -x $fatprobe ]] || { echo "hash_bench: no $fatprobe (build it first)" >&2; exit 1; }
if [[ ! -f $image || $(stat -c %s "$image") -ne $((1 << 30)) ]]; then
  head -c $((1 << 30)) /dev/urandom > "$image"
fi
cat "$image" > /dev/null

out=$(mktemp)
trap 'rm -f "$out"' EXIT

# Seconds of the fastest of $runs runs of "$@"; the last run's output is
# left in $out.
fastest() {
  local best="" start end t
  for ((i = 0; i < runs; i++)); do
    start=$(date +%s.%N)
    "$@" > "$out" 2>/dev/null || true
    end=$(date +%s.%N)
    t=$(echo "$end - $start" | bc)
    if [[ -z $best ]] || (($(echo "$t < $best" | bc))); then best=$t; fi
  done
  echo "$best"
}
digest() { python3 -c 'import json,sys; print(json.load(sys.stdin)["hashes"]["sha256"])' < "$out"; }

t_sum=$(fastest sha256sum "$image"); want=$(cut -d' ' -f1 "$out")
t_hash=$(fastest "$fatprobe" --json --hash sha256 "$image"); got=$(digest)
t_scan=$(fastest "$fatprobe" --json --scan --hash sha256 "$image"); got_scan=$(digest)
if [[ $got != "$want" || $got_scan != "$want" ]]; then
  echo "hash_bench: fatprobe's sha256 ($got, $got_scan) is not sha256sum's ($want)" >&2
  exit 1
fi
mib() { echo "scale=0; 1024 / $1" | bc; }
printf 'sha256sum                       %6.2f s  %5s MiB/s\n' "$t_sum" "$(mib "$t_sum")"
printf 'fatprobe --hash sha256          %6.2f s  %5s MiB/s\n' "$t_hash" "$(mib "$t_hash")"
printf 'fatprobe --scan --hash sha256   %6.2f s  %5s MiB/s\n' "$t_scan" "$(mib "$t_scan")"
