// Whether a partition or a volume lies within the device, and the one-line
// warning when it does not: a truncated image or the first piece of a split
// one still shows its volumes at their full size, and says so.
#pragma once

#include <cstdint>
#include <string>

namespace fatprobe {

// The warning for `what` ("partition 2 at sector 2048", "FAT32 volume at sector 0"),
// which starts at device sector `start` (of `deviceSectorSize` bytes) and is
// `length` units of `unitBytes` long, on a device of `deviceBytes` bytes;
// empty when it ends within the device.
std::string BeyondTheEnd(const std::string& what, std::uint64_t start,
                         std::uint32_t deviceSectorSize, std::uint64_t length,
                         std::uint32_t unitBytes, std::uint64_t deviceBytes);

}  // namespace fatprobe
