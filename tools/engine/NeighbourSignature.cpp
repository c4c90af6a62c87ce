#include "NeighbourSignature.h"

#include <cstring>

#include "Bytes.h"

namespace fatprobe {

namespace {

// Boot sectors of NTFS and exFAT.
constexpr std::size_t kOemName = 3;             // 8 bytes
constexpr std::size_t kEndSignature = 510;      // 55 AA
constexpr std::size_t kNtfsBytesPerSector = 11; // u16
constexpr std::size_t kNtfsSectorsPerCluster = 13;  // u8
constexpr std::size_t kNtfsTotalSectors = 40;   // u64, the backup boot sector not counted
constexpr std::size_t kNtfsMftCluster = 48;     // u64, the $MFT's first cluster
constexpr std::size_t kNtfsSerial = 72;         // u64
constexpr std::size_t kExfatVolumeLength = 72;  // u64, in its sectors
constexpr std::size_t kExfatFatOffset = 80;     // u32, in its sectors
constexpr std::size_t kExfatSerial = 100;       // u32
constexpr std::size_t kExfatSectorShift = 108;  // u8, 9 to 12
constexpr std::size_t kExfatClusterShift = 109; // u8, sector shift + this <= 25
// exFAT's backup boot region starts this many of its sectors in.
constexpr std::uint64_t kExfatBackupSectors = 12;

// The ext superblock, 1024 bytes into its volume (or at the start of a
// block of a later group, for its backups).
constexpr std::size_t kExtSuperblockAt = 1024;
constexpr std::size_t kExtSuperblockBytes = 1024;
constexpr std::size_t kExtInodesCount = 0;      // u32
constexpr std::size_t kExtBlocksCount = 4;      // u32, low half
constexpr std::size_t kExtFirstDataBlock = 20;  // u32: 1 for 1 KiB blocks, else 0
constexpr std::size_t kExtLogBlockSize = 24;    // u32, block size 1024 << this
constexpr std::size_t kExtBlocksPerGroup = 32;  // u32
constexpr std::size_t kExtInodesPerGroup = 40;  // u32
constexpr std::size_t kExtMagic = 56;           // u16, 0xEF53
constexpr std::size_t kExtRevLevel = 76;        // u32, 0 or 1
constexpr std::size_t kExtBlockGroupNr = 90;    // u16, the group of a backup copy
constexpr std::size_t kExtFeatureCompat = 92;   // u32
constexpr std::size_t kExtFeatureIncompat = 96; // u32
constexpr std::size_t kExtBlocksCountHi = 336;  // u32, with the 64bit feature
constexpr std::uint32_t kExtCompatJournal = 0x4;
constexpr std::uint32_t kExtIncompatExtents = 0x40;
constexpr std::uint32_t kExtIncompat64Bit = 0x80;
constexpr std::uint32_t kExtIncompatFlexBg = 0x200;

bool IsPowerOfTwo(std::uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

std::optional<SignatureHit> NtfsBootSector(const std::uint8_t* p) {
  if (std::memcmp(p + kOemName, "NTFS    ", 8) != 0 || p[kEndSignature] != 0x55 ||
      p[kEndSignature + 1] != 0xAA)
    return std::nullopt;
  const std::uint16_t bytesPerSector = Get16(p, kNtfsBytesPerSector);
  const std::uint64_t total = Get64(p, kNtfsTotalSectors);
  if (bytesPerSector < 256 || bytesPerSector > 4096 || !IsPowerOfTwo(bytesPerSector) ||
      p[kNtfsSectorsPerCluster] == 0 || total == 0 || total >= (1ull << 48))
    return std::nullopt;
  SignatureHit hit;
  hit.kind = SignatureKind::kNtfs;
  hit.guess = "ntfs";
  hit.sizeBytes = (total + 1) * bytesPerSector;
  hit.serial = Get64(p, kNtfsSerial);
  hit.backupBytes = total * bytesPerSector;
  hit.bootRecordBytes = bytesPerSector;
  // Clusters of up to 128 sectors are counted; larger ones are given as a
  // negative power of two of bytes, and their $MFT is not looked for.
  const std::uint64_t mft = Get64(p, kNtfsMftCluster);
  const std::uint8_t perCluster = p[kNtfsSectorsPerCluster];
  if (perCluster <= 0x80 && mft < total && mft * perCluster < total)
    hit.anchorBytes = mft * perCluster * bytesPerSector;
  return hit;
}

std::optional<SignatureHit> ExfatBootSector(const std::uint8_t* p) {
  if (std::memcmp(p + kOemName, "EXFAT   ", 8) != 0 || p[kEndSignature] != 0x55 ||
      p[kEndSignature + 1] != 0xAA)
    return std::nullopt;
  const unsigned shift = p[kExfatSectorShift];
  const std::uint64_t length = Get64(p, kExfatVolumeLength);
  if (shift < 9 || shift > 12 || shift + p[kExfatClusterShift] > 25 || length == 0 ||
      length >= (1ull << 52))
    return std::nullopt;
  SignatureHit hit;
  hit.kind = SignatureKind::kExfat;
  hit.guess = "exfat";
  hit.sizeBytes = length << shift;
  hit.serial = Get32(p, kExfatSerial);
  hit.backupBytes = kExfatBackupSectors << shift;
  hit.bootRecordBytes = kExfatBackupSectors << shift;
  const std::uint64_t fat = Get32(p, kExfatFatOffset);
  if (fat >= 2 * kExfatBackupSectors && fat < length) hit.anchorBytes = fat << shift;
  return hit;
}

// An ext superblock at `sb`, found `at` bytes into the device, from
// `offset` bytes into sector `s`: the volume's own (offset 1024 from its
// first sector) or a backup at the start of a later group's block.
std::optional<SignatureHit> ExtSuperblock(const std::uint8_t* sb, std::uint64_t at,
                                          std::uint32_t sectorSize, std::size_t offset) {
  if (Get16(sb, kExtMagic) != 0xEF53) return std::nullopt;
  const std::uint32_t logBlock = Get32(sb, kExtLogBlockSize);
  if (logBlock > 6 || Get32(sb, kExtRevLevel) > 1 || Get32(sb, kExtInodesCount) == 0 ||
      Get32(sb, kExtInodesPerGroup) == 0)
    return std::nullopt;
  const std::uint64_t blockSize = std::uint64_t{1024} << logBlock;
  const std::uint32_t perGroup = Get32(sb, kExtBlocksPerGroup);
  const std::uint32_t firstData = Get32(sb, kExtFirstDataBlock);
  if (perGroup == 0 || perGroup > 8 * blockSize || firstData != (blockSize == 1024 ? 1u : 0u))
    return std::nullopt;
  const std::uint32_t incompat = Get32(sb, kExtFeatureIncompat);
  std::uint64_t blocks = Get32(sb, kExtBlocksCount);
  if ((incompat & kExtIncompat64Bit) != 0)
    blocks |= static_cast<std::uint64_t>(Get32(sb, kExtBlocksCountHi)) << 32;
  if (blocks == 0 || blocks >= (1ull << 48)) return std::nullopt;

  SignatureHit hit;
  hit.kind = SignatureKind::kExt;
  hit.guess = (incompat & (kExtIncompatExtents | kExtIncompat64Bit | kExtIncompatFlexBg)) != 0
                  ? "ext4"
              : (Get32(sb, kExtFeatureCompat) & kExtCompatJournal) != 0 ? "ext3"
                                                                         : "ext2";
  hit.sizeBytes = blocks * blockSize;
  const std::uint16_t group = Get16(sb, kExtBlockGroupNr);
  if (group == 0) {
    // The volume's own superblock, seen only from the volume's first
    // sector (the other sectors that hold it see it at offset 0 or not
    // at 1024).
    if (offset != kExtSuperblockAt) return std::nullopt;
    return hit;
  }
  // A backup lies at the start of block group * perGroup + firstData. With
  // 1 KiB blocks that is 1024 bytes past a sector start, else at one: each
  // backup is taken from one sector only.
  if ((blockSize == 1024) != (offset == kExtSuperblockAt)) return std::nullopt;
  const std::uint64_t into = (static_cast<std::uint64_t>(group) * perGroup + firstData) * blockSize;
  if (into > at || (at - into) % sectorSize != 0) return std::nullopt;
  const std::uint64_t volumeStart = (at - into) / sectorSize;
  hit.backupDistance = (at - offset) / sectorSize - volumeStart;
  return hit;
}

}  // namespace

bool ExfatBootChecksumHolds(const std::uint8_t* region, std::uint32_t sectorBytes) {
  // The volume flags (106, 107) and the percentage in use (112) change as
  // the volume is used and are left out of the sum.
  const std::size_t summed = std::size_t{11} * sectorBytes;
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < summed; ++i) {
    if (i == 106 || i == 107 || i == 112) continue;
    sum = ((sum & 1u) != 0 ? 0x80000000u : 0u) + (sum >> 1) + region[i];
  }
  for (std::size_t i = summed; i + 4 <= summed + sectorBytes; i += 4)
    if (Get32(region, i) != sum) return false;
  return true;
}

std::optional<SignatureHit> FindSignature(const std::uint8_t* window, std::uint64_t windowFirst,
                                          std::uint64_t windowSectors, std::uint32_t sectorSize,
                                          std::uint64_t s) {
  if (sectorSize < 512) return std::nullopt;
  const std::uint64_t into = (s - windowFirst) * sectorSize;
  const std::uint64_t held = windowSectors * sectorSize - into;  // bytes from s to the window's end
  const std::uint8_t* p = window + into;
  if (auto hit = NtfsBootSector(p)) return hit;
  if (auto hit = ExfatBootSector(p)) return hit;
  for (const std::size_t offset : {kExtSuperblockAt, std::size_t{0}}) {
    if (held < offset + kExtSuperblockBytes) continue;
    if (auto hit = ExtSuperblock(p + offset, s * sectorSize + offset, sectorSize, offset))
      return hit;
  }
  return std::nullopt;
}

}  // namespace fatprobe
