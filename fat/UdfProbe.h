// The UDF probe: whether a UDF volume starts at a device sector. It looks
// at the anchor volume descriptor pointer at sector start + 256 and at the
// sector the anchor names (counted from the start): "UDF" at bytes 25-27
// there, or valid descriptor tags in both places, mark UDF.
#pragma once

#include <cstdint>

#include "IStorageDevice.h"

namespace kv {

// Reads the start sector a second time into a buffer of the device's sector
// size, asked anew, and probes only when one of its first three bytes is 0.
// Any failed read ends the probe: false. Throws std::bad_alloc when the
// buffer cannot be allocated.
bool IsUdfVolume(IStorageDevice* device, std::uint64_t start);

}  // namespace kv
