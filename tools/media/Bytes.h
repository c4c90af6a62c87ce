// Fields of on-disk structures, little-endian (and big-endian for the
// container formats that store them so), read and written at byte
// offsets of a buffer that the caller guarantees holds the field.
#pragma once

#include <cstddef>
#include <cstdint>

namespace fatprobe {

// Built byte by byte, so neither the host's byte order nor the alignment of `p + at` matters:
// bytes 55 AA give 0xAA55.
inline std::uint16_t Get16(const std::uint8_t* p, std::size_t at) noexcept {
  return static_cast<std::uint16_t>(p[at] | (p[at + 1] << 8));
}
// Each byte is widened to unsigned before its shift; as a plain int, a top byte of 0x80 or more
// would be shifted into the sign bit.
inline std::uint32_t Get32(const std::uint8_t* p, std::size_t at) noexcept {
  return static_cast<std::uint32_t>(p[at]) | (static_cast<std::uint32_t>(p[at + 1]) << 8) |
         (static_cast<std::uint32_t>(p[at + 2]) << 16) |
         (static_cast<std::uint32_t>(p[at + 3]) << 24);
}
inline std::uint64_t Get64(const std::uint8_t* p, std::size_t at) noexcept {
  return static_cast<std::uint64_t>(Get32(p, at)) |
         (static_cast<std::uint64_t>(Get32(p, at + 4)) << 32);
}
// Bytes 00 00 02 00 give 512 here, where Get32 would give 131072.
inline std::uint32_t GetBig32(const std::uint8_t* p, std::size_t at) noexcept {
  return (static_cast<std::uint32_t>(p[at]) << 24) | (static_cast<std::uint32_t>(p[at + 1]) << 16) |
         (static_cast<std::uint32_t>(p[at + 2]) << 8) | static_cast<std::uint32_t>(p[at + 3]);
}
inline std::uint64_t GetBig64(const std::uint8_t* p, std::size_t at) noexcept {
  return (static_cast<std::uint64_t>(GetBig32(p, at)) << 32) | GetBig32(p, at + 4);
}
inline void Put16(std::uint8_t* p, std::size_t at, std::uint16_t v) noexcept {
  p[at] = static_cast<std::uint8_t>(v);
  p[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
// Byte i takes bits 8i to 8i + 7 and the cast drops the rest: 0x12345678 is stored as 78 56 34 12.
inline void Put32(std::uint8_t* p, std::size_t at, std::uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i) p[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
// The low half goes first, matching Get64, which reads the same value back.
inline void Put64(std::uint8_t* p, std::size_t at, std::uint64_t v) noexcept {
  Put32(p, at, static_cast<std::uint32_t>(v));
  Put32(p, at + 4, static_cast<std::uint32_t>(v >> 32));
}

}  // namespace fatprobe
