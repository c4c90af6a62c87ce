#!/usr/bin/env bash
# Makes the seed corpora of the format-sniffing and split-raw fuzz targets
# from files made by the real tools.
#
#   OUTPUT/formats    containers made by qemu-img (qcow2, vmdk sparse and
#                     stream-optimised, a vmdk descriptor, vpc dynamic and
#                     fixed, vhdx) and ewfacquire (E01), and a raw
#                     disk from sfdisk. Each seed is the target's header
#                     (the file's size, 8 bytes, and 512, 2 bytes; little-
#                     endian), the file's first 512 bytes and its last 512.
#   OUTPUT/split-raw  folders of segments made by split (-d two digits from
#                     00, -a 3 from 001, four digits, a short last segment,
#                     parts named without a dot: disk_00, disk00)
#                     and a few near misses (a gap, a later segment given).
#                     Each seed is the path given, then one line per file
#                     of the folder: a byte for its size (in 4 KiB units,
#                     at most 255) and its name.
#
# usage: fuzz/make_media_corpus.sh OUTPUT_FOLDER
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 OUTPUT_FOLDER" >&2
  exit 2
fi
out=$1
for tool in qemu-img ewfacquire sfdisk split python3; do
  command -v "$tool" >/dev/null || { echo "make_media_corpus: $tool is missing" >&2; exit 1; }
done
mkdir -p "$out/formats" "$out/split-raw"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

quiet() { "$@" >/dev/null 2>&1 || { echo "make_media_corpus: failed: $*" >&2; exit 1; }; }

# format_seed NAME FILE: the header, the first and the last 512 bytes.
format_seed() {
  python3 - "$2" "$out/formats/$1" <<'EOF'
import os, struct, sys
source, target = sys.argv[1], sys.argv[2]
size = os.path.getsize(source)
with open(source, 'rb') as f:
    head = f.read(512)
    f.seek(max(0, size - 512))
    tail = f.read(512)
with open(target, 'wb') as f:
    f.write(struct.pack('<QH', size, len(head)) + head + tail)
EOF
}

# split_seed NAME FOLDER GIVEN: the path given and the folder's files.
split_seed() {
  python3 - "$2" "$3" "$out/split-raw/$1" <<'EOF'
import os, sys
folder, given, target = sys.argv[1], sys.argv[2], sys.argv[3]
lines = [('images/' + given).encode()]
for name in sorted(os.listdir(folder)):
    units = min(255, (os.path.getsize(os.path.join(folder, name)) + 4095) // 4096)
    lines.append(bytes([units]) + name.encode())
with open(target, 'wb') as f:
    f.write(b'\n'.join(lines) + b'\n')
EOF
}

# The raw disk the containers hold: an MBR with one partition.
truncate -s 2M "$work/disk.img"
printf 'label: dos\nstart=2048, type=c\n' | quiet sfdisk "$work/disk.img"
format_seed raw_mbr "$work/disk.img"

for spec in qcow2: qcow2_v2:-o,compat=0.10 vmdk: vmdk_stream:-o,subformat=streamOptimized \
            vmdk_descriptor:-o,subformat=monolithicFlat vpc_dynamic: vpc_fixed:-o,subformat=fixed \
            vhdx:; do
  name=${spec%%:*}
  IFS=, read -r -a options <<<"${spec#*:}"
  format=${name%%_*}
  quiet qemu-img convert -f raw -O "$format" "${options[@]}" "$work/disk.img" "$work/$name"
  format_seed "$name" "$work/$name"
done

quiet ewfacquire -u -q -t "$work/evidence" -f encase6 -c none "$work/disk.img"
format_seed ewf_e01 "$work/evidence.E01"

# Split sets: split's own names, and near misses made from them.
segments() {  # FOLDER SPLIT_ARGS...: the disk cut by split into FOLDER/disk.NN
  local folder=$work/$1
  shift
  mkdir -p "$folder"
  quiet split "$@" "$work/disk.img" "$folder/disk."
}
segments two_digits -d -b 600K
split_seed two_digits "$work/two_digits" disk.00
split_seed later_segment "$work/two_digits" disk.02
segments three_from_001 -a 3 --numeric-suffixes=1 -b 700K
split_seed three_from_001 "$work/three_from_001" disk.001
segments four_digits -a 4 -d -b 256K
split_seed four_digits "$work/four_digits" disk.0000
rm "$work/two_digits/disk.02"
split_seed gap "$work/two_digits" disk.00
# Parts named without a dot, as split names those of "disk_" and "disk".
mkdir -p "$work/underscore" "$work/bare"
quiet split -d -b 600K "$work/disk.img" "$work/underscore/disk_"
split_seed underscore "$work/underscore" disk_00
quiet split -d -b 600K "$work/disk.img" "$work/bare/disk"
split_seed bare "$work/bare" disk00

echo "make_media_corpus: $(ls "$out/formats" | wc -l) format seeds and" \
     "$(ls "$out/split-raw" | wc -l) split raw seeds in $out"
