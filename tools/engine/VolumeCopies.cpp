#include "VolumeCopies.h"

#include <algorithm>

namespace fatprobe {

namespace {

bool IsFat(VolumeType type) {
  return type == VolumeType::VT_FAT12 || type == VolumeType::VT_FAT16 ||
         type == VolumeType::VT_FAT32;
}

// The device sectors one sector of the volume takes (1 when they are the
// device's own or smaller).
std::uint64_t DeviceSectorsPerVolumeSector(const VolumeFacts& f) {
  if (f.deviceSectorSize == 0 || f.bytesPerSector <= f.deviceSectorSize) return 1;
  return f.bytesPerSector / f.deviceSectorSize;
}

bool SameFatVolume(const VolumeFacts& a, const VolumeFacts& b) {
  return a.type == b.type && a.serialNumber == b.serialNumber &&
         a.totalSectors == b.totalSectors && a.sectorsPerCluster == b.sectorsPerCluster &&
         a.bytesPerSector == b.bytesPerSector && a.reservedSectors == b.reservedSectors &&
         a.firstDataSector == b.firstDataSector;
}

// The device sectors after `volume`'s start that belong to it.
std::uint64_t FatExtent(const VolumeFacts& volume) {
  const std::uint64_t own = std::max<std::uint64_t>(volume.totalSectors, volume.reservedSectors);
  return own * DeviceSectorsPerVolumeSector(volume);
}

// Where the UDF volume of rows[v] ends (exclusive), in device sectors.
std::uint64_t UdfEnd(const std::vector<VolumeRow>& rows, std::size_t v,
                     std::uint64_t deviceSectors) {
  const VolumeRow& volume = rows[v];
  std::uint64_t end = deviceSectors;
  if (volume.partition) end = volume.partition->start + volume.partition->sectors;
  for (std::size_t k = v + 1; k < rows.size(); ++k) {
    const VolumeFacts& f = rows[k].facts;
    if (f.Found() && f.type != VolumeType::VT_UDF) {
      end = std::min(end, f.start);
      break;
    }
  }
  return end;
}

}  // namespace

void MarkCopies(std::vector<VolumeRow>& rows, std::uint64_t deviceSectors) {
  for (std::size_t c = 0; c < rows.size(); ++c) {
    VolumeRow& copy = rows[c];
    const VolumeFacts& hit = copy.facts;
    if (copy.origin != Origin::kScan || !hit.Found()) continue;
    for (std::size_t v = 0; v < c; ++v) {
      const VolumeRow& volume = rows[v];
      const VolumeFacts& f = volume.facts;
      if (volume.copyOf || !f.Found() || f.start >= hit.start) continue;
      const std::uint64_t offset = hit.start - f.start;
      if (IsFat(f.type) && SameFatVolume(f, hit) && offset < FatExtent(f)) {
        copy.copyOf = f.start;
        if (f.type == VolumeType::VT_FAT32 && f.backupBootSector != 0 &&
            offset == f.backupBootSector * DeviceSectorsPerVolumeSector(f))
          copy.backupOf = f.start;
        break;
      }
      if (f.type == VolumeType::VT_UDF && hit.type == VolumeType::VT_UDF &&
          hit.start < UdfEnd(rows, v, deviceSectors)) {
        copy.copyOf = f.start;
        break;
      }
    }
  }
}

}  // namespace fatprobe
