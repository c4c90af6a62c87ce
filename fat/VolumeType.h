// Codes of the file system found at a sector; the host reads these values.
#pragma once

#include <cstdint>

enum VolumeType : std::uint32_t {
  VT_FAT12 = 1,
  VT_FAT16 = 2,
  VT_FAT32 = 3,
  VT_BITLOCKER = 8,
  VT_UDF = 9,  // set only by the analyser's probe, never by classification
  VT_UNKNOWN = 255,
};
