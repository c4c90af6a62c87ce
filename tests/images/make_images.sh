#!/usr/bin/env bash
# Makes the real volume images the tests read, with the real tools, and a
# manifest of what each tool reports about them.
#
#   make_images.sh OUTDIR
#
# The tests never run these tools themselves (they may run under Wine): they
# read OUTDIR/<name> and OUTDIR/manifest.tsv as plain files.
#
# Images (all volumes use the device sector size given in the manifest):
#   fat12_label.img         FAT12, mkfs.fat -n FAT12LBL, 512-byte sectors
#   fat16_label.img         FAT16, mkfs.fat -n FAT16LBL, 512-byte sectors
#   fat32_label.img         FAT32, mkfs.fat -n FAT32LBL, 512-byte sectors
#   fat32_root_chain.img    FAT32, 1 sector per cluster; files copied first so
#                           the root runs over clusters 2 -> 293 -> 310 (FAT
#                           windows 0, 2, 2); mlabel then puts the label entry
#                           into the third cluster of the chain
#   fat32_fatlabel.img      FAT32, 1 FAT, 8 reserved; label changed by fatlabel
#                           to mixed case with an inner space
#   fat12_s1024.img         FAT12, -S 1024 -s 2 -f 1 -R 4 -r 64
#   fat16_s2048.img         FAT16, -S 2048 -s 1 -f 2 -R 2 -r 128
#   fat12_s4096.img         FAT12, -S 4096 -s 1 -f 2 -R 8 -r 256
#   fat16_f1_r1024.img      FAT16, -s 4 -f 1 -R 8 -r 1024
#   fat12_c64.img           FAT12, -s 64 -a -r 512: one cluster-sized block is longer
#                           than the whole root directory
#   fat12_fatlabel.img      FAT12, label set by mkfs.fat, changed by fatlabel
#   fat16_mlabel.img        FAT16, label set by mkfs.fat, changed by mlabel
#   fat12_erased.img        FAT12, label erased by mlabel -c (entry deleted,
#                           boot-sector label "NO NAME")
#   fat12_no_label.img      FAT12, mkfs.fat without -n
#   fat16_noname.img        FAT16, mkfs.fat -n "NO NAME" (no entry is written)
#   fat12_lower_mkfs.img    FAT12, mkfs.fat -n lowcase (stored as given)
#   fat12_lower_fatlabel.img FAT12, fatlabel newlab (stored as given)
#   fat16_lower_mlabel.img  FAT16, mlabel mixCase: a long-name entry, then the
#                           label entry upcased to MIXCASE; boot sector keeps
#                           mixCase
#   fat12_e5_label.img      FAT12, mlabel of a name beginning with 0xE5 in
#                           code page 850: the root entry holds 0x05 there
#   fat12_inner_spaces.img  FAT12, mkfs.fat -n "A B  C"
#   fat12_boot_only.img     FAT12, mkfs.fat -n BOOTONLY, then the root entry's
#                           first byte set to 0xE5 by hand: only the boot
#                           sector still names the label (blkid, like the
#                           analyser, then reports none)
#   fat12_late_label.img    FAT12, 1 sector per cluster, 40 files copied, then
#                           mlabel: the label entry is entry 40, in the third
#                           root block
#   fat16_late_label.img    FAT16, 4 sectors per cluster, 70 files and a
#                           folder (mmd), then mlabel: entry 71, second block
#   fat16_partitioned.img   MBR (sfdisk) with one partition at sector 2048
#                           holding a FAT16 volume (mkfs.fat --offset)
#   udf_512.img, udf_2048.img, udf_4096.img
#                           mkudffs --blocksize=512/2048/4096, labels that do
#                           not begin with "UDF"
#   bitlocker.img           hand-made boot sector: EB 58 90, "-FVE-FS-" at
#                           offset 3, 55 AA
#   bitlocker_pattern.img   hand-made boot sector carrying only the 30-byte
#                           pattern at offset 480
#   ext2.img                mkfs.ext2: not a FAT volume at all
#
# manifest.tsv: a header line, then one tab-separated row per image:
#   name sector_size start_sector type total_sectors sectors_per_cluster
#   serial first_data_sector blkid_type blkid_label label note
# sector_size is the device sector size to use (the volume's own sector size
# or UDF block size), start_sector the device sector at which the volume
# starts. type is the volume type code (1 FAT12, 2 FAT16, 3 FAT32,
# 8 BitLocker, 9 UDF, 255 not recognised), taken from blkid's VERSION for FAT.
# total_sectors, sectors_per_cluster, serial (8 hex digits) and
# first_data_sector come from minfo's reading of the boot sector
# (first data sector = reserved + FATs x FAT size + root entries x 32 / sector
# size). blkid_type and blkid_label are blkid's TYPE and LABEL; label is the
# label the analyser must report (the root directory's label entry), and note
# says why it differs from blkid_label where it does. Labels are the raw bytes
# of the volume (code page 850), not converted.
set -euo pipefail

