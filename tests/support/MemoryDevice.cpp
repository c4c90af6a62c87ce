/*
 * Place turns a read's sectors into a byte range and judges it without touching the buffer, so a
 * refused read can leave the buffer as it was. CopyAndZero then carries the range out. ReadSectors
 * and FillAsZerosRead share both steps and differ in what they do with a range that is not wholly
 * inside.
 */
#include "MemoryDevice.h"

#include <cstring>

namespace kv::test {

// bytes_ views owned_, so owned_ must stay declared, and thus initialized, before it.
MemoryDevice::MemoryDevice(std::vector<std::uint8_t> image, std::uint32_t sectorSize)
    : owned_(std::move(image)), bytes_(owned_), sectorSize_(sectorSize) {}

MemoryDevice::MemoryDevice(const std::uint8_t* bytes, std::uint64_t size,
                           std::uint32_t sectorSize)
    : bytes_(bytes, static_cast<std::size_t>(size)), sectorSize_(sectorSize) {}

MemoryDevice::Placement MemoryDevice::Place(std::uint64_t firstSector, std::uint64_t sectorCount,
                                            std::uint32_t sectorSize) const {
  const std::uint64_t size = bytes_.size();
  // With start at size, CopyAndZero copies nothing and zeros the whole length.
  Placement read{false, false, size, 0};
  if (sectorSize == 0 ||
      __builtin_mul_overflow(sectorCount, std::uint64_t{sectorSize}, &read.length))
    return read;
  read.named = true;
  std::uint64_t offset = 0;
  if (firstSector < origin_ ||
      __builtin_mul_overflow(firstSector - origin_, std::uint64_t{sectorSize}, &offset) ||
      offset > size)
    return read;  // nothing of it lies inside
  read.start = offset;
  // Written as a subtraction because offset + length could wrap. With size 2048, offset 1536 and
  // length 1024, 1024 > 512, so the read is not inside.
  read.inside = read.length <= size - offset;
  return read;
}

void MemoryDevice::CopyAndZero(std::uint8_t* buffer, const Placement& read) const {
  const std::uint64_t available = bytes_.size() - read.start;
  const std::uint64_t copied = read.length < available ? read.length : available;
  if (copied != 0) std::memcpy(buffer, bytes_.data() + read.start, static_cast<std::size_t>(copied));
  if (copied != read.length)
    std::memset(buffer + copied, 0, static_cast<std::size_t>(read.length - copied));
}

bool MemoryDevice::FillAsZerosRead(std::uint8_t* buffer, std::uint64_t firstSector,
                                   std::uint64_t sectorCount, std::uint32_t sectorSize) const {
  const Placement read = Place(firstSector, sectorCount, sectorSize);
  if (read.named) CopyAndZero(buffer, read);
  return read.named;
}

std::int32_t MemoryDevice::ReadSectors(std::uint8_t* buffer, std::uint64_t firstSector,
                                       std::uint64_t sectorCount, std::uint32_t sectorSize) {
  const Placement read = Place(firstSector, sectorCount, sectorSize);
  if (!read.named) return -1;
  if (!read.inside && outside_ == OutsideReads::kFail) return -1;
  CopyAndZero(buffer, read);
  return read.inside || outside_ == OutsideReads::kZeros ? 0 : -1;
}

}  // namespace kv::test
