#include "FatVolumeAnalyser.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "FatBootSector.h"
#include "FatLabelReader.h"
#include "LittleEndian.h"

using namespace kv::boot;
using kv::le16;
using kv::le32;
using kv::le8;

namespace {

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

// Every buffer the analysis reads into holds at least one boot sector, so a
// device that reports fewer than 512 bytes per sector can never make the
// boot-sector tests or the UDF fields read past the buffer: the bytes the
// device does not fill stay zero.
std::unique_ptr<std::uint8_t[]> AllocateSectorBuffer(std::uint32_t sectorSize) {
  const std::size_t size = std::max<std::size_t>(sectorSize, kBootSectorSize);
  return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[size]());
}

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

}  // namespace

std::span<const kv::InterfaceNameFn> CFatVolumeAnalyser::InterfaceNames() noexcept {
  return kv::InterfaceNames<IVolumeAnalyser>();
}

CFatVolumeAnalyser::CFatVolumeAnalyser(IStorageDevice* const& device,
                                       const std::uint64_t& startSector)
    : type(VT_UNKNOWN),
      label{},
      totalSectors(0),
      sectorsPerCluster(0),
      serialNumber(0),
      firstDataSector(0) {
  Analyse(device, startSector);
}

bool CFatVolumeAnalyser::ProbeUdf(IStorageDevice* device, std::uint64_t start,
                                  std::uint8_t* scratch, std::uint32_t sectorSize) {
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

void CFatVolumeAnalyser::Analyse(IStorageDevice* device, std::uint64_t start) {
  // A device that reports a sector size of 0 is never read and never divided
  // by: the volume stays unknown.
  const std::uint32_t bootSize = device->GetSectorSize();
  if (bootSize == 0) return;
  const std::unique_ptr<std::uint8_t[]> boot = AllocateSectorBuffer(bootSize);
  if (device->ReadSectors(boot.get(), start, 1, bootSize) < 0) return;

  {
    const std::uint32_t scratchSize = device->GetSectorSize();
    if (scratchSize != 0) {
      const std::unique_ptr<std::uint8_t[]> scratch = AllocateSectorBuffer(scratchSize);
      if (device->ReadSectors(scratch.get(), start, 1, scratchSize) >= 0 &&
          (scratch[0] == 0 || scratch[1] == 0 || scratch[2] == 0) &&
          ProbeUdf(device, start, scratch.get(), scratchSize)) {
        type = VT_UDF;
        totalSectors = 0;
        sectorsPerCluster = 1;
        serialNumber = 0;
        label[0] = '\0';
        return;
      }
    }
  }

  CFatBootSector sector(boot.get());
  sector.Classify();
  const VolumeType found = sector.type;
  if (found == VT_UNKNOWN || !sector.IsPlausible(found)) return;

  type = found;
  const std::uint8_t* data = boot.get();
  const std::uint32_t fats = le8(data, kNumberOfFats);
  const std::uint32_t reserved = le16(data, kReservedSectors);
  const std::uint16_t total16 = le16(data, kTotalSectors16);
  switch (found) {
    case VT_FAT12:
    case VT_FAT16:
      // A FAT12 volume may state its size only in the 32-bit field, like FAT16.
      totalSectors = total16 != 0 ? total16 : le32(data, kTotalSectors32);
      sectorsPerCluster = le8(data, kSectorsPerCluster);
      serialNumber = le32(data, kSerial16);
      CFatLabelReader(device).FindLabelInFixedRoot(start, sector, label);
      break;
    case VT_FAT32:
      totalSectors = le32(data, kTotalSectors32);
      sectorsPerCluster = le8(data, kSectorsPerCluster);
      serialNumber = le32(data, kSerial32);
      CFatLabelReader(device).FindLabelInRootChain(start, sector, label);
      break;
    default:  // VT_BITLOCKER: no sizes, no label
      break;
  }

  // Unsigned 32-bit, counted from the volume's first sector.
  if (found == VT_FAT32) {
    firstDataSector = reserved + fats * le32(data, kSectorsPerFat32);
  } else {
    // The root term divides by the device's sector size, asked once more; a
    // device that now answers 0 adds no root term rather than being divided by.
    const std::uint32_t deviceSectorSize = device->GetSectorSize();
    const std::uint32_t rootTerm =
        deviceSectorSize == 0
            ? 0
            : (static_cast<std::uint32_t>(le16(data, kRootEntries)) * 32u) / deviceSectorSize;
    const std::uint32_t metadata =
        found == VT_BITLOCKER ? 0 : reserved + fats * le16(data, kSectorsPerFat16);
    firstDataSector = metadata + rootTerm;
  }
}
