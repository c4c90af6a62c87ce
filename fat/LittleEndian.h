// The one reader of on-disk integers: unsigned little-endian fields at byte
// offsets. Callers guarantee that the field lies inside their buffer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv {

inline std::uint8_t le8(const std::uint8_t* data, std::size_t offset) noexcept {
  return data[offset];
}
inline std::uint16_t le16(const std::uint8_t* data, std::size_t offset) noexcept {
  return static_cast<std::uint16_t>(data[offset] | (data[offset + 1] << 8));
}
inline std::uint32_t le32(const std::uint8_t* data, std::size_t offset) noexcept {
  return static_cast<std::uint32_t>(data[offset]) |
         (static_cast<std::uint32_t>(data[offset + 1]) << 8) |
         (static_cast<std::uint32_t>(data[offset + 2]) << 16) |
         (static_cast<std::uint32_t>(data[offset + 3]) << 24);
}

}  // namespace kv
