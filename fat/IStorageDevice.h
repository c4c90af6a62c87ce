// The host's device through which the analysis reads a disk. The analysis
// never calls the object contract's operations on it, never takes or drops a
// reference, and uses it only while an analyser is being constructed.
#pragma once

#include <cstdint>

#include "MomObject.h"

struct IStorageDevice : IObject {
  // Reads `sectorCount` sectors of `sectorSize` bytes from `firstSector`
  // (absolute on the device) into `buffer`, which holds exactly
  // sectorCount * sectorSize bytes. Negative: the read failed and the buffer
  // is not looked at. Zero or more: the buffer holds the sectors in order.
  virtual std::int32_t ReadSectors(std::uint8_t* buffer, std::uint64_t firstSector,
                                   std::uint64_t sectorCount, std::uint32_t sectorSize) = 0;
  // A slot of the host's table that the analysis never calls.
  virtual std::int32_t ReservedOperation() = 0;
  // Bytes per sector of the device; asked anew each time it is needed.
  virtual std::uint32_t GetSectorSize() = 0;
};
