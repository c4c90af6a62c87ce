// CRC-32 of the GPT header and partition entry array (the reflected
// polynomial 0xEDB88320, initial value and final xor all ones), and the
// CRC-16 of UDF descriptor tags (CCITT polynomial 0x1021, initial value 0).
#pragma once

#include <cstddef>
#include <cstdint>

namespace fatprobe {

std::uint32_t Crc32(const std::uint8_t* data, std::size_t length) noexcept;
std::uint16_t Crc16Ccitt(const std::uint8_t* data, std::size_t length) noexcept;

}  // namespace fatprobe
