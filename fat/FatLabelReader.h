// The search for the volume label in a FAT root directory: the first entry
// whose attribute byte is exactly 0x08. FAT12 and FAT16 keep the root in a
// fixed run of sectors after the FATs; FAT32 keeps it in a cluster chain
// followed through the first FAT. Every entry met on the way is checked by
// CFatDirEntry::IsValid, whose date and time checks follow the module's
// options. The search reads the device only, one cluster-sized block at a
// time, and writes the label buffer only when it finds a label.
#pragma once

#include <cstddef>
#include <cstdint>

#include "FatBootSector.h"
#include "IStorageDevice.h"

namespace kv::dir {

// Directory entry field offsets (32-byte entries).
inline constexpr std::size_t kEntrySize = 32;
inline constexpr std::size_t kName = 0;            // 11 bytes, 8 + 3 padded with spaces
inline constexpr std::size_t kNameLength = 11;
inline constexpr std::size_t kAttributes = 11;     // u8
inline constexpr std::size_t kCreationTime = 14;   // u16
inline constexpr std::size_t kCreationDate = 16;   // u16
inline constexpr std::size_t kAccessDate = 18;     // u16
inline constexpr std::size_t kWriteTime = 22;      // u16
inline constexpr std::size_t kWriteDate = 24;      // u16

inline constexpr std::uint8_t kAttrVolumeLabel = 0x08;
inline constexpr std::uint8_t kAttrLongName = 0x0F;
inline constexpr std::uint8_t kAttrInvalidBit = 0x40;
inline constexpr std::uint8_t kDeleted = 0xE5;
inline constexpr std::uint8_t kEscapedE5 = 0x05;  // a first name byte 0x05 stands for 0xE5

}  // namespace kv::dir

class CFatDirEntry {
 public:
  explicit CFatDirEntry(const std::uint8_t* bytes) noexcept : entry(bytes) {}
  bool IsValid() const noexcept;

  const std::uint8_t* entry;
};

// First sector of a FAT32 cluster, counted from the start of the device.
std::uint64_t ClusterToSector(std::uint64_t volumeStart, const CFatBootSector& boot,
                              std::uint64_t cluster) noexcept;

class CFatLabelReader {
 public:
  explicit CFatLabelReader(IStorageDevice* dev) noexcept : device(dev) {}

  // The label buffer holds at least 12 bytes (the analyser's holds 33).
  // `volumeStart` is a device sector; `firstSector` is `volumeStart` plus a
  // distance in the volume's own sectors. Every read is made in the
  // device's sectors, at the device's sector size: where the volume's
  // sectors are larger (k device sectors each) a block is k times as many
  // device sectors; where they are smaller, the device sectors that cover
  // the block are read and the block taken from inside them. Where the two
  // sizes agree, the sector numbers are used as they stand.
  bool ScanBlockForLabel(std::uint64_t volumeStart, std::uint64_t firstSector,
                         const CFatBootSector& boot, char* label);
  bool FindLabelInFixedRoot(std::uint64_t volumeStart, const CFatBootSector& boot, char* label);
  bool FindLabelInRootChain(std::uint64_t volumeStart, const CFatBootSector& boot, char* label);

  IStorageDevice* device;
};
