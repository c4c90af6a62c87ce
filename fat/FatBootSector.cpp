#include "FatBootSector.h"

#include <algorithm>
#include <cstring>

using kv::boot::RootDirectorySectors;

namespace {

constexpr std::uint32_t kFat12MaxClusters = 4085;   // below: FAT12-sized
constexpr std::uint32_t kFat16MaxClusters = 65525;  // below: FAT16-sized
constexpr std::uint32_t kFat32MaxClusters = 0x0FFFFFF0;

constexpr std::uint8_t kBitLockerPatternBytes[kv::boot::kBitLockerPatternSize] = {
    0x78, 0x78, 0x78, 0x78, 0x78, 0x78, 0x78, 0x78,  // eight 0x78
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // nineteen 0xFF
    0x00, 0x1F, 0x2C};

bool IsClusterSize(std::uint8_t sectorsPerCluster) noexcept {
  // One of 1, 2, 4, ..., 128: a non-zero power of two in a byte.
  return sectorsPerCluster != 0 && (sectorsPerCluster & (sectorsPerCluster - 1)) == 0;
}

template <std::size_t N>
bool BytesAre(const std::array<std::uint8_t, N>& bytes, const char (&text)[N + 1]) noexcept {
  return std::memcmp(bytes.data(), text, N) == 0;
}

bool HasBitLockerPattern(const Bpb& bpb) noexcept {
  // Nearly every sector fails at the first byte; testing it inline spares
  // each analysis a call to the library's compare.
  if (bpb.bitLockerPattern[0] != kBitLockerPatternBytes[0]) return false;
  return std::equal(bpb.bitLockerPattern.begin(), bpb.bitLockerPattern.end(),
                    std::begin(kBitLockerPatternBytes));
}

}  // namespace

bool CFatBootSector::PassesCommonTests() const noexcept {
  const bool jumpOk = bpb.jumpByte0 == 0xEB ? bpb.jumpByte2 == 0x90 : bpb.jumpByte0 == 0xE9;
  return jumpOk && bpb.numberOfFats != 0 && IsClusterSize(bpb.sectorsPerCluster) &&
         bpb.endSignature0 == 0x55 && bpb.endSignature1 == 0xAA;
}

bool CFatBootSector::IsFat12() const noexcept {
  return PassesCommonTests() && bpb.sectorsPerFat16 >= 1 && bpb.sectorsPerFat16 <= 200;
}

bool CFatBootSector::IsFat16() const noexcept {
  return PassesCommonTests() && bpb.sectorsPerFat16 != 0;
}

bool CFatBootSector::IsFat32() const noexcept {
  return PassesCommonTests() && BytesAre(bpb.fat32TypeText, "FAT32   ") &&
         bpb.sectorsPerFat32 != 0;
}

void CFatBootSector::Classify() noexcept {
  if (BytesAre(bpb.oemName, "-FVE-FS-") || HasBitLockerPattern(bpb)) {
    type = VT_BITLOCKER;
    return;
  }
  const std::uint32_t fatSize = bpb.sectorsPerFat16 != 0 ? bpb.sectorsPerFat16 : bpb.sectorsPerFat32;
  const std::uint32_t totalSectors =
      bpb.totalSectors32 != 0 ? bpb.totalSectors32 : bpb.totalSectors16;
  if (bpb.bytesPerSector == 0 || bpb.sectorsPerCluster == 0 || (bpb.bytesPerSector & 0x1FF) != 0) {
    type = VT_UNKNOWN;
    return;
  }
  // Unsigned 32-bit throughout: metadata larger than the total wraps to a
  // huge data area and so to a cluster count past every band.
  const std::uint32_t dataSectors = totalSectors - RootDirectorySectors(bpb, bpb.bytesPerSector) -
                                    static_cast<std::uint32_t>(bpb.numberOfFats) * fatSize -
                                    bpb.reservedSectors;
  const std::uint32_t clusters = dataSectors / bpb.sectorsPerCluster;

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
  const std::uint32_t fats = bpb.numberOfFats;
  const std::uint32_t reserved = bpb.reservedSectors;
  const std::uint32_t bytesPerSector = bpb.bytesPerSector;
  // Only Classify sets types 1 to 3, after checking bytes per sector; refuse
  // rather than divide by zero if a caller breaks that order.
  if (bytesPerSector == 0) return false;
  if (fats != 1 && fats != 2) return false;
  if (!IsClusterSize(bpb.sectorsPerCluster) || reserved == 0) return false;

  if (t == VT_FAT32) {
    const std::uint32_t fatSize = bpb.sectorsPerFat32;
    const std::uint32_t total = bpb.totalSectors32;
    return fatSize != 0 && bpb.rootCluster != 0 && total != 0 &&
           fatSize <= 0x40000000u / bytesPerSector &&
           reserved + 65520u + fats * fatSize < total;  // u32, as the layout rule states
  }
  const std::uint32_t fatSize = bpb.sectorsPerFat16;
  const std::uint32_t total16 = bpb.totalSectors16;
  const std::uint32_t total32 = bpb.totalSectors32;
  if (fatSize == 0 || fatSize > 512 || bpb.rootEntries == 0) return false;
  if (total16 == 0 && total32 == 0) return false;
  if (total16 != 0 && total32 != 0 && total16 != total32) return false;
  const std::uint32_t metadata = RootDirectorySectors(bpb, bytesPerSector) + fats * fatSize + reserved;
  if (total16 != 0) return metadata < total16;
  return metadata + 4084u < total32;
}
