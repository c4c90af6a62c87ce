#include "formats/LibraryDevice.h"

#include "formats/ContainerExtents.h"

#include <algorithm>

namespace fatprobe {

bool LibraryDevice::ReadBytes(std::uint64_t offset, std::size_t length, std::uint8_t* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  while (length > 0) {
    // The libraries take a signed size and a signed offset.
    const std::size_t chunk = std::min<std::size_t>(length, std::size_t{1} << 30);
    std::string error;
    const long long got = ReadAt(offset, chunk, out, error);
    if (got < 0) {
      lastError_ = error.empty() ? "read failed" : error;
      return false;
    }
    // The end of the media inside the range fails the whole read; a larger count than asked could
    // wrap the unsigned `length`.
    if (got == 0 || static_cast<unsigned long long>(got) > chunk) {
      lastError_ = "short read";
      return false;
    }
    offset += static_cast<std::uint64_t>(got);
    out += got;
    length -= static_cast<std::size_t>(got);
  }
  return true;
}

std::vector<ByteRange> LibraryDevice::DataRanges(std::uint64_t offset, std::uint64_t length) {
  if (!dataMap_) return HostDevice::DataRanges(offset, length);
  return RangesWithin(*dataMap_, offset, length);
}

std::string LibraryDevice::LastError() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastError_;
}

}  // namespace fatprobe
