// A FAT volume's boot-sector fields and the state of its FATs, as an
// examiner reads them: read by fatprobe itself from the volume's boot
// sector, FSInfo sector, backup boot sector and the first sector of its
// first FAT. Every field comes from the disk and is shown as it stands;
// the ranges are worked out in 64 bits so that no field can wrap them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Device.h"
#include "VolumeFacts.h"

namespace fatprobe {

struct VolumeRange {
  std::string what;     // "reserved", "FAT 1", "root directory", "data area"
  std::uint64_t first = 0;  // in the volume's sectors, from its boot sector
  std::uint64_t last = 0;
};

struct FatDetails {
  std::string oemName;                 // 8 bytes, trailing spaces cut
  std::uint8_t media = 0;
  std::uint32_t bytesPerSector = 0;
  std::uint32_t sectorsPerCluster = 0;
  std::uint32_t reservedSectors = 0;
  std::uint32_t numberOfFats = 0;
  std::uint64_t sectorsPerFat = 0;
  std::uint32_t rootEntries = 0;
  std::uint64_t totalSectors = 0;
  std::uint32_t hiddenSectors = 0;
  std::uint64_t clusters = 0;          // data clusters
  // FAT32: the FSInfo sector and the backup boot sector.
  std::optional<std::uint32_t> fsInfoSector;
  std::optional<std::uint32_t> fsInfoFree;    // free cluster count
  std::optional<std::uint32_t> fsInfoNext;    // next free cluster hint
  bool fsInfoPlausible = false;
  std::string fsInfoProblem;                  // why not, when read
  std::optional<std::uint32_t> backupBootSector;
  std::optional<bool> backupMatches;          // absent when it cannot be read
  // The FAT's second entry: the clean-shutdown and no-error bits (FAT16
  // bits 15 and 14, FAT32 bits 27 and 26); FAT12 keeps none.
  std::optional<std::uint32_t> fatEntry1;
  std::optional<bool> dirty;
  std::optional<bool> hardError;
  std::vector<VolumeRange> ranges;
  // The labels: the boot sector's copy (its extended fields), raw bytes
  // trailing spaces cut; empty when it has none.
  std::optional<std::string> bootLabel;
  // Both labels as UTF-8, filled in by the engine after the module's label
  // is decoded; the root directory's is empty when it holds none.
  std::string bootLabelText;
  std::string rootLabelText;
  std::vector<std::string> notes;
};

// The details of the FAT volume of `facts` (of type FAT12, FAT16 or FAT32),
// its boot sector read at device sector `bootSectorAt`. Nothing when the
// boot sector cannot be read.
std::optional<FatDetails> ReadFatDetails(HostDevice& device, const VolumeFacts& facts,
                                         std::uint64_t bootSectorAt);

}  // namespace fatprobe
