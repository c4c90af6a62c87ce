/*
 * Logs each read, then serves it from memory or fails it by position or first sector.
 */
#include "RecordingDevice.h"

namespace kv::test {

std::int32_t RecordingDevice::ReadSectors(std::uint8_t* buffer, std::uint64_t firstSector,
                                          std::uint64_t sectorCount, std::uint32_t sectorSize) {
  const ReadCall call{firstSector, sectorCount, sectorSize};
  const std::size_t index = reads.size();
  // Logged before onRead runs, so a read whose hook throws is still recorded and counted.
  reads.push_back(call);
  if (onRead) onRead(call);
  if (failing_.count(index) == 0 && failingSectors_.count(firstSector) == 0)
    return MemoryDevice::ReadSectors(buffer, firstSector, sectorCount, sectorSize);
  if (fillFailedReads) FillAsZerosRead(buffer, firstSector, sectorCount, sectorSize);
  return -1;
}

}  // namespace kv::test
