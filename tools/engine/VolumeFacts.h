// What the analyser module said about one sector, with the boot-sector
// fields fatprobe reads itself: one row of a report, as data.
#pragma once

#include <cstdint>
#include <string>

#include <KvFatAnalyser.h>

namespace fatprobe {

inline bool IsFatType(VolumeType type) noexcept {
  return type == VolumeType::VT_FAT12 || type == VolumeType::VT_FAT16 ||
         type == VolumeType::VT_FAT32;
}

// Everything one analyser reported, copied out before it was released,
// with what fatprobe reads itself from a FAT volume's boot sector.
struct VolumeFacts {
  std::uint64_t start = 0;
  bool created = false;          // CreateVolumeAnalyser gave an analyser
  std::string error;             // why not, when it gave none
  VolumeType type = VolumeType::VT_UNKNOWN;
  std::uint64_t totalSectors = 0;
  std::string label;             // the label's bytes as the module gave them
  std::uint32_t sectorsPerCluster = 0;
  std::uint64_t serialNumber = 0;
  // For FAT volumes, counted in the volume's own sectors from the boot
  // sector's fields; the module's answer otherwise.
  std::uint64_t firstDataSector = 0;
  // The first data sector as the module gave it.
  std::uint32_t moduleFirstDataSector = 0;
  // The size of the sectors the counts above are in: the boot sector's
  // bytes per sector for FAT volumes, the device's sector size otherwise.
  std::uint32_t bytesPerSector = 0;
  std::uint32_t deviceSectorSize = 0;
  // From a FAT boot sector, in the volume's own sectors: the reserved
  // area, and where a FAT32 volume keeps its backup boot sector (0: none).
  std::uint32_t reservedSectors = 0;
  std::uint32_t backupBootSector = 0;
  // The sectors before the volume as its boot sector records them (0: not
  // recorded).
  std::uint32_t hiddenSectors = 0;
  // The copy of the label in the boot sector's extended fields, trailing
  // spaces cut; empty when there is none or it says "NO NAME".
  std::string bootSectorLabel;

  bool Found() const noexcept { return created && type != VolumeType::VT_UNKNOWN; }
  bool operator==(const VolumeFacts&) const = default;
};

const char* VolumeTypeName(VolumeType type) noexcept;  // "FAT12", ..., "unknown"

// A FAT label as shown: the blanks and NULs that pad it dropped, and "NO
// NAME", which formatters write where there is none, empty.
std::string TrimmedLabel(std::string label);

}  // namespace fatprobe