if [[ $# -ne 1 ]]; then
  echo "usage: make_images.sh OUTDIR" >&2
  exit 2
fi
out=$1
mkdir -p "$out"
out=$(cd "$out" && pwd)
export MTOOLS_SKIP_CHECK=1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
manifest=$work/manifest.tsv
printf 'name\tsector_size\tstart_sector\ttype\ttotal_sectors\tsectors_per_cluster\tserial\tfirst_data_sector\tblkid_type\tblkid_label\tlabel\tnote\n' >"$manifest"

fail() {
  echo "make_images.sh: $*" >&2
  exit 1
}

# blkid's value of TAG for image $1 read from byte offset $2.
blkid_tag() {
  blkid -p -O "$2" -o value -s "$3" "$1" 2>/dev/null || true
}

# Writes hex bytes $3 (e.g. "eb5890") into file $1 at byte offset $2.
put_bytes() {
  local escaped
  escaped=$(printf '%s' "$3" | sed 's/\(..\)/\\x\1/g')
  printf "$escaped" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}

# A value of minfo's boot-sector report: minfo_field REPORT "key".
minfo_field() {
  sed -n "s/^$2: *\([0-9A-Fa-fx]*\).*/\1/p" <<<"$1" | head -n 1
}

# mkfat NAME SIZE_KIB MKFS_ARGS...: a fresh image file of SIZE_KIB KiB.
mkfat() {
  local name=$1 size=$2
  shift 2
  rm -f "$out/$name"
  mkfs.fat -C "$@" "$out/$name" "$size" >/dev/null 2>"$work/mkfs.err" ||
    fail "mkfs.fat $name: $(cat "$work/mkfs.err")"
}

# told NAME KEY=VALUE...: checks that minfo reads back what mkfs.fat was
# told (S sector size, s cluster size, f FATs, R reserved, r root entries).
told() {
  local name=$1 report pair key want line
  shift
  report=$(minfo -i "$out/$name" :: 2>/dev/null)
  for pair in "$@"; do
    key=${pair%%=*}
    want=${pair#*=}
    case $key in
      S) line="sector size: $want bytes" ;;
      s) line="cluster size: $want sectors" ;;
      f) line="fats: $want" ;;
      R) line="reserved (boot) sectors: $want" ;;
      r) line="max available root directory slots: $want" ;;
      *) fail "told: unknown key $key" ;;
    esac
    grep -qx "$line" <<<"$report" || fail "$name: minfo does not report '$line'"
  done
}

