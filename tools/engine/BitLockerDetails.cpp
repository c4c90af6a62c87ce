#include "BitLockerDetails.h"

#include <cstring>

#include "Bytes.h"

namespace fatprobe {

namespace {

constexpr std::size_t kOemName = 3;         // 8 bytes, "-FVE-FS-" (To Go: "MSWIN4.1")
constexpr std::size_t kIdentifier7 = 160;   // 16 bytes, the BitLocker GUID
constexpr std::size_t kMetadata7 = 176;     // 3 x u64, bytes from the volume's start
constexpr std::size_t kMetadataToGo = 432;  // 3 x u64, beside the FAT32 fields
constexpr int kMetadataBlocks = 3;

// The GUID as stored (the first three groups little-endian):
// 4967D63B-2E29-4AD8-8399-F6A339E3D001.
constexpr std::uint8_t kGuid7[16] = {0x3B, 0xD6, 0x67, 0x49, 0x29, 0x2E, 0xD8, 0x4A,
                                     0x83, 0x99, 0xF6, 0xA3, 0x39, 0xE3, 0xD0, 0x01};

// Whether the FVE metadata block signature lies at byte `offset` of the
// volume that starts at device sector `start`.
bool SignatureAt(HostDevice& device, std::uint64_t start, std::uint64_t offset) {
  const std::uint32_t size = device.SectorSize();
  if (start > UINT64_MAX / size || offset > UINT64_MAX - start * size) return false;
  const std::uint64_t at = start * size + offset;
  // The signature is at the start of a sector-aligned block.
  if (at % size != 0) return false;
  std::vector<std::uint8_t> sector(size);
  if (at / size >= device.SectorCount() || !device.ReadDeviceSectors(at / size, 1, sector.data()))
    return false;
  return std::memcmp(sector.data(), "-FVE-FS-", 8) == 0;
}

}  // namespace

std::optional<BitLockerDetails> ReadBitLockerDetails(HostDevice& device, std::uint64_t start) {
  std::vector<std::uint8_t> boot(device.SectorSize());
  if (boot.size() < 512 || !device.ReadDeviceSectors(start, 1, boot.data())) return std::nullopt;
  BitLockerDetails d;
  std::size_t table = 0;
  if (std::memcmp(boot.data() + kIdentifier7, kGuid7, 16) == 0) {
    d.version = "7 or later";
    table = kMetadata7;
  } else if (std::memcmp(boot.data() + kOemName, "MSWIN4.1", 8) == 0) {
    // A To Go volume is a FAT32 volume to readers without BitLocker.
    d.version = "To Go";
    table = kMetadataToGo;
  } else {
    d.version = std::memcmp(boot.data() + kOemName, "-FVE-FS-", 8) == 0 ? "Vista" : "unknown";
  }
  for (int i = 0; table != 0 && i < kMetadataBlocks; ++i) {
    const std::uint64_t offset = Get64(boot.data(), table + 8 * i);
    d.metadata.push_back({offset, SignatureAt(device, start, offset)});
  }
  return d;
}

}  // namespace fatprobe
