/*
 * Computes the two checksums differently: the CRC-32 takes a byte at a time through a table built
 * at compile time, the CRC-16 shifts bit by bit without one.
 */
#include "Crc32.h"

#include <array>

namespace fatprobe {

namespace {

constexpr std::array<std::uint32_t, 256> MakeCrc32Table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> kCrc32Table = MakeCrc32Table();

}  // namespace

std::uint32_t Crc32(const std::uint8_t* data, std::size_t length) noexcept {
  std::uint32_t crc = 0xFFFFFFFFu;
  // The register shifts right, so its low byte meets the data; zero bytes of input give 0.
  for (std::size_t i = 0; i < length; ++i) crc = kCrc32Table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

std::uint16_t Crc16Ccitt(const std::uint8_t* data, std::size_t length) noexcept {
  std::uint16_t crc = 0;
  for (std::size_t i = 0; i < length; ++i) {
    // This CRC shifts left, so the byte enters at the top; the casts drop what int arithmetic
    // keeps above bit 15.
    crc = static_cast<std::uint16_t>(crc ^ (data[i] << 8));
    for (int bit = 0; bit < 8; ++bit)
      crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
  }
  return crc;
}

}  // namespace fatprobe