# fat_row NAME START_SECTOR LABEL [NOTE]: checks the volume with fsck.fat
# and writes its manifest row from minfo and blkid.
fat_row() {
  local name=$1 start=$2 label=$3 note=${4:-}
  local img=$out/$name spec=$out/$name offset report
  offset=$((start * 512))
  local volume=$img
  if [[ $start -ne 0 ]]; then
    spec="$img@@$offset"
    volume=$work/volume
    dd if="$img" of="$volume" bs=512 skip="$start" status=none
  fi
  # fsck.fat -n fails on a root label that differs from the boot sector's;
  # images made so on purpose pass label_differs=1.
  if ! fsck.fat -n "$volume" >"$work/fsck.out" 2>&1; then
    [[ ${label_differs:-0} -eq 1 ]] && grep -qi "label" "$work/fsck.out" ||
      fail "fsck.fat finds $name unsound: $(cat "$work/fsck.out")"
  fi
  report=$(minfo -i "$spec" :: 2>/dev/null) || fail "minfo cannot read $name"

  local bps spc reserved fats rootEntries small big fatSize bigFatSize serial version type
  bps=$(minfo_field "$report" "sector size")
  spc=$(minfo_field "$report" "cluster size")
  reserved=$(minfo_field "$report" "reserved (boot) sectors")
  fats=$(minfo_field "$report" "fats")
  rootEntries=$(minfo_field "$report" "max available root directory slots")
  small=$(minfo_field "$report" "small size")
  big=$(minfo_field "$report" "big size")
  fatSize=$(minfo_field "$report" "sectors per fat")
  bigFatSize=$(sed -n 's/^Big fatlen=\([0-9]*\).*/\1/p' <<<"$report")
  serial=$(minfo_field "$report" "serial number" | tr 'A-F' 'a-f')
  version=$(blkid_tag "$img" "$offset" VERSION)
  case $version in
    FAT12) type=1 ;;
    FAT16) type=2 ;;
    FAT32) type=3 ;;
    *) fail "$name: blkid reports version '$version'" ;;
  esac

  local total firstData
  if [[ $type -eq 3 ]]; then
    total=$big
    firstData=$((reserved + fats * bigFatSize))
  else
    total=$small
    [[ $total -eq 0 ]] && total=${big:-0}
    firstData=$((reserved + fats * fatSize + rootEntries * 32 / bps))
  fi
  [[ $bps -eq 512 || $start -eq 0 ]] || fail "$name: partitioned images use 512-byte sectors"
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%08x\t%s\t%s\t%s\t%s\t%s\n' "$name" "$bps" "$start" "$type" \
    "$total" "$spc" "$((16#$serial))" "$firstData" "$(blkid_tag "$img" "$offset" TYPE)" \
    "$(blkid_tag "$img" "$offset" LABEL)" "$label" "$note" >>"$manifest"
}

# mkudf NAME SIZE_KIB BLOCK LABEL: a UDF volume made by mkudffs.
mkudf() {
  local name=$1 size=$2 block=$3 label=$4 img=$out/$1
  rm -f "$img"
  dd if=/dev/zero of="$img" bs=1K count="$size" status=none
  mkudffs --blocksize="$block" --media-type=hd --label="$label" "$img" >/dev/null 2>&1 ||
    fail "mkudffs $name failed"
  [[ $(blkid_tag "$img" 0 TYPE) == udf ]] || fail "blkid does not see UDF on $name"
  [[ $(blkid_tag "$img" 0 BLOCK_SIZE) == "$block" ]] || fail "$name: wrong UDF block size"
  printf '%s\t%s\t0\t9\t0\t1\t00000000\t0\tudf\t%s\t\t%s\n' "$name" "$block" \
    "$(blkid_tag "$img" 0 LABEL)" "UDF labels are not read" >>"$manifest"
}

# other_row NAME SECTOR_SIZE TYPE NOTE: a volume with no FAT sizes to report.
other_row() {
  local img=$out/$1
  printf '%s\t%s\t0\t%s\t0\t0\t00000000\t0\t%s\t%s\t\t%s\n' "$1" "$2" "$3" \
    "$(blkid_tag "$img" 0 TYPE)" "$(blkid_tag "$img" 0 LABEL)" "$4" >>"$manifest"
}

# Byte offset of the first root directory sector of a FAT12/16 image.
root_offset() {
  local report bps reserved fats fatSize
  report=$(minfo -i "$out/$1" :: 2>/dev/null)
  bps=$(minfo_field "$report" "sector size")
  reserved=$(minfo_field "$report" "reserved (boot) sectors")
  fats=$(minfo_field "$report" "fats")
  fatSize=$(minfo_field "$report" "sectors per fat")
  echo $(((reserved + fats * fatSize) * bps))
}

# Empty and one-byte files with 8.3 upper-case names (no long-name entries).
files=$work/files
mkdir -p "$files"
for i in $(seq -w 1 80); do
  : >"$files/E$i.TXT"
  echo x >"$files/D$i.TXT"
done
head -c 140000 /dev/zero >"$files/BIG.BIN"

# --- Labels set by mkfs.fat, with a spread of geometry -----------------------
mkfat fat12_label.img 1440 -F 12 -n FAT12LBL -i 12ab34cd
told fat12_label.img S=512
fat_row fat12_label.img 0 FAT12LBL

