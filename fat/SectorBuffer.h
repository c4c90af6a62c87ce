// Buffers for one device sector.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "BiosParameterBlock.h"

namespace kv {

// Every buffer the analysis reads one sector into holds at least one boot
// sector, so a device that reports fewer than 512 bytes per sector can never
// make the boot-sector fields or the UDF fields read past the buffer: the
// bytes the device does not fill stay zero.
inline std::unique_ptr<std::uint8_t[]> AllocateSectorBuffer(std::uint32_t sectorSize) {
  const std::size_t size = std::max<std::size_t>(sectorSize, boot::kBootSectorSize);
  return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[size]());
}

}  // namespace kv
