// What a BitLocker volume's boot sector says of itself, read by fatprobe:
// which kind of BitLocker wrote it (Vista, 7 and later, To Go) and where it
// keeps its three FVE metadata blocks, each checked for its signature. The
// fields only the FVE metadata holds (identifier, encryption method,
// creation time, key protectors) need libbde, which this build lacks. No
// key is ever read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Device.h"

namespace fatprobe {

struct FveMetadataBlock {
  std::uint64_t offset = 0;  // bytes from the volume's start
  bool signature = false;    // "-FVE-FS-" found there
};

struct BitLockerDetails {
  std::string version;  // "Vista", "7 or later", "To Go", "unknown"
  std::vector<FveMetadataBlock> metadata;  // empty for Vista: its boot sector names none
};

// The details of the BitLocker volume whose boot sector is at device
// sector `start`; nothing when it cannot be read.
std::optional<BitLockerDetails> ReadBitLockerDetails(HostDevice& device, std::uint64_t start);

}  // namespace fatprobe