mkfat fat16_label.img 8192 -F 16 -s 2 -n FAT16LBL -i 1600beef
told fat16_label.img S=512 s=2
fat_row fat16_label.img 0 FAT16LBL

mkfat fat32_label.img 34000 -F 32 -s 1 -n FAT32LBL -i 32a1b2c3
told fat32_label.img S=512 s=1
fat_row fat32_label.img 0 FAT32LBL

mkfat fat12_s1024.img 2048 -F 12 -S 1024 -s 2 -f 1 -R 4 -r 64 -n SEC1024 -i 10241024
told fat12_s1024.img S=1024 s=2 f=1 R=4 r=64
fat_row fat12_s1024.img 0 SEC1024

mkfat fat16_s2048.img 12288 -F 16 -S 2048 -s 1 -f 2 -R 2 -r 128 -n SEC2048 -i 20482048
told fat16_s2048.img S=2048 s=1 f=2 R=2 r=128
fat_row fat16_s2048.img 0 SEC2048

mkfat fat12_s4096.img 4096 -F 12 -S 4096 -s 1 -f 2 -R 8 -r 256 -n SEC4096 -i 40964096
told fat12_s4096.img S=4096 s=1 f=2 R=8 r=256
fat_row fat12_s4096.img 0 SEC4096

mkfat fat16_f1_r1024.img 10240 -F 16 -s 4 -f 1 -R 8 -r 1024 -n ONEFAT -i 0000f001
told fat16_f1_r1024.img S=512 s=4 f=1 R=8 r=1024
fat_row fat16_f1_r1024.img 0 ONEFAT

mkfat fat12_c64.img 8192 -F 12 -s 64 -a -r 512 -n BIGCLUSTER -i c64c64c6
told fat12_c64.img S=512 s=64 r=512
fat_row fat12_c64.img 0 BIGCLUSTER

# --- Labels changed, erased and cased by the label tools ---------------------
mkfat fat12_fatlabel.img 1440 -F 12 -n OLDLABEL -i 00fa7001
fatlabel "$out/fat12_fatlabel.img" NEWLABEL >/dev/null 2>&1
fat_row fat12_fatlabel.img 0 NEWLABEL

mkfat fat16_mlabel.img 8192 -F 16 -s 2 -n OLDLABEL -i 00a1a001
mlabel -i "$out/fat16_mlabel.img" ::MTOOLSLBL
fat_row fat16_mlabel.img 0 MTOOLSLBL

mkfat fat32_fatlabel.img 34000 -F 32 -s 1 -f 1 -R 8 -n OLD32 -i 32fa7001
told fat32_fatlabel.img f=1 R=8
fatlabel "$out/fat32_fatlabel.img" "New Label" >/dev/null 2>&1
fat_row fat32_fatlabel.img 0 "New Label"

mkfat fat12_erased.img 1440 -F 12 -n GONE -i e4a5ed01
mlabel -c -i "$out/fat12_erased.img" ::
fat_row fat12_erased.img 0 ""

mkfat fat12_no_label.img 1440 -F 12 -i 000ab001
fat_row fat12_no_label.img 0 ""

mkfat fat16_noname.img 8192 -F 16 -s 2 -n "NO NAME" -i 00a0a001
fat_row fat16_noname.img 0 ""

mkfat fat12_lower_mkfs.img 1440 -F 12 -n lowcase -i 10e00001
fat_row fat12_lower_mkfs.img 0 lowcase

mkfat fat12_lower_fatlabel.img 1440 -F 12 -i 10e00002
fatlabel "$out/fat12_lower_fatlabel.img" newlab >/dev/null 2>&1
fat_row fat12_lower_fatlabel.img 0 newlab

mkfat fat16_lower_mlabel.img 8192 -F 16 -s 2 -i 10e00003
mlabel -i "$out/fat16_lower_mlabel.img" ::mixCase
label_differs=1 fat_row fat16_lower_mlabel.img 0 MIXCASE \
  "mlabel writes a long-name entry and upcases the label entry; the boot sector keeps mixCase"

# mlabel stores a name that begins with 0xE5 (code page 850) with 0x05 there.
mkfat fat12_e5_label.img 1440 -F 12 -i 0e5e5001
LC_ALL=C.UTF-8 mlabel -i "$out/fat12_e5_label.img" ::$'\xc3\x95'LABEL
label_differs=1 fat_row fat12_e5_label.img 0 $'\xe5'LABEL \
  "the root entry begins with 0x05, which stands for 0xE5; labels are raw code-page 850 bytes"

