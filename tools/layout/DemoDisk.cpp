/*
 * Writes a partitioned disk into a SparseDevice, field by field. BuildDemoDisk lays down the boot
 * records and then the volumes, at the absolute sectors those records lead to; the positions are
 * repeated in both places and must change together. Each writer takes sector buffers from the
 * device and fills them in place through the small helpers. Inside a volume the sizes are worked
 * out first, and checksums and sector copies are made once the bytes they cover are final.
 */
#include "DemoDisk.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "Bytes.h"
#include "Crc32.h"

namespace fatprobe {

namespace {

constexpr std::uint32_t kSector = 512;
// Sizes the layout, fills boot byte 16 and sets how many copies SetFatEntry writes, so that the
// three agree.
constexpr std::uint8_t kFatCount = 2;
constexpr std::uint8_t kMedia = 0xF8;
// 1 June 2024, 12:00:00, as FAT directory entries store them.
constexpr std::uint16_t kDate = ((2024 - 1980) << 9) | (6 << 5) | 1;
constexpr std::uint16_t kTime = 12 << 11;
constexpr const char kReadme[] = "This volume is part of fatprobe's built-in demo disk.\r\n";

// Writes exactly `width` bytes: longer text is cut, shorter text is padded with spaces, and no
// terminating zero is stored.
void PutText(std::uint8_t* p, std::size_t at, const char* text, std::size_t width) {
  const std::size_t length = std::strlen(text);
  for (std::size_t i = 0; i < width; ++i) p[at + i] = i < length ? text[i] : ' ';
}

void PutSignature(std::uint8_t* sector) {
  sector[510] = 0x55;
  sector[511] = 0xAA;
}

// Sectors per FAT that cover every cluster the remaining space holds.
std::uint32_t FatSectors(const FatVolumeSpec& spec, std::uint32_t rootSectors) {
  // The FAT's size depends on the cluster count, which depends on the space the FATs leave. A
  // larger FAT only lowers the need, so the second pass returns at the latest. The demo's FAT12
  // volume goes from 1 to 12: 4061 data sectors make 4063 entries or 6095 bytes, and 12 sectors
  // still suffice on the next pass. The result can exceed the minimum: the demo's FAT32 volume
  // gets 1088 where 1071 would do.
  std::uint32_t fat = 1;
  while (true) {
    // Unsigned arithmetic: the volume must be larger than its reserved sectors, FATs and root
    // directory together, or this wraps.
    const std::uint32_t data = spec.sectors - spec.reservedSectors - kFatCount * fat - rootSectors;
    const std::uint64_t entries = data / spec.sectorsPerCluster + 2;
    const std::uint64_t bytes = spec.kind == FatKind::kFat12   ? (entries * 3 + 1) / 2
                                : spec.kind == FatKind::kFat16 ? entries * 2
                                                               : entries * 4;
    const std::uint32_t need = static_cast<std::uint32_t>((bytes + kSector - 1) / kSector);
    if (need <= fat) return fat;
    fat = need;
  }
}

// Writes FAT entry `cluster` = `value` into both FATs.
void SetFatEntry(SparseDevice& disk, std::uint64_t fatStart, std::uint32_t fatSectors,
                 FatKind kind, std::uint32_t cluster, std::uint32_t value) {
  for (std::uint32_t copy = 0; copy < kFatCount; ++copy) {
    const std::uint64_t base = fatStart + static_cast<std::uint64_t>(copy) * fatSectors;
    if (kind == FatKind::kFat12) {
      // Twelve-bit entries straddle bytes, and may straddle sectors.
      const std::uint32_t at = cluster + cluster / 2;
      for (std::uint32_t i = 0; i < 2; ++i) {
        // The sector is looked up for each byte: cluster 341 starts at byte 511, so its second
        // byte is in the next sector.
        std::uint8_t* byte = disk.Sector(base + (at + i) / kSector) + (at + i) % kSector;
        const std::uint32_t shifted = (cluster & 1) ? value << 4 : value;
        // An odd cluster owns the high nibble of its first byte and all of the second, an even one
        // all of the first and the low nibble of the second. Clusters 2 and 3 share byte 4, so the
        // mask must keep the neighbour's bits.
        const std::uint8_t mask = (cluster & 1) ? (i == 0 ? 0xF0 : 0xFF) : (i == 0 ? 0xFF : 0x0F);
        const std::uint8_t bits = static_cast<std::uint8_t>(shifted >> (8 * i));
        *byte = static_cast<std::uint8_t>((*byte & ~mask) | (bits & mask));
      }
    } else {
      const std::uint32_t width = kind == FatKind::kFat16 ? 2 : 4;
      // Widths of 2 and 4 divide the sector size, so these entries never cross a sector's end.
      const std::uint32_t at = cluster * width;
      std::uint8_t* sector = disk.Sector(base + at / kSector);
      if (width == 2)
        Put16(sector, at % kSector, static_cast<std::uint16_t>(value));
      else
        Put32(sector, at % kSector, value);
    }
  }
}

// `name11` is the padded 8.3 form without a dot and must supply 11 bytes.
void PutDirectoryEntry(std::uint8_t* entry, const char* name11, std::uint8_t attributes,
                       std::uint32_t cluster, std::uint32_t size) {
  std::memcpy(entry, name11, 11);
  entry[11] = attributes;
  Put16(entry, 14, kTime);   // creation time
  Put16(entry, 16, kDate);   // creation date
  Put16(entry, 18, kDate);   // last access date
  // The cluster number is split: its high half goes here, its low half at offset 26.
  Put16(entry, 20, static_cast<std::uint16_t>(cluster >> 16));
  Put16(entry, 22, kTime);   // write time
  Put16(entry, 24, kDate);   // write date
  Put16(entry, 26, static_cast<std::uint16_t>(cluster));
  Put32(entry, 28, size);
}

// The 16-byte tag of a UDF descriptor: its checksum covers the tag's other
// 15 bytes, its CRC the `bodyLength` bytes after the tag.
void PutUdfTag(std::uint8_t* d, std::uint16_t identifier, std::uint32_t location,
               std::uint16_t bodyLength) {
  Put16(d, 0, identifier);
  Put16(d, 2, 2);  // descriptor version
  Put16(d, 6, 1);  // tag serial number
  // The CRC is taken now, so the caller must have filled the descriptor's body before this call.
  Put16(d, 8, Crc16Ccitt(d + 16, bodyLength));
  Put16(d, 10, bodyLength);
  Put32(d, 12, location);
  // Summed last, when the other tag bytes are final; byte 4 is left out because it holds the sum.
  std::uint8_t sum = 0;
  for (int i = 0; i < 16; ++i)
    if (i != 4) sum = static_cast<std::uint8_t>(sum + d[i]);
  d[4] = sum;
}

}  // namespace

void WriteFatVolume(SparseDevice& disk, const FatVolumeSpec& spec) {
  const bool fat32 = spec.kind == FatKind::kFat32;
  const std::uint16_t rootEntries = fat32 ? 0 : spec.rootEntries;
  const std::uint32_t rootSectors = (rootEntries * 32u + kSector - 1) / kSector;
  const std::uint32_t fatSectors = FatSectors(spec, rootSectors);
  const std::uint64_t fatStart = spec.start + spec.reservedSectors;
  const std::uint64_t rootStart = fatStart + kFatCount * fatSectors;  // FAT12, FAT16
  // In the demo's FAT16 volume at 8192, 4 reserved sectors put the FATs at 8196, two FATs of 64
  // sectors put the root at 8324, and its 32 sectors put the data at 8356.
  const std::uint64_t dataStart = rootStart + rootSectors;
  const auto clusterSector = [&](std::uint32_t cluster) {
    // Data clusters are numbered from 2, so cluster 2 is the first of the data area.
    return dataStart + static_cast<std::uint64_t>(cluster - 2) * spec.sectorsPerCluster;
  };

  // This pointer is read again for the backup copy, after other sectors have been fetched, so it
  // must stay valid across calls to Sector.
  std::uint8_t* boot = disk.Sector(spec.start);
  boot[0] = 0xEB;
  boot[1] = fat32 ? 0x58 : 0x3C;
  boot[2] = 0x90;
  PutText(boot, 3, "FATPROBE", 8);
  Put16(boot, 11, kSector);
  boot[13] = spec.sectorsPerCluster;
  Put16(boot, 14, spec.reservedSectors);
  boot[16] = kFatCount;
  Put16(boot, 17, rootEntries);
  // The 16-bit count holds at most 65535; the demo's FAT16 volume has 65536 sectors and so uses
  // the 32-bit field.
  const bool small = !fat32 && spec.sectors < 0x10000;
  Put16(boot, 19, small ? static_cast<std::uint16_t>(spec.sectors) : 0);
  boot[21] = kMedia;
  // A zero here sends readers, AreasOf among them, to the 32-bit size at offset 36.
  Put16(boot, 22, fat32 ? 0 : static_cast<std::uint16_t>(fatSectors));
  Put16(boot, 24, 63);   // sectors per track
  Put16(boot, 26, 255);  // heads
  Put32(boot, 28, static_cast<std::uint32_t>(spec.start));  // hidden sectors
  Put32(boot, 32, small ? 0 : spec.sectors);
  // The same fields follow either base: the label lands at 43 or, on FAT32, at 71.
  const std::size_t extended = fat32 ? 64 : 36;  // drive number and what follows
  if (fat32) {
    Put32(boot, 36, fatSectors);
    Put32(boot, 44, 2);  // root directory cluster
    Put16(boot, 48, 1);  // FSInfo sector
    Put16(boot, 50, 6);  // backup boot sector
  }
  boot[extended] = 0x80;
  boot[extended + 2] = 0x29;
  Put32(boot, extended + 3, spec.serial);
  PutText(boot, extended + 7, spec.label[0] != '\0' ? spec.label : "NO NAME", 11);
  PutText(boot, extended + 18,
          spec.kind == FatKind::kFat12   ? "FAT12"
          : spec.kind == FatKind::kFat16 ? "FAT16"
                                         : "FAT32",
          8);
  PutSignature(boot);

  // Entry 0 repeats the media byte below set bits: 0xFF8, 0xFFF8 or 0x0FFFFFF8.
  const std::uint32_t mediaEntry = spec.kind == FatKind::kFat12   ? 0xF00u | kMedia
                                   : spec.kind == FatKind::kFat16 ? 0xFF00u | kMedia
                                                                  : 0x0FFFFF00u | kMedia;
  const std::uint32_t endOfChain = spec.kind == FatKind::kFat12   ? 0xFFF
                                   : spec.kind == FatKind::kFat16 ? 0xFFFF
                                                                  : 0x0FFFFFFF;
  SetFatEntry(disk, fatStart, fatSectors, spec.kind, 0, mediaEntry);
  SetFatEntry(disk, fatStart, fatSectors, spec.kind, 1, endOfChain);

  std::uint64_t rootSector = rootStart;
  std::uint32_t fileCluster = 2;
  if (fat32) {
    SetFatEntry(disk, fatStart, fatSectors, spec.kind, 2, endOfChain);  // the root directory
    rootSector = clusterSector(2);
    fileCluster = 3;

    const std::uint32_t clusters =
        (spec.sectors - spec.reservedSectors - kFatCount * fatSectors) / spec.sectorsPerCluster;
    std::uint8_t* info = disk.Sector(spec.start + 1);
    Put32(info, 0, 0x41615252);    // "RRaA"
    Put32(info, 484, 0x61417272);  // "rrAa"
    // Two clusters are in use, the root directory and the file, which also makes 4 the next free
    // one.
    Put32(info, 488, clusters - 2);
    Put32(info, 492, 4);           // next free cluster
    // Stored little-endian, this puts 55 AA at bytes 510 and 511.
    Put32(info, 508, 0xAA550000);
    // Copied only after both sectors are complete. A FAT32 volume needs at least 8 reserved
    // sectors, or these copies land in its FATs.
    std::memcpy(disk.Sector(spec.start + 6), boot, kSector);
    std::memcpy(disk.Sector(spec.start + 7), info, kSector);
  }
  // The text is 55 bytes, so one cluster holds it and its chain ends at once.
  SetFatEntry(disk, fatStart, fatSectors, spec.kind, fileCluster, endOfChain);

  std::uint8_t* root = disk.Sector(rootSector);
  char labelName[12];
  for (int i = 0; i < 11; ++i) labelName[i] = ' ';
  std::memcpy(labelName, spec.label, std::min<std::size_t>(std::strlen(spec.label), 11));
  if (spec.label[0] != '\0') {
    // A label entry owns no data, hence cluster 0 and size 0; without a label the file takes the
    // first slot.
    PutDirectoryEntry(root, labelName, 0x08, 0, 0);
    root += 32;
  }
  PutDirectoryEntry(root, "README  TXT", 0x20, fileCluster, sizeof kReadme - 1);
  std::memcpy(disk.Sector(clusterSector(fileCluster)), kReadme, sizeof kReadme - 1);
}

void WriteBitLockerVolume(SparseDevice& disk, std::uint64_t start) {
  std::uint8_t* boot = disk.Sector(start);
  boot[0] = 0xEB;
  boot[1] = 0x58;
  boot[2] = 0x90;
  std::memcpy(boot + 3, "-FVE-FS-", 8);
  Put16(boot, 11, kSector);
  boot[13] = 8;
  boot[21] = kMedia;
  Put32(boot, 28, static_cast<std::uint32_t>(start));
  PutSignature(boot);
}

void WriteUdfVolume(SparseDevice& disk, std::uint64_t start, const char* identifier) {
  constexpr std::uint32_t kSequence = 32;   // main volume descriptor sequence
  constexpr std::uint32_t kLength = 16 * kSector;
  constexpr std::uint16_t kBody = kSector - 16;

  std::uint8_t* anchor = disk.Sector(start + 256);
  // The extent's length is in bytes, its location in sectors from the volume's start.
  Put32(anchor, 16, kLength);
  Put32(anchor, 20, kSequence);
  PutUdfTag(anchor, 2, 256, kBody);

  {
    constexpr std::uint32_t sequence = kSequence;
    std::uint8_t* primary = disk.Sector(start + sequence);
    // The volume identifier: a 32-byte dstring, compression 8, its length
    // in the last byte.
    const std::size_t length = std::min<std::size_t>(std::strlen(identifier), 30);
    primary[24] = 8;
    std::memcpy(primary + 25, identifier, length);
    // The length counts the compression byte too: "UDF Demo" gives 9.
    primary[55] = static_cast<std::uint8_t>(length + 1);
    Put16(primary, 56, 1);  // volume sequence number
    Put16(primary, 58, 1);  // maximum volume sequence number
    Put16(primary, 60, 2);  // interchange level
    Put16(primary, 62, 2);  // maximum interchange level
    // Tagged after the fields above, which its CRC covers.
    PutUdfTag(primary, 1, sequence, kBody);
    PutUdfTag(disk.Sector(start + sequence + 1), 8, sequence + 1, kBody);  // terminator
  }
}

void WriteBootRecord(SparseDevice& disk, std::uint64_t sector, const MbrSlot* slots, int count,
                     std::uint32_t diskSignature) {
  std::uint8_t* record = disk.Sector(sector);
  // Zero leaves these bytes untouched, as for the EBRs below.
  if (diskSignature != 0) Put32(record, 440, diskSignature);
  // Four 16-byte entries from 446 end at 510, where the signature begins.
  for (int i = 0; i < count && i < 4; ++i) {
    std::uint8_t* e = record + 446 + 16 * i;
    if (slots[i].type == 0) continue;
    // CHS fields say "use the LBA fields" (the largest CHS address).
    e[1] = e[5] = 0xFE;
    e[2] = e[3] = e[6] = e[7] = 0xFF;
    e[4] = slots[i].type;
    Put32(e, 8, slots[i].start);
    Put32(e, 12, slots[i].sectors);
  }
  PutSignature(record);
}

std::unique_ptr<SparseDevice> BuildDemoDisk() {
  constexpr std::uint64_t kDiskSectors = 262144;  // 128 MiB
  constexpr std::uint32_t kExtended = 217088;
  constexpr std::uint32_t kSecondEbr = 235520;
  auto disk = std::make_unique<SparseDevice>(kDiskSectors, kSector);

  const MbrSlot primary[4] = {{0x01, 2048, 4096},
                              {0x0E, 8192, 65536},
                              {0x0C, 75776, 139264},
                              {0x0F, kExtended, static_cast<std::uint32_t>(kDiskSectors - kExtended)}};
  WriteBootRecord(*disk, 0, primary, 4, 0x4B564650);
  // Logical partitions: each EBR names its partition relative to itself
  // and the next EBR relative to the extended partition.
  const MbrSlot first[2] = {{0x07, 2048, 16384}, {0x05, kSecondEbr - kExtended, 26624}};
  WriteBootRecord(*disk, kExtended, first, 2);
  const MbrSlot second[1] = {{0x83, 2048, 24576}};
  WriteBootRecord(*disk, kSecondEbr, second, 1);

  // FAT readers tell the type by cluster count: these volumes have 4039, 16343 and 137056, on the
  // right sides of the limits 4085 and 65525.
  WriteFatVolume(*disk, {FatKind::kFat12, 2048, 4096, 1, 1, 512, "DEMO FAT12", 0x1212ABCD});
  WriteFatVolume(*disk, {FatKind::kFat16, 8192, 65536, 4, 4, 512, "DEMO FAT16", 0x1616ABCD});
  WriteFatVolume(*disk, {FatKind::kFat32, 75776, 139264, 1, 32, 0, "DEMO FAT32", 0x3232ABCD});
  WriteBitLockerVolume(*disk, kExtended + 2048);
  WriteUdfVolume(*disk, kSecondEbr + 2048, "UDF Demo");
  return disk;
}

}  // namespace fatprobe
