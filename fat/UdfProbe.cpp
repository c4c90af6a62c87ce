#include "UdfProbe.h"

#include "LittleEndian.h"
#include "SectorBuffer.h"

namespace {

using kv::le16;
using kv::le32;

// UDF anchor and descriptor fields, offsets within a sector.
constexpr std::uint64_t kUdfAnchorSector = 256;     // counted from the start sector
constexpr std::size_t kAnchorMainSequence = 20;     // u32, sector counted from the start
constexpr std::size_t kUdfMarker = 25;              // 3 bytes "UDF"
constexpr std::size_t kTagIdentifier = 0;           // u16
constexpr std::size_t kTagChecksum = 4;             // u8, sum of bytes 0-3 and 5-15
constexpr std::size_t kTagLocation = 12;            // u32, the sector holding the tag
constexpr std::size_t kTagSize = 16;
constexpr std::uint16_t kTagAnchorPointer = 2;
constexpr std::uint16_t kTagFirstVolumeDescriptor = 1;
constexpr std::uint16_t kTagLastVolumeDescriptor = 8;

bool IsValidTag(const std::uint8_t* sector, std::uint16_t firstId, std::uint16_t lastId,
                std::uint32_t location) {
  // The identifier and location are tested first: most sectors fail there,
  // and the checksum need not be summed for them.
  const std::uint16_t id = le16(sector, kTagIdentifier);
  if (id < firstId || id > lastId || le32(sector, kTagLocation) != location) return false;
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < kTagSize; ++i)
    if (i != kTagChecksum) sum = static_cast<std::uint8_t>(sum + sector[i]);
  return sum == sector[kTagChecksum];
}

// True when the sectors at start + 256 and the one it names mark UDF.
bool ProbeAnchor(IStorageDevice* device, std::uint64_t start, std::uint8_t* scratch,
                 std::uint32_t sectorSize) {
  if (device->ReadSectors(scratch, start + kUdfAnchorSector, 1, sectorSize) < 0) return false;
  const bool anchorTagged =
      IsValidTag(scratch, kTagAnchorPointer, kTagAnchorPointer, kUdfAnchorSector);
  const std::uint32_t mainSequence = le32(scratch, kAnchorMainSequence);
  // The sum is unsigned 64-bit; it wraps only past the end of any device.
  if (device->ReadSectors(scratch, start + mainSequence, 1, sectorSize) < 0) return false;
  if (scratch[kUdfMarker] == 'U' && scratch[kUdfMarker + 1] == 'D' &&
      scratch[kUdfMarker + 2] == 'F')
    return true;
  // Real volumes carry their own identifier at bytes 25-27, so a volume is
  // also UDF when both sectors hold valid descriptor tags at the places the
  // anchor names.
  return anchorTagged && IsValidTag(scratch, kTagFirstVolumeDescriptor,
                                    kTagLastVolumeDescriptor, mainSequence);
}

}  // namespace

namespace kv {

bool IsUdfVolume(IStorageDevice* device, std::uint64_t start) {
  // A device that now reports a sector size of 0 (or more than 64 KiB) is
  // not read again.
  const std::uint32_t sectorSize = kv::DeviceSectorSize(device);
  if (sectorSize == 0) return false;
  SectorStorage storage;
  std::uint8_t* const scratch = SectorBuffer(storage, sectorSize);
  return device->ReadSectors(scratch, start, 1, sectorSize) >= 0 &&
         (scratch[0] == 0 || scratch[1] == 0 || scratch[2] == 0) &&
         ProbeAnchor(device, start, scratch, sectorSize);
}

}  // namespace kv