mkfat fat12_inner_spaces.img 1440 -F 12 -n "A B  C" -i 5bace001
fat_row fat12_inner_spaces.img 0 "A B  C"

mkfat fat12_boot_only.img 1440 -F 12 -n BOOTONLY -i b0070001
put_bytes "$out/fat12_boot_only.img" "$(root_offset fat12_boot_only.img)" e5
label_differs=1 fat_row fat12_boot_only.img 0 "" \
  "root label entry deleted by hand: only the boot sector names BOOTONLY (blkid's LABEL_FATBOOT); blkid's LABEL and the analyser read the root entry"

# --- Label entries late in the root directory --------------------------------
mkfat fat12_late_label.img 1440 -F 12 -s 1 -i 1a7e0012
told fat12_late_label.img s=1
mcopy -i "$out/fat12_late_label.img" "$files"/E{01..40}.TXT ::/
mlabel -i "$out/fat12_late_label.img" ::LATELABEL
fat_row fat12_late_label.img 0 LATELABEL

mkfat fat16_late_label.img 16384 -F 16 -s 4 -i 1a7e0016
told fat16_late_label.img s=4
mcopy -i "$out/fat16_late_label.img" "$files"/E{01..70}.TXT ::/
mmd -i "$out/fat16_late_label.img" ::/SUBDIR
mlabel -i "$out/fat16_late_label.img" ::LATE16
fat_row fat16_late_label.img 0 LATE16

# Root cluster 2 fills with 16 entries while the files take clusters 3-292;
# the next entries open cluster 293 and the label entry opens cluster 310.
mkfat fat32_root_chain.img 34000 -F 32 -s 1 -i 3c4a1700
told fat32_root_chain.img s=1
mcopy -i "$out/fat32_root_chain.img" "$files"/D{01..16}.TXT "$files/BIG.BIN" ::/
mcopy -i "$out/fat32_root_chain.img" "$files"/D{17..32}.TXT ::/
mlabel -i "$out/fat32_root_chain.img" ::CHAINLBL
fat_row fat32_root_chain.img 0 CHAINLBL

# --- A volume inside a partition ----------------------------------------------
img=$out/fat16_partitioned.img
rm -f "$img"
truncate -s 9M "$img"
printf 'start=2048, size=16384, type=6\n' | sfdisk -q "$img" >/dev/null 2>&1 || fail "sfdisk failed"
mkfs.fat --offset 2048 -h 2048 -F 16 -s 1 -n PARTLBL -i 0badf00d "$img" 8192 >/dev/null 2>&1 ||
  fail "mkfs.fat fat16_partitioned.img failed"
fat_row fat16_partitioned.img 2048 PARTLBL

# --- UDF ----------------------------------------------------------------------
mkudf udf_512.img 512 512 Disc512
mkudf udf_2048.img 1024 2048 MyDisc2048
mkudf udf_4096.img 2048 4096 Archive4096

# --- Hand-made BitLocker boot sectors -----------------------------------------
img=$out/bitlocker.img
rm -f "$img"
truncate -s 64K "$img"
put_bytes "$img" 0 eb58902d4656452d46532d0002080000
put_bytes "$img" 510 55aa
other_row bitlocker.img 512 8 "hand-made boot sector"

img=$out/bitlocker_pattern.img
rm -f "$img"
truncate -s 64K "$img"
put_bytes "$img" 0 eb5890
put_bytes "$img" 480 "7878787878787878$(printf 'ff%.0s' {1..19})001f2c"
put_bytes "$img" 510 55aa
other_row bitlocker_pattern.img 512 8 "hand-made boot sector"

# --- Not FAT ------------------------------------------------------------------
img=$out/ext2.img
rm -f "$img"
mkfs.ext2 -q -F -L EXTLABEL "$img" 1024 >/dev/null 2>&1 || fail "mkfs.ext2 failed"
other_row ext2.img 512 255 "not a FAT volume; its label is not read"

