// The host's device through which the analysis reads a disk; the interface
// is declared in the public header. The analysis never calls the object
// contract's operations on it, never takes or drops a reference, and uses
// it only while an analyser is being constructed.
#pragma once

#include <cstdint>

#include "MomObject.h"

namespace kv {

// The largest device sector the analysis reads in: 64 KiB, above any real
// device. A larger answer would cost a buffer, and a read, of up to 4 GiB.
inline constexpr std::uint32_t kMaxDeviceSectorSize = 65536;

// The device's sector size, asked anew before each read: 0 when it reports
// more than kMaxDeviceSectorSize, so that every caller treats such a device
// as one that reports 0 and reads nothing in its sectors.
inline std::uint32_t DeviceSectorSize(IStorageDevice* device) {
  const std::uint32_t size = device->GetSectorSize();
  return size <= kMaxDeviceSectorSize ? size : 0;
}

}  // namespace kv
