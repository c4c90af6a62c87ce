// Classification of one boot sector: FAT12, FAT16, FAT32, BitLocker or not
// recognised, and the per-type layout check. A view over a buffer of at
// least kBootSectorSize bytes that the caller owns; nothing here reads a
// device, allocates or throws.
#pragma once

#include <cstddef>
#include <cstdint>

#include "VolumeType.h"

namespace kv::boot {

// Every test reads within the first 512 bytes of the sector.
inline constexpr std::size_t kBootSectorSize = 512;

// Field offsets of the boot sector and its BIOS parameter block.
inline constexpr std::size_t kJumpByte0 = 0;           // u8, first byte of the jump
inline constexpr std::size_t kJumpByte2 = 2;           // u8, third byte of the jump
inline constexpr std::size_t kOemName = 3;             // 8 bytes
inline constexpr std::size_t kBytesPerSector = 11;     // u16, bytes
inline constexpr std::size_t kSectorsPerCluster = 13;  // u8, sectors
inline constexpr std::size_t kReservedSectors = 14;    // u16, sectors
inline constexpr std::size_t kNumberOfFats = 16;       // u8
inline constexpr std::size_t kRootEntries = 17;        // u16, 32-byte entries
inline constexpr std::size_t kTotalSectors16 = 19;     // u16, sectors
inline constexpr std::size_t kSectorsPerFat16 = 22;    // u16, sectors
inline constexpr std::size_t kTotalSectors32 = 32;     // u32, sectors
inline constexpr std::size_t kSectorsPerFat32 = 36;    // u32, sectors
inline constexpr std::size_t kSerial16 = 39;           // u32, FAT12/FAT16 volume serial
inline constexpr std::size_t kRootCluster = 44;        // u32, FAT32 first root cluster
inline constexpr std::size_t kSerial32 = 67;           // u32, FAT32 volume serial
inline constexpr std::size_t kFat32TypeText = 82;      // 8 bytes, "FAT32   "
inline constexpr std::size_t kBitLockerPattern = 480;  // 30 bytes
inline constexpr std::size_t kEndSignature0 = 510;     // u8, 0x55
inline constexpr std::size_t kEndSignature1 = 511;     // u8, 0xAA

}  // namespace kv::boot

class CFatBootSector {
 public:
  explicit CFatBootSector(const std::uint8_t* sector) noexcept : data(sector), type(VT_UNKNOWN) {}

  // Sets `type` to VT_FAT12, VT_FAT16, VT_FAT32, VT_BITLOCKER or VT_UNKNOWN.
  void Classify() noexcept;
  // The layout check for `t`; call it with the type Classify set.
  bool IsPlausible(VolumeType t) const noexcept;
  bool IsFat12() const noexcept;
  bool IsFat16() const noexcept;
  bool IsFat32() const noexcept;

  const std::uint8_t* data;
  VolumeType type;

 private:
  bool PassesCommonTests() const noexcept;
  std::uint32_t RootDirectorySectors() const noexcept;
};