# --- Volumes of 4096-byte sectors, described by sleuthkit and dosfstools -----
# larger_sectors.tsv: a header line, then one tab-separated row per image:
#   name bytes_per_sector type total_sectors sectors_per_cluster serial
#   first_data_sector label
# type, total_sectors (Total Range), sectors_per_cluster (Cluster Size /
# Sector Size), serial (Volume ID) and first_data_sector (the start of the
# Cluster Area) come from fsstat, all counted in the volume's own sectors;
# label is what fatlabel reads. The tests read these volumes through devices
# of 512 to 4096 bytes per sector.
larger=$work/larger_sectors.tsv
printf 'name\tbytes_per_sector\ttype\ttotal_sectors\tsectors_per_cluster\tserial\tfirst_data_sector\tlabel\n' >"$larger"

# fsstat_field REPORT REGEX: the first group of REGEX in fsstat's report.
fsstat_field() {
  sed -n "s/$2/\1/p" <<<"$1" | head -n 1
}

# larger_row NAME [KEEP_KIB]: writes the row of image NAME; with KEEP_KIB,
# the image is then cut to its first KEEP_KIB KiB (all the analysis reads).
larger_row() {
  local name=$1 img=$out/$1 report fstype type last bps clusterBytes serial dataStart label
  fsck.fat -n "$img" >"$work/fsck.out" 2>&1 || fail "fsck.fat finds $name unsound: $(cat "$work/fsck.out")"
  report=$(fsstat "$img") || fail "fsstat cannot read $name"
  fstype=$(fsstat_field "$report" '^File System Type: \(FAT[0-9]*\)$')
  case $fstype in
    FAT12) type=1 ;;
    FAT16) type=2 ;;
    FAT32) type=3 ;;
    *) fail "$name: fsstat reports type '$fstype'" ;;
  esac
  last=$(fsstat_field "$report" '^Total Range: 0 - \([0-9]*\)$')
  bps=$(fsstat_field "$report" '^Sector Size: \([0-9]*\)$')
  clusterBytes=$(fsstat_field "$report" '^Cluster Size: \([0-9]*\)$')
  serial=$(fsstat_field "$report" '^Volume ID: 0x\([0-9a-fA-F]*\)$')
  dataStart=$(fsstat_field "$report" '^\*\* Cluster Area: \([0-9]*\) - .*$')
  label=$(fatlabel "$img" 2>/dev/null) || fail "fatlabel cannot read $name"
  [[ -n $last && -n $bps && -n $clusterBytes && -n $serial && -n $dataStart ]] ||
    fail "$name: fsstat report incomplete"
  printf '%s\t%s\t%s\t%s\t%s\t%08x\t%s\t%s\n' "$name" "$bps" "$type" "$((last + 1))" \
    "$((clusterBytes / bps))" "$((16#$serial))" "$dataStart" "$label" >>"$larger"
  if [[ -n ${2:-} ]]; then
    truncate -s "${2}K" "$img"
  fi
}

# 1 reserved, 2 FATs of 1 sector, 512 root entries in 4 sectors: the first
# data sector is 7 in the volume's sectors.
mkfat fat12_s4096_r512.img 4096 -F 12 -S 4096 -s 1 -f 2 -R 1 -r 512 -n BIG12 -i 4096f012
told fat12_s4096_r512.img S=4096 s=1 f=2 R=1 r=512
larger_row fat12_s4096_r512.img

mkfat fat16_s4096.img 40960 -F 16 -S 4096 -s 2 -f 2 -R 4 -r 256 -n BIG16 -i 4096f016
told fat16_s4096.img S=4096 s=2 f=2 R=4 r=256
larger_row fat16_s4096.img 2048

# FAT32 needs 65525 clusters: 270 MB, of which the analysis reads the first
# few hundred KiB; the label goes into the root's second cluster after files.
mkfat fat32_s4096.img 270000 -F 32 -S 4096 -s 1 -f 2 -R 32 -i 4096f032
told fat32_s4096.img S=4096 s=1 f=2 R=32
mcopy -i "$out/fat32_s4096.img" "$files"/E{01..80}.TXT "$files"/D{01..80}.TXT ::/
mlabel -i "$out/fat32_s4096.img" ::BIG32
larger_row fat32_s4096.img 4096

mv "$larger" "$out/larger_sectors.tsv"
mv "$manifest" "$out/manifest.tsv"
