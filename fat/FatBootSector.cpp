#include "FatBootSector.h"

#include <cstring>

#include "LittleEndian.h"

using namespace kv::boot;
using kv::le16;
using kv::le32;
using kv::le8;

namespace {

constexpr std::uint32_t kFat12MaxClusters = 4085;   // below: FAT12-sized
constexpr std::uint32_t kFat16MaxClusters = 65525;  // below: FAT16-sized
constexpr std::uint32_t kFat32MaxClusters = 0x0FFFFFF0;

bool IsClusterSize(std::uint8_t sectorsPerCluster) noexcept {
  // One of 1, 2, 4, ..., 128: a non-zero power of two in a byte.
  return sectorsPerCluster != 0 && (sectorsPerCluster & (sectorsPerCluster - 1)) == 0;
}

bool BytesAre(const std::uint8_t* data, std::size_t offset, const char* text,
              std::size_t length) noexcept {
  return std::memcmp(data + offset, text, length) == 0;
}

bool HasBitLockerPattern(const std::uint8_t* data) noexcept {
  const std::uint8_t* p = data + kBitLockerPattern;
  for (int i = 0; i < 8; ++i)
    if (p[i] != 0x78) return false;
  for (int i = 8; i < 27; ++i)
    if (p[i] != 0xFF) return false;
  return p[27] == 0x00 && p[28] == 0x1F && p[29] == 0x2C;
}

}  // namespace

bool CFatBootSector::PassesCommonTests() const noexcept {
  const std::uint8_t jump = le8(data, kJumpByte0);
  const bool jumpOk = jump == 0xEB ? le8(data, kJumpByte2) == 0x90 : jump == 0xE9;
  return jumpOk && le8(data, kNumberOfFats) != 0 && IsClusterSize(le8(data, kSectorsPerCluster)) &&
         le8(data, kEndSignature0) == 0x55 && le8(data, kEndSignature1) == 0xAA;
}

bool CFatBootSector::IsFat12() const noexcept {
  const std::uint16_t fatSize = le16(data, kSectorsPerFat16);
  return PassesCommonTests() && fatSize >= 1 && fatSize <= 200;
}

bool CFatBootSector::IsFat16() const noexcept {
  return PassesCommonTests() && le16(data, kSectorsPerFat16) != 0;
}

bool CFatBootSector::IsFat32() const noexcept {
  return PassesCommonTests() && BytesAre(data, kFat32TypeText, "FAT32   ", 8) &&
         le32(data, kSectorsPerFat32) != 0;
}

std::uint32_t CFatBootSector::RootDirectorySectors() const noexcept {
  // Callers have checked that bytes per sector is a non-zero multiple of 512.
  return (static_cast<std::uint32_t>(le16(data, kRootEntries)) * 32u) / le16(data, kBytesPerSector);
}

void CFatBootSector::Classify() noexcept {
  if (BytesAre(data, kOemName, "-FVE-FS-", 8) || HasBitLockerPattern(data)) {
    type = VT_BITLOCKER;
    return;
  }
  const std::uint16_t fat16 = le16(data, kSectorsPerFat16);
  const std::uint32_t fatSize = fat16 != 0 ? fat16 : le32(data, kSectorsPerFat32);
  const std::uint32_t total32 = le32(data, kTotalSectors32);
  const std::uint32_t totalSectors = total32 != 0 ? total32 : le16(data, kTotalSectors16);
  const std::uint16_t bytesPerSector = le16(data, kBytesPerSector);
  const std::uint8_t sectorsPerCluster = le8(data, kSectorsPerCluster);
  if (bytesPerSector == 0 || sectorsPerCluster == 0 || (bytesPerSector & 0x1FF) != 0) {
    type = VT_UNKNOWN;
    return;
  }
  // Unsigned 32-bit throughout: metadata larger than the total wraps to a
  // huge data area and so to a cluster count past every band.
  const std::uint32_t dataSectors = totalSectors - RootDirectorySectors() -
                                    static_cast<std::uint32_t>(le8(data, kNumberOfFats)) * fatSize -
                                    le16(data, kReservedSectors);
  const std::uint32_t clusters = dataSectors / sectorsPerCluster;

  type = VT_UNKNOWN;
  if (clusters < kFat12MaxClusters) {
    if (IsFat12()) type = VT_FAT12;
    else if (IsFat16()) type = VT_FAT16;
    else if (IsFat32()) type = VT_FAT32;
  } else if (clusters < kFat16MaxClusters) {
    if (IsFat16()) type = VT_FAT16;
    else if (IsFat32()) type = VT_FAT32;
    else if (IsFat12()) type = VT_FAT12;
  } else if (clusters < kFat32MaxClusters) {
    if (IsFat32()) type = VT_FAT32;
    else if (IsFat16()) type = VT_FAT16;
    else if (IsFat12()) type = VT_FAT12;
  }
}

bool CFatBootSector::IsPlausible(VolumeType t) const noexcept {
  if (t != VT_FAT12 && t != VT_FAT16 && t != VT_FAT32) return true;
  const std::uint32_t fats = le8(data, kNumberOfFats);
  const std::uint32_t reserved = le16(data, kReservedSectors);
  const std::uint32_t bytesPerSector = le16(data, kBytesPerSector);
  // Only Classify sets types 1 to 3, after checking bytes per sector; refuse
  // rather than divide by zero if a caller breaks that order.
  if (bytesPerSector == 0) return false;
  if (fats != 1 && fats != 2) return false;
  if (!IsClusterSize(le8(data, kSectorsPerCluster)) || reserved == 0) return false;

  if (t == VT_FAT32) {
    const std::uint32_t fatSize = le32(data, kSectorsPerFat32);
    const std::uint32_t total = le32(data, kTotalSectors32);
    return fatSize != 0 && le32(data, kRootCluster) != 0 && total != 0 &&
           fatSize <= 0x40000000u / bytesPerSector &&
           reserved + 65520u + fats * fatSize < total;  // u32, as the layout rule states
  }
  const std::uint32_t fatSize = le16(data, kSectorsPerFat16);
  const std::uint32_t total16 = le16(data, kTotalSectors16);
  const std::uint32_t total32 = le32(data, kTotalSectors32);
  if (fatSize == 0 || fatSize > 512 || le16(data, kRootEntries) == 0) return false;
  if (total16 == 0 && total32 == 0) return false;
  if (total16 != 0 && total32 != 0 && total16 != total32) return false;
  const std::uint32_t metadata = RootDirectorySectors() + fats * fatSize + reserved;
  if (total16 != 0) return metadata < total16;
  return metadata + 4084u < total32;
}
