// The boot sector's fields, decoded once. ReadBpb reads every field that the
// classification, the layout check, the analyser and the label search use
// from one sector of at least kBootSectorSize bytes; they read the named
// fields of the result and never an offset of the sector again.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kv::boot {

// Every field lies within the first 512 bytes of the sector.
inline constexpr std::size_t kBootSectorSize = 512;

// Field offsets of the boot sector and its BIOS parameter block.
inline constexpr std::size_t kJumpByte0 = 0;            // u8, first byte of the jump
inline constexpr std::size_t kJumpByte2 = 2;            // u8, third byte of the jump
inline constexpr std::size_t kOemName = 3;              // 8 bytes
inline constexpr std::size_t kBytesPerSector = 11;      // u16, bytes
inline constexpr std::size_t kSectorsPerCluster = 13;   // u8, sectors
inline constexpr std::size_t kReservedSectors = 14;     // u16, sectors
inline constexpr std::size_t kNumberOfFats = 16;        // u8
inline constexpr std::size_t kRootEntries = 17;         // u16, 32-byte entries
inline constexpr std::size_t kTotalSectors16 = 19;      // u16, sectors
inline constexpr std::size_t kSectorsPerFat16 = 22;     // u16, sectors
inline constexpr std::size_t kTotalSectors32 = 32;      // u32, sectors
inline constexpr std::size_t kSectorsPerFat32 = 36;     // u32, sectors
inline constexpr std::size_t kBootSignature16 = 38;     // u8, 0x28 or 0x29: serial follows
inline constexpr std::size_t kSerial16 = 39;            // u32, FAT12/FAT16 volume serial
inline constexpr std::size_t kRootCluster = 44;         // u32, FAT32 first root cluster
inline constexpr std::size_t kBootSignature32 = 66;     // u8, 0x28 or 0x29: serial follows
inline constexpr std::size_t kSerial32 = 67;            // u32, FAT32 volume serial
inline constexpr std::size_t kFat32TypeText = 82;       // 8 bytes, "FAT32   "
inline constexpr std::size_t kBitLockerPattern = 480;   // 30 bytes
inline constexpr std::size_t kBitLockerPatternSize = 30;
inline constexpr std::size_t kEndSignature0 = 510;      // u8, 0x55
inline constexpr std::size_t kEndSignature1 = 511;      // u8, 0xAA

}  // namespace kv::boot

// One boot sector's fields as plain values, named as on the disk.
struct Bpb {
  std::uint8_t jumpByte0;
  std::uint8_t jumpByte2;
  std::array<std::uint8_t, 8> oemName;
  std::uint16_t bytesPerSector;
  std::uint8_t sectorsPerCluster;
  std::uint16_t reservedSectors;
  std::uint8_t numberOfFats;
  std::uint16_t rootEntries;
  std::uint16_t totalSectors16;
  std::uint16_t sectorsPerFat16;
  std::uint32_t totalSectors32;
  std::uint32_t sectorsPerFat32;
  std::uint8_t bootSignature16;
  std::uint32_t serial16;
  std::uint32_t rootCluster;
  std::uint8_t bootSignature32;
  std::uint32_t serial32;
  std::array<std::uint8_t, 8> fat32TypeText;
  std::array<std::uint8_t, kv::boot::kBitLockerPatternSize> bitLockerPattern;
  std::uint8_t endSignature0;
  std::uint8_t endSignature1;
};

// Decodes the fields of `sector`, which holds at least kBootSectorSize bytes.
Bpb ReadBpb(const std::uint8_t* sector) noexcept;

namespace kv::boot {

// Root directory sectors: root entries x 32 bytes / `sectorSize`, rounded
// down, in unsigned 32 bits. The caller makes sure `sectorSize` is not 0.
inline std::uint32_t RootDirectorySectors(const Bpb& bpb, std::uint32_t sectorSize) noexcept {
  return (static_cast<std::uint32_t>(bpb.rootEntries) * 32u) / sectorSize;
}

// Whether the volume has an extended boot record: only then does the serial
// field hold a serial number (before it, the bytes are boot code).
inline bool HasExtendedBootRecord(std::uint8_t bootSignature) noexcept {
  return bootSignature == 0x28 || bootSignature == 0x29;
}

// How many device sectors make one of the volume's sectors: k when the
// volume's bytes per sector is k (2 or more) times the device's sector size,
// otherwise 1.
inline std::uint32_t DeviceSectorsPerVolumeSector(std::uint32_t bytesPerSector,
                                                  std::uint32_t deviceSectorSize) noexcept {
  if (deviceSectorSize == 0 || bytesPerSector <= deviceSectorSize ||
      bytesPerSector % deviceSectorSize != 0)
    return 1;
  return bytesPerSector / deviceSectorSize;
}

}  // namespace kv::boot
