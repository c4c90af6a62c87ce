#!/usr/bin/env bash
# Makes the engine fuzz target's seed corpus from disks made by the real
# tools: sfdisk (dos with an extended chain, gpt, 4096-byte sectors),
# sgdisk, mkfs.fat on several geometries inside partitions and on whole
# disks, mkudffs, and a FAT32 labelled by mlabel whose boot sector copies a
# scan finds, and NTFS (mkntfs), exFAT (mkfs.exfat) and ext4 (mkfs.ext4)
# volumes behind a wiped MBR, whose signatures and backups the scan finds.
# Each seed is the target's header (a flags byte and the
# device's size, 8 bytes little-endian) followed by the image cut behind its
# last byte that is not zero; the device reads zeros from there to its size.
#
# usage: fuzz/make_engine_corpus.sh OUTPUT_FOLDER
set -euo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 OUTPUT_FOLDER" >&2
  exit 2
fi
out=$1
for tool in sfdisk sgdisk mkfs.fat mlabel mkudffs mkntfs mkfs.exfat mkfs.ext4 python3; do
  command -v "$tool" >/dev/null || { echo "make_engine_corpus: $tool is missing" >&2; exit 1; }
done
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export MTOOLS_SKIP_CHECK=1

quiet() { "$@" >/dev/null 2>&1 || { echo "make_engine_corpus: failed: $*" >&2; exit 1; }; }

# seed NAME IMAGE [FLAGS]: the header and the image without its zero tail.
seed() {
  python3 - "$2" "$out/$1" "${3:-0}" <<'EOF'
import struct, sys
image, target, flags = sys.argv[1], sys.argv[2], int(sys.argv[3])
with open(image, 'rb') as f:
    disk = f.read()
with open(target, 'wb') as f:
    f.write(struct.pack('<BQ', flags, len(disk)) + disk.rstrip(b'\0'))
EOF
}

# patch IMAGE OFFSET HEXBYTES (corpus_helpers.sh)
. "$(dirname "$0")/corpus_helpers.sh"

# fat IMAGE START SECTORS ARGS...: a FAT volume made inside a partition
# (START in the volume's own sectors, SECTORS in 512-byte ones).
fat() {
  local image=$1 start=$2 sectors=$3
  shift 3
  quiet mkfs.fat --offset="$start" "$@" "$image" $((sectors / 2))
}

# Flags: bit 0 --all (copies shown), bit 1 --check-dates, bit 2 --check-times,
# bit 3 code page 850, bit 4 GPT CRCs made right by the target.

# MBR with a primary and an extended partition holding three logical FAT12
# volumes, all but one labelled.
truncate -s 320K "$work/dos.img"
quiet sfdisk "$work/dos.img" <<'EOF'
label: dos
start=63, size=100, type=1
start=170, size=470, type=5
start=233, size=100, type=1
start=340, size=100, type=1
start=448, size=190, type=1
EOF
fat "$work/dos.img" 63 100 -F 12 -n PRIMARY
fat "$work/dos.img" 233 100 -F 12 -n LOGICAL5
fat "$work/dos.img" 340 100 -F 12 -n LOGICAL6
fat "$work/dos.img" 448 190 -F 12
seed dos_extended "$work/dos.img"
seed dos_extended_all "$work/dos.img" 7
# The same disk after its extended chain was lost: the scan finds the
# logical volumes outside the table, and the plan adds them.
cp "$work/dos.img" "$work/dos_lost.img"
patch "$work/dos_lost.img" $((446 + 16)) "$(printf '00%.0s' {1..16})"
seed dos_lost_chain "$work/dos_lost.img"

# GPT made by sfdisk with named partitions (a quote and a comma in one).
truncate -s 256K "$work/gpt.img"
quiet sfdisk "$work/gpt.img" <<'EOF'
label: gpt
start=40, size=150, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, name="EFI, system"
start=200, size=150, type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7, name="it's data"
start=360, size=100, type=0FC63DAF-8483-4772-8E79-3D69D8477DE4
EOF
fat "$work/gpt.img" 40 150 -F 12 -n ESP
fat "$work/gpt.img" 200 150 -F 12 -n DATA
seed gpt_named "$work/gpt.img"
seed gpt_named_crcs "$work/gpt.img" 16
# Its primary header damaged: read from the backup at the end.
cp "$work/gpt.img" "$work/gpt_backup.img"
patch "$work/gpt_backup.img" $((512 + 16)) "00000000"
seed gpt_backup "$work/gpt_backup.img"

# GPT by sgdisk, with a UDF volume and a FAT12 one.
truncate -s 1600K "$work/sgdisk.img"
quiet sgdisk -a 1 -n 1:64:2111 -t 1:0700 -c 1:UDFPART -n 2:2112:3071 -t 2:0700 -c 2:FATPART \
  "$work/sgdisk.img"
truncate -s 1M "$work/udf_part.img"
quiet mkudffs -b 512 --media-type=hd --label=UDFVOL "$work/udf_part.img"
dd if="$work/udf_part.img" of="$work/sgdisk.img" bs=512 seek=64 conv=notrunc status=none
fat "$work/sgdisk.img" 2112 960 -F 12 -n SGFAT
seed sgdisk_udf_fat "$work/sgdisk.img" 16

