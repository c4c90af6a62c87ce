#!/usr/bin/env bash
# Makes the analyser fuzz target's seed corpus from real images made by
# mkfs.fat, mtools and mkudffs. Each seed is the target's 6 control bytes
# followed by the first sectors of an image, cut behind the last sector an
# analysis reads (boot sector, FATs, root directory or root chain, UDF
# anchor), so that every seed stays well below 1 MiB.
#
# usage: fuzz/make_corpus.sh OUTPUT_FOLDER
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 OUTPUT_FOLDER" >&2
  exit 2
fi
out=$1
for tool in mkfs.fat mcopy mlabel mkudffs python3; do
  command -v "$tool" >/dev/null || { echo "make_corpus: $tool is missing" >&2; exit 1; }
done
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export MTOOLS_SKIP_CHECK=1

# fill IMAGE COUNT SIZE: COUNT files of SIZE bytes with long names in the root.
fill() {
  local i
  for i in $(seq 1 "$2"); do
    head -c "$3" /dev/zero | tr '\0' 'x' >"$work/file.bin"
    mcopy -i "$1" "$work/file.bin" "::/a file with a long name $i.bin"
  done
}

# seed NAME IMAGE FLAGS OPTIONS START: writes the control bytes and the cut image.
seed() {
  python3 - "$2" "$out/$1" "$3" "$4" "$5" <<'EOF'
import struct, sys
image, target, flags, options, start = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:])
with open(image, 'rb') as f:
    disk = f.read()
b = disk[:512]
bps, spc, res, nfats, roots, _, _, fat16 = struct.unpack_from('<HBHBHHBH', b, 11)
fat32, = struct.unpack_from('<I', b, 36)
keep = 257 * 2048 if len(disk) > 257 * 2048 else len(disk)  # UDF: up to the anchor
if bps in (512, 1024, 2048, 4096) and spc and b[510:512] == b'\x55\xaa':
    if fat16:  # FAT12/FAT16: the fixed root and one block behind it
        keep = (res + nfats * fat16 + roots * 32 // bps + spc) * bps
    else:      # FAT32: up to the last cluster of the root chain
        fat = disk[res * bps:(res + fat32) * bps]
        c, last, seen = struct.unpack_from('<I', b, 44)[0], 2, 0
        while 2 <= c < 0x0FFFFFF0 and seen < 4096:
            last, seen = max(last, c), seen + 1
            c = struct.unpack_from('<I', fat, c * 4)[0] if c * 4 + 4 <= len(fat) else 0
        keep = (res + nfats * fat32 + (last - 1) * spc) * bps
elif len(disk) > 257 * 512 and disk[256 * 512:256 * 512 + 2] == b'\x02\x00':
    keep = 257 * 512
with open(target, 'wb') as f:
    f.write(struct.pack('<BBI', flags, options, start) + disk[:keep])
EOF
}

# patch IMAGE OFFSET HEXBYTES (corpus_helpers.sh)
. "$(dirname "$0")/corpus_helpers.sh"

quiet() { "$@" >/dev/null 2>&1 || { echo "make_corpus: failed: $*" >&2; exit 1; }; }

# Control bytes: FLAGS bits 0-2 pick the sector size (0: 512, 1: 1024,
# 2: 2048, 3: 4096, 4: 0, 5: 1, 6: 511, 7: 520), bit 3 makes reads outside
# the image fail; OPTIONS bit 0 checkDates, bit 1 checkTimes, bits 2-7 a
# read to fail; START the start sector.

# FAT12 floppy with a label, then one whose label lies in a later root block.
quiet mkfs.fat -F 12 -n FLOPPY -C "$work/fat12.img" 1440
fill "$work/fat12.img" 3 600
seed fat12_label "$work/fat12.img" 0 0 0
seed fat12_label_checks "$work/fat12.img" 0 3 0
seed fat12_label_start "$work/fat12.img" 8 0 2048
for size in 4 5 6 7; do seed "fat12_sector_size_$size" "$work/fat12.img" "$size" 0 0; done
quiet mkfs.fat -F 12 -C "$work/fat12_late.img" 1440
fill "$work/fat12_late.img" 12 100
quiet mlabel -i "$work/fat12_late.img" ::LATELABEL
seed fat12_late_label "$work/fat12_late.img" 0 1 0

