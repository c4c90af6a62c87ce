// Names of the common partition types, as partitioning tools show them: a
// small table of MBR type bytes and of GPT type GUIDs. An unknown type
// gets an empty name.
#pragma once

#include <cstdint>
#include <string>

namespace fatprobe {

const char* MbrTypeName(std::uint8_t type) noexcept;
// `guid` in the upper-case text form PartitionLayout.h keeps.
const char* GptTypeName(const std::string& guid) noexcept;

}  // namespace fatprobe