# 4096-byte sectors: a GPT and an MBR disk, each with a FAT12 volume. sfdisk
# writes image files in 512-byte sectors only, so this GPT is written here
# (protective MBR, both headers and arrays, their CRCs); an MBR reads the
# same in any unit.
gpt4k() {
  python3 - "$@" <<'EOF'
import struct, sys, uuid, zlib
path, start, count, name = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
ss = 4096
with open(path, 'r+b') as f:
    f.seek(0, 2)
    n = f.tell() // ss
    entry = (uuid.UUID('EBD0A0A2-B9E5-4433-87C0-68B6B72699C7').bytes_le + uuid.uuid4().bytes_le +
             struct.pack('<QQQ', start, start + count - 1, 0) +
             name.encode('utf-16-le').ljust(72, b'\0'))
    entries = entry.ljust(128 * 128, b'\0')
    disk = uuid.uuid4().bytes_le
    def header(own, alternate, array):
        h = struct.pack('<8sIIIIQQQQ16sQIII', b'EFI PART', 0x10000, 92, 0, 0, own, alternate,
                        6, n - 6, disk, array, 128, 128, zlib.crc32(entries))
        return h[:16] + struct.pack('<I', zlib.crc32(h)) + h[20:]
    mbr = bytearray(512)
    mbr[446:462] = struct.pack('<8BII', 0, 0, 2, 0, 0xEE, 0xFF, 0xFF, 0xFF, 1, n - 1)
    mbr[510:512] = b'\x55\xaa'
    for offset, data in ((0, bytes(mbr)), (ss, header(1, n - 1, 2)), (2 * ss, entries),
                         ((n - 5) * ss, entries), ((n - 1) * ss, header(n - 1, 1, n - 5))):
        f.seek(offset)
        f.write(data)
EOF
}
truncate -s 384K "$work/gpt4k.img"
gpt4k "$work/gpt4k.img" 8 64 "four k"
fat "$work/gpt4k.img" 8 $((64 * 8)) -F 12 -S 4096 -n GPT4K
seed gpt_4096 "$work/gpt4k.img"
seed gpt_4096_crcs "$work/gpt4k.img" 16
truncate -s 2M "$work/dos4k.img"
quiet sfdisk "$work/dos4k.img" <<'EOF'
label: dos
start=8, size=64, type=1
EOF
fat "$work/dos4k.img" 8 $((64 * 8)) -F 12 -S 4096 -n DOS4K
seed dos_4096 "$work/dos4k.img"

# Whole disks: a FAT12 floppy, FAT16 with 512- and 4096-byte sectors, UDF.
quiet mkfs.fat -F 12 -n FLOPPY -C "$work/floppy.img" 1440
seed floppy "$work/floppy.img"
truncate -s 3M "$work/fat16.img"
quiet mkfs.fat -F 16 -s 1 -n FAT16DISK "$work/fat16.img"
seed fat16_disk "$work/fat16.img"
truncate -s 64M "$work/fat16_4k.img"
quiet mkfs.fat -F 16 -S 4096 -n BIGSECTORS "$work/fat16_4k.img"
seed fat16_4k_disk "$work/fat16_4k.img"
truncate -s 1M "$work/udf.img"
quiet mkudffs -b 512 --media-type=hd --label=UDFDISK "$work/udf.img"
seed udf_disk "$work/udf.img"

# FAT32 labelled by mlabel: the scan finds its backup boot sector and the
# copy at +12, and the plan leaves them out.
truncate -s 34M "$work/fat32.img"
quiet mkfs.fat -F 32 -s 1 -f 1 "$work/fat32.img"
quiet mlabel -i "$work/fat32.img" ::MLABEL32
seed fat32_mlabel "$work/fat32.img"
seed fat32_mlabel_all "$work/fat32.img" 1

# A FAT32 volume in an MBR partition whose entry was wiped: found by the scan.
truncate -s 40M "$work/fat32_lost.img"
quiet sfdisk "$work/fat32_lost.img" <<'EOF'
label: dos
start=63, size=71680, type=c
EOF
fat "$work/fat32_lost.img" 63 71680 -F 32 -s 1 -f 1 -n LOST32
seed fat32_in_mbr "$work/fat32_lost.img"
patch "$work/fat32_lost.img" 446 "$(printf '00%.0s' {1..16})"
seed fat32_lost "$work/fat32_lost.img"

# NTFS, exFAT and ext4 (1 KiB blocks, block groups of 256 blocks, so
# backup superblocks) at odd starts behind a wiped MBR: the scan finds
# them by their signatures, their backups as copies.
truncate -s 8M "$work/neighbours.img"
for spec in ntfs:101:mkntfs:-q:-F:-Q:-L:NTFSVOL exfat:4201:mkfs.exfat:-b:4096:-L:EXFATVOL \
            ext4:8301:mkfs.ext4:-q:-F:-b:1024:-g:256:-N:16:-L:EXTVOL; do
  IFS=: read -r name start command <<<"$spec"
  truncate -s 2M "$work/$name.part"
  quiet ${command//:/ } "$work/$name.part"
  quiet dd if="$work/$name.part" of="$work/neighbours.img" bs=512 seek="$start" conv=notrunc
done
seed neighbours_wiped "$work/neighbours.img"
seed neighbours_wiped_all "$work/neighbours.img" 1

echo "make_engine_corpus: $(ls "$out" | wc -l) seeds in $out, $(du -sh "$out" | cut -f1)"
