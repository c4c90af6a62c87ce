// The fields of a FAT boot sector that fatprobe reads itself, by offset,
// each with its width; read through Bytes.h's little-endian getters.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Bytes.h"

namespace fatprobe::fat {

constexpr std::size_t kJump = 0;               // u8, 0xEB or 0xE9
constexpr std::size_t kOemName = 3;            // 8 bytes, the formatting system's name
constexpr std::size_t kBytesPerSector = 11;    // u16
constexpr std::size_t kSectorsPerCluster = 13; // u8
constexpr std::size_t kReservedSectors = 14;   // u16, in the volume's sectors
constexpr std::size_t kNumberOfFats = 16;      // u8
constexpr std::size_t kMedia = 21;             // u8, repeated in the first FAT entry
constexpr std::size_t kRootEntries = 17;       // u16, 32-byte entries
constexpr std::size_t kTotalSectors16 = 19;    // u16; 0 when the u32 field holds the count
constexpr std::size_t kSectorsPerFat16 = 22;   // u16; 0 on FAT32
constexpr std::size_t kHiddenSectors = 28;     // u32, the sectors before the volume
constexpr std::size_t kTotalSectors32 = 32;    // u32
constexpr std::size_t kSectorsPerFat32 = 36;   // u32
constexpr std::size_t kBackupBootSector = 50;  // u16, FAT32 only
// The extended fields: a signature byte (0x29 when the label and the file
// system type follow), then the serial and the 11-byte label.
constexpr std::size_t kExtendedSignature16 = 38;  // u8, FAT12 and FAT16
constexpr std::size_t kBootLabel16 = 43;          // 11 bytes
constexpr std::size_t kExtendedSignature32 = 66;  // u8, FAT32
constexpr std::size_t kBootLabel32 = 71;          // 11 bytes
constexpr std::size_t kFileSystemType32 = 82;     // 8 bytes, "FAT32   "
constexpr std::size_t kBootLabelBytes = 11;
constexpr std::uint8_t kExtendedSignature = 0x29;
constexpr std::size_t kEndSignature = 510;     // 0x55 0xAA
constexpr std::uint32_t kDirectoryEntryBytes = 32;

// The areas of a FAT volume as its boot sector gives them, in the volume's
// own sectors: the reserved sectors, the FATs, the root directory (none on
// FAT32) and then the data area.
struct Areas {
  std::uint32_t bytesPerSector = 0;
  std::uint32_t reservedSectors = 0;
  std::uint32_t numberOfFats = 0;
  std::uint64_t sectorsPerFat = 0;  // the 16-bit field, or the 32-bit one where it is 0
  std::uint64_t rootSectors = 0;    // root entries x 32 bytes, rounded up to whole sectors
  std::uint64_t FatsEnd() const noexcept { return reservedSectors + numberOfFats * sectorsPerFat; }
  std::uint64_t FirstDataSector() const noexcept { return FatsEnd() + rootSectors; }
};

// `boot` holds at least 512 bytes.
inline Areas AreasOf(const std::uint8_t* boot) noexcept {
  Areas a;
  a.bytesPerSector = Get16(boot, kBytesPerSector);
  a.reservedSectors = Get16(boot, kReservedSectors);
  a.numberOfFats = boot[kNumberOfFats];
  const std::uint16_t fat16Size = Get16(boot, kSectorsPerFat16);
  a.sectorsPerFat = fat16Size != 0 ? fat16Size : Get32(boot, kSectorsPerFat32);
  const std::uint64_t rootBytes = std::uint64_t{Get16(boot, kRootEntries)} * kDirectoryEntryBytes;
  a.rootSectors =
      a.bytesPerSector == 0 ? 0 : (rootBytes + a.bytesPerSector - 1) / a.bytesPerSector;
  return a;
}

}  // namespace fatprobe::fat
