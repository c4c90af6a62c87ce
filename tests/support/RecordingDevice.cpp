#include "RecordingDevice.h"

#include <cstring>

namespace kv::test {

RecordingDevice::RecordingDevice(std::vector<std::uint8_t> image, std::uint32_t sectorSize)
    : image_(std::move(image)), sectorSize_(sectorSize) {}

std::int32_t RecordingDevice::ReadSectors(std::uint8_t* buffer, std::uint64_t firstSector,
                                          std::uint64_t sectorCount, std::uint32_t sectorSize) {
  const ReadCall call{firstSector, sectorCount, sectorSize};
  const std::size_t index = reads.size();
  reads.push_back(call);
  if (onRead) onRead(call);
  if (failing_.count(index) != 0 || failingSectors_.count(firstSector) != 0) return -1;
  // Overflow-safe bounds: the read must lie wholly inside the image.
  const std::uint64_t size = image_.size();
  if (sectorSize == 0 || sectorCount > size / sectorSize) return -1;
  const std::uint64_t length = sectorCount * sectorSize;
  if (firstSector > (size - length) / sectorSize) return -1;
  const std::uint64_t offset = firstSector * sectorSize;
  if (offset + length > size) return -1;
  std::memcpy(buffer, image_.data() + offset, length);
  return 0;
}

}  // namespace kv::test
