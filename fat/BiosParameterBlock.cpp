/*
 * Copies a boot sector's fields into a Bpb by value and checks none of them, so the result
 * outlives the sector's buffer and zero or absurd values reach the callers.
 */
#include "BiosParameterBlock.h"

#include <cstring>

#include "LittleEndian.h"

namespace {

// Nothing checks the range: offset + N must stay within the sector. The furthest use ends at 480 +
// 30 = 510.
template <std::size_t N>
std::array<std::uint8_t, N> BytesAt(const std::uint8_t* sector, std::size_t offset) noexcept {
  std::array<std::uint8_t, N> bytes;
  std::memcpy(bytes.data(), sector + offset, N);
  return bytes;
}

}  // namespace

Bpb ReadBpb(const std::uint8_t* sector) noexcept {
  using namespace kv::boot;
  using kv::le16;
  using kv::le32;
  using kv::le8;
  // Starts uninitialised, so a field added to Bpb is indeterminate until it is assigned below.
  Bpb bpb;
  bpb.jumpByte0 = le8(sector, kJumpByte0);
  bpb.jumpByte2 = le8(sector, kJumpByte2);
  bpb.oemName = BytesAt<8>(sector, kOemName);
  bpb.bytesPerSector = le16(sector, kBytesPerSector);
  bpb.sectorsPerCluster = le8(sector, kSectorsPerCluster);
  bpb.reservedSectors = le16(sector, kReservedSectors);
  bpb.numberOfFats = le8(sector, kNumberOfFats);
  bpb.rootEntries = le16(sector, kRootEntries);
  bpb.totalSectors16 = le16(sector, kTotalSectors16);
  bpb.sectorsPerFat16 = le16(sector, kSectorsPerFat16);
  bpb.totalSectors32 = le32(sector, kTotalSectors32);
  bpb.sectorsPerFat32 = le32(sector, kSectorsPerFat32);
  // Bytes 38 and 39 also belong to sectorsPerFat32 (36 to 39); both readings are kept because the
  // FAT type is not yet known.
  bpb.bootSignature16 = le8(sector, kBootSignature16);
  bpb.serial16 = le32(sector, kSerial16);
  bpb.rootCluster = le32(sector, kRootCluster);
  bpb.bootSignature32 = le8(sector, kBootSignature32);
  bpb.serial32 = le32(sector, kSerial32);
  bpb.fat32TypeText = BytesAt<8>(sector, kFat32TypeText);
  bpb.bitLockerPattern = BytesAt<kBitLockerPatternSize>(sector, kBitLockerPattern);
  bpb.endSignature0 = le8(sector, kEndSignature0);
  bpb.endSignature1 = le8(sector, kEndSignature1);
  return bpb;
}
