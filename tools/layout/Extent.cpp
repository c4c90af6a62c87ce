/*
 * Checks the start before the length, so that the subtraction giving the room left on the device
 * cannot wrap.
 */
#include "Extent.h"

#include "HumanSize.h"

namespace fatprobe {

std::string BeyondTheEnd(const std::string& what, std::uint64_t start,
                         std::uint32_t deviceSectorSize, std::uint64_t length,
                         std::uint32_t unitBytes, std::uint64_t deviceBytes) {
  // A size of zero yields no warning instead of a division by zero.
  if (deviceSectorSize == 0 || unitBytes == 0) return {};
  const std::uint64_t deviceSectors = deviceBytes / deviceSectorSize;
  if (start >= deviceSectors)
    return what + " starts beyond the end of the device (its last sector is " +
           std::to_string(deviceSectors == 0 ? 0 : deviceSectors - 1) + ")";
  // Both sizes are counted without forming a product that could wrap: the
  // numbers come from the disk.
  const std::uint64_t room = deviceBytes - start * deviceSectorSize;
  // Rounding down still decides exactly: with 1000 bytes of room and 512-byte units the quotient
  // is 1, and 2 units do not fit.
  if (length <= room / unitBytes) return {};
  const bool huge = length > UINT64_MAX / unitBytes;
  const std::uint64_t bytes = huge ? UINT64_MAX : length * unitBytes;
  return what + " (" + HumanSize(bytes) + ") extends " + (huge ? std::string("far") : HumanSize(bytes - room)) +
         " beyond the end of the device";
}

}  // namespace fatprobe
