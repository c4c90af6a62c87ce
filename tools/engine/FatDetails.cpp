/*
 * Copies the fields of one FAT boot sector into a FatDetails, works out the volume's ranges and
 * cluster count from them, then follows them to the FSInfo sector, the backup boot sector and the
 * first FAT. ReadBytes turns each byte offset into whole device sectors, so the volume's sector
 * size may differ from the device's. Only an unreadable boot sector ends the work; a later read
 * that fails leaves its own fields unset. The cluster count has to be known before the FSInfo
 * counts are judged against it.
 */
#include "FatDetails.h"

#include <algorithm>
#include <cstring>

#include "Bytes.h"
#include "FatBootFields.h"

namespace fatprobe {

namespace {

constexpr std::size_t kFsInfoSector = 48;  // u16, FAT32 only
// The FSInfo sector: its three signatures and the two counts.
constexpr std::size_t kFsInfoLead = 0;      // u32 0x41615252
constexpr std::size_t kFsInfoStruct = 484;  // u32 0x61417272
constexpr std::size_t kFsInfoFree = 488;    // u32, 0xFFFFFFFF: unknown
constexpr std::size_t kFsInfoNext = 492;    // u32, 0xFFFFFFFF: unknown
constexpr std::size_t kFsInfoTrail = 508;   // u32 0xAA550000
constexpr std::uint32_t kUnknown = 0xFFFFFFFF;

std::string TrimmedBytes(const std::uint8_t* p, std::size_t n) {
  // The field has a fixed length and no terminator, so the length is passed in. Only the tail is
  // cut: a leading or inner space stays, and a field of blanks becomes empty.
  std::string s(reinterpret_cast<const char*>(p), n);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

// `bytes` bytes at byte `offset` of the device, read in whole device
// sectors; false when any of them cannot be read. The reads asked for here
// are a few sectors at most.
bool ReadBytes(HostDevice& device, std::uint64_t offset, std::size_t bytes,
               std::vector<std::uint8_t>& out) {
  const std::uint32_t size = device.SectorSize();
  // Zero bytes would put the last byte before the first, and a sum past 64 bits would wrap to a
  // low sector.
  if (bytes == 0 || offset > UINT64_MAX - bytes) return false;
  const std::uint64_t first = offset / size;
  // With 512-byte sectors, 512 bytes at offset 1000 touch sectors 1 and 2 (1511 / 512 = 2); both
  // are read and the first 488 bytes skipped.
  const std::uint64_t last = (offset + bytes - 1) / size;
  if (last >= device.SectorCount()) return false;
  std::vector<std::uint8_t> sectors(static_cast<std::size_t>((last - first + 1) * size));
  if (!device.ReadDeviceSectors(first, last - first + 1, sectors.data())) return false;
  const std::size_t skip = static_cast<std::size_t>(offset - first * size);
  out.assign(sectors.begin() + skip, sectors.begin() + skip + bytes);
  return true;
}

}  // namespace

std::optional<FatDetails> ReadFatDetails(HostDevice& device, const VolumeFacts& facts,
                                         std::uint64_t bootSectorAt) {
  const std::uint32_t deviceSize = device.SectorSize();
  std::vector<std::uint8_t> boot;
  if (!ReadBytes(device, bootSectorAt * deviceSize, 512, boot)) return std::nullopt;
  const std::uint8_t* b = boot.data();
  FatDetails d;
  const bool fat32 = facts.type == VolumeType::VT_FAT32;
  d.oemName = TrimmedBytes(b + fat::kOemName, 8);
  d.media = b[fat::kMedia];
  const fat::Areas areas = fat::AreasOf(b);
  d.bytesPerSector = areas.bytesPerSector;
  d.sectorsPerCluster = b[fat::kSectorsPerCluster];
  d.reservedSectors = areas.reservedSectors;
  d.numberOfFats = areas.numberOfFats;
  d.rootEntries = Get16(b, fat::kRootEntries);
  const std::uint16_t total16 = Get16(b, fat::kTotalSectors16);
  // The 32-bit total counts only where the 16-bit one is 0.
  d.totalSectors = total16 != 0 ? total16 : Get32(b, fat::kTotalSectors32);
  d.sectorsPerFat = areas.sectorsPerFat;
  d.hiddenSectors = Get32(b, fat::kHiddenSectors);

  // FAT32 keeps its extended fields at other offsets than FAT12 and FAT16, so the type decides
  // where to look. Without the signature the label bytes mean nothing and bootLabel stays absent.
  const std::size_t sigAt = fat32 ? fat::kExtendedSignature32 : fat::kExtendedSignature16;
  const std::size_t labelAt = fat32 ? fat::kBootLabel32 : fat::kBootLabel16;
  if (b[sigAt] == fat::kExtendedSignature)
    d.bootLabel = TrimmedBytes(b + labelAt, fat::kBootLabelBytes);

  // The ranges, in the volume's sectors; the volume's sector size is its
  // own (the module accepted it), the byte offsets below follow from it.
  const std::uint64_t bps = areas.bytesPerSector;
  const std::uint64_t reserved = areas.reservedSectors;
  const std::uint64_t fatEnd = areas.FatsEnd();
  const std::uint64_t rootSectors = areas.rootSectors;
  const std::uint64_t dataStart = areas.FirstDataSector();
  // Both ends of a range are inclusive, so an empty area must be left out: its last sector would
  // fall before its first. With 32 reserved sectors and two FATs of 1000, FAT 1 is 32-1031, FAT 2
  // is 1032-2031, and what follows starts at 2032.
  if (reserved != 0) d.ranges.push_back({"reserved", 0, reserved - 1});
  for (std::uint32_t i = 0; i < d.numberOfFats && d.sectorsPerFat != 0; ++i) {
    const std::uint64_t first = reserved + std::uint64_t{i} * d.sectorsPerFat;
    d.ranges.push_back({"FAT " + std::to_string(i + 1), first, first + d.sectorsPerFat - 1});
  }
  if (rootSectors != 0) d.ranges.push_back({"root directory", fatEnd, dataStart - 1});
  if (d.totalSectors > dataStart) {
    d.ranges.push_back({"data area", dataStart, d.totalSectors - 1});
    // Sectors too few to fill a cluster are dropped: 100005 sectors with data from 2032 and 8 per
    // cluster give 12246 clusters, 5 sectors left over.
    if (d.sectorsPerCluster != 0) d.clusters = (d.totalSectors - dataStart) / d.sectorsPerCluster;
  }

  // Counted from the volume's true start, not from bootSectorAt, which may be that of the backup.
  const std::uint64_t volumeByte = facts.start * deviceSize;
  if (fat32) {
    d.fsInfoSector = Get16(b, kFsInfoSector);
    std::vector<std::uint8_t> info;
    if (*d.fsInfoSector == 0 || *d.fsInfoSector == 0xFFFF) {
      d.fsInfoProblem = "the boot sector names no FSInfo sector";
    } else if (bps < 512 || !ReadBytes(device, volumeByte + *d.fsInfoSector * bps, 512, info)) {
      d.fsInfoProblem = "it cannot be read";
    } else if (Get32(info.data(), kFsInfoLead) != 0x41615252 ||
               Get32(info.data(), kFsInfoStruct) != 0x61417272 ||
               Get32(info.data(), kFsInfoTrail) != 0xAA550000) {
      d.fsInfoProblem = "it lacks its signatures";
    } else {
      // Both counts are kept as read even when a test below finds them implausible.
      d.fsInfoFree = Get32(info.data(), kFsInfoFree);
      d.fsInfoNext = Get32(info.data(), kFsInfoNext);
      // Data clusters are numbered from 2, so 12246 clusters end at number 12247 and a hint of
      // 12248 is refused. An unknown value passes its test.
      if (*d.fsInfoFree != kUnknown && *d.fsInfoFree > d.clusters)
        d.fsInfoProblem = "its free count exceeds the volume's clusters";
      else if (*d.fsInfoNext != kUnknown && (*d.fsInfoNext < 2 || *d.fsInfoNext > d.clusters + 1))
        d.fsInfoProblem = "its next free cluster lies outside the data area";
      else
        d.fsInfoPlausible = true;
    }
    d.backupBootSector = Get16(b, fat::kBackupBootSector);
    std::vector<std::uint8_t> backup;
    if (*d.backupBootSector != 0 && *d.backupBootSector != 0xFFFF && bps >= 512 &&
        ReadBytes(device, volumeByte + *d.backupBootSector * bps, 512, backup))
      d.backupMatches = backup == boot;
  }

  // The second FAT entry, in the first sector of the first FAT.
  std::vector<std::uint8_t> fatStart;
  // Eight bytes hold the second entry of either kind: bytes 2-3 on FAT16, 4-7 on FAT32.
  if (facts.type != VolumeType::VT_FAT12 && d.sectorsPerFat != 0 && bps >= 512 &&
      ReadBytes(device, volumeByte + reserved * bps, 8, fatStart)) {
    if (fat32) {
      // The top four bits of a FAT32 entry are reserved and do not belong to its value.
      const std::uint32_t entry = Get32(fatStart.data(), 4) & 0x0FFFFFFF;
      d.fatEntry1 = entry;
      // A set bit means all is well, so the test is for a clear one: 0x0FFFFFFF is neither dirty
      // nor in error, 0x07FFFFFF lacks bit 27 and is dirty.
      d.dirty = (entry & (1u << 27)) == 0;
      d.hardError = (entry & (1u << 26)) == 0;
    } else {
      const std::uint32_t entry = Get16(fatStart.data(), 2);
      d.fatEntry1 = entry;
      d.dirty = (entry & (1u << 15)) == 0;
      d.hardError = (entry & (1u << 14)) == 0;
    }
  }
  return d;
}

}  // namespace fatprobe