# FAT16 with 512- and 4096-byte sectors.
truncate -s 16M "$work/fat16.img"
quiet mkfs.fat -F 16 -n FAT16VOL "$work/fat16.img"
fill "$work/fat16.img" 4 3000
seed fat16_label "$work/fat16.img" 0 2 0
seed fat16_fail_root "$work/fat16.img" 0 $((3 << 2)) 0
truncate -s 64M "$work/fat16_4k.img"
quiet mkfs.fat -F 16 -S 4096 -n BIGSECTORS "$work/fat16_4k.img"
seed fat16_4k "$work/fat16_4k.img" 3 0 0

# FAT32: label in the first root cluster; a long root chain spread over two
# FAT windows with the label in its last cluster; two FATs.
truncate -s 33M "$work/fat32.img"
quiet mkfs.fat -F 32 -s 1 -f 1 -n FAT32VOL "$work/fat32.img"
seed fat32_label "$work/fat32.img" 0 0 0
seed fat32_label_fail_root "$work/fat32.img" 8 $((3 << 2)) 0
# The same with 64 sectors per cluster, 8 reserved sectors and an unaligned
# data area: a small FAT puts the root cluster at sector 17 (a 40 KiB seed).
truncate -s 33M "$work/fat32_compact.img"
quiet mkfs.fat -F 32 -s 64 -f 1 -a -R 8 -n COMPACT32 "$work/fat32_compact.img"
seed fat32_compact "$work/fat32_compact.img" 0 0 0
seed fat32_compact_checks "$work/fat32_compact.img" 0 3 0
# A root chain that links back to itself (the label entry made an ordinary
# file): the walk must end at its cap.
cp "$work/fat32_compact.img" "$work/fat32_loop.img"
patch "$work/fat32_loop.img" $((8 * 512 + 2 * 4)) "02000000"
patch "$work/fat32_loop.img" $((17 * 512 + 11)) "20"
seed fat32_root_loop "$work/fat32_loop.img" 0 0 0
truncate -s 33M "$work/fat32_chain.img"
quiet mkfs.fat -F 32 -s 1 -f 1 "$work/fat32_chain.img"
fill "$work/fat32_chain.img" 90 700
quiet mlabel -i "$work/fat32_chain.img" ::CHAINLABEL
seed fat32_root_chain "$work/fat32_chain.img" 0 3 0
truncate -s 40M "$work/fat32_two.img"
quiet mkfs.fat -F 32 -s 2 -n TWOFATS "$work/fat32_two.img"
seed fat32_two_fats "$work/fat32_two.img" 0 0 0

# UDF with 512- and 2048-byte blocks.
truncate -s 2M "$work/udf512.img"
quiet mkudffs -b 512 --media-type=hd --label=UDF512 "$work/udf512.img"
seed udf_512 "$work/udf512.img" 0 0 0
truncate -s 4M "$work/udf2048.img"
quiet mkudffs -b 2048 --media-type=hd --label=UDF2048 "$work/udf2048.img"
seed udf_2048 "$work/udf2048.img" 2 0 0

# BitLocker markers on a real FAT32 boot sector: the OEM name, and the
# pattern at offset 480.
cp "$work/fat32.img" "$work/bitlocker_oem.img"
patch "$work/bitlocker_oem.img" 3 "2d4656452d46532d"
seed bitlocker_oem "$work/bitlocker_oem.img" 0 0 0
cp "$work/fat32.img" "$work/bitlocker_pattern.img"
patch "$work/bitlocker_pattern.img" 480 "$(printf '78%.0s' {1..8})$(printf 'ff%.0s' {1..19})001f2c"
seed bitlocker_pattern "$work/bitlocker_pattern.img" 0 0 0

# A FAT boot sector whose jump E9 00 00 makes the analyser probe for UDF.
cp "$work/fat32.img" "$work/fat32_probe.img"
patch "$work/fat32_probe.img" 0 "e90000"
seed fat32_probe "$work/fat32_probe.img" 0 0 0

echo "make_corpus: $(ls "$out" | wc -l) seeds in $out, $(du -sh "$out" | cut -f1)"
