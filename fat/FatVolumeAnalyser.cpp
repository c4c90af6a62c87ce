#include "FatVolumeAnalyser.h"

#include "FatBootSector.h"
#include "FatLabelReader.h"
#include "SectorBuffer.h"
#include "UdfProbe.h"

using kv::boot::DeviceSectorsPerVolumeSector;
using kv::boot::HasExtendedBootRecord;
using kv::boot::RootDirectorySectors;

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

void CFatVolumeAnalyser::Analyse(IStorageDevice* device, std::uint64_t start) {
  // A device that reports a sector size of 0, or of more than 64 KiB, is
  // never read and never divided by: the volume stays unknown.
  const std::uint32_t bootSize = kv::DeviceSectorSize(device);
  if (bootSize == 0) return;
  kv::SectorStorage bootStorage;
  std::uint8_t* const boot = kv::SectorBuffer(bootStorage, bootSize);
  if (device->ReadSectors(boot, start, 1, bootSize) < 0) return;

  if (kv::IsUdfVolume(device, start)) {
    type = VT_UDF;
    totalSectors = 0;
    sectorsPerCluster = 1;
    serialNumber = 0;
    label[0] = '\0';
    return;
  }

  CFatBootSector sector(boot);
  sector.Classify();
  const VolumeType found = sector.type;
  if (found == VT_UNKNOWN || !sector.IsPlausible(found)) return;

  type = found;
  const Bpb& bpb = sector.bpb;
  // The serial is read only behind an extended boot signature: volumes
  // formatted without one hold boot code there, and have no serial.
  switch (found) {
    case VT_FAT12:
    case VT_FAT16:
      // A FAT12 volume may state its size only in the 32-bit field, like FAT16.
      totalSectors = bpb.totalSectors16 != 0 ? bpb.totalSectors16 : bpb.totalSectors32;
      sectorsPerCluster = bpb.sectorsPerCluster;
      serialNumber = HasExtendedBootRecord(bpb.bootSignature16) ? bpb.serial16 : 0;
      CFatLabelReader(device).FindLabelInFixedRoot(start, sector, label);
      break;
    case VT_FAT32:
      totalSectors = bpb.totalSectors32;
      sectorsPerCluster = bpb.sectorsPerCluster;
      serialNumber = HasExtendedBootRecord(bpb.bootSignature32) ? bpb.serial32 : 0;
      CFatLabelReader(device).FindLabelInRootChain(start, sector, label);
      break;
    default:  // VT_BITLOCKER: no sizes, no label
      break;
  }

  // Unsigned 32-bit, counted from the volume's first sector.
  const std::uint32_t fats = bpb.numberOfFats;
  const std::uint32_t reserved = bpb.reservedSectors;
  if (found == VT_FAT32) {
    firstDataSector = reserved + fats * bpb.sectorsPerFat32;
  } else {
    // The root term divides by the device's sector size, asked once more; a
    // device that now answers 0 (or more than 64 KiB) adds no root term
    // rather than being divided by. A FAT volume whose sectors are whole
    // multiples of the device's counts its root in its own sectors, like
    // every other term.
    const std::uint32_t deviceSectorSize = kv::DeviceSectorSize(device);
    const std::uint32_t divisor =
        found != VT_BITLOCKER &&
                DeviceSectorsPerVolumeSector(bpb.bytesPerSector, deviceSectorSize) > 1
            ? bpb.bytesPerSector
            : deviceSectorSize;
    const std::uint32_t rootTerm = divisor == 0 ? 0 : RootDirectorySectors(bpb, divisor);
    const std::uint32_t metadata =
        found == VT_BITLOCKER ? 0 : reserved + fats * bpb.sectorsPerFat16;
    firstDataSector = metadata + rootTerm;
  }
}
