#include "VolumeNotes.h"

#include <algorithm>
#include <utility>

#include "Extent.h"
#include "Neighbours.h"

namespace fatprobe {

void CheckSectorUnits(DiskReport& report) {
  for (VolumeRow& row : report.rows) {
    VolumeFacts& f = row.facts;
    // A volume that is not FAT carries the device's sector size in bytesPerSector, so the size
    // test drops it. A FAT volume with 2048-byte sectors on a 512-byte device passes, and is
    // warned about only if the two first data sectors differ.
    if (!f.Found() || row.copyOf || f.bytesPerSector <= f.deviceSectorSize ||
        f.moduleFirstDataSector == f.firstDataSector)
      continue;
    std::string warning =
        "the volume at sector " + std::to_string(f.start) + " has " +
        std::to_string(f.bytesPerSector) + "-byte sectors, larger than the device's " +
        std::to_string(f.deviceSectorSize) + ", and the module's first data sector (" +
        std::to_string(f.moduleFirstDataSector) + ") is not the boot sector's (" +
        std::to_string(f.firstDataSector) + ")";
    // The bytes are copied undecoded, in the volume's code page, because DecodeLabels still has to
    // run over them.
    if (f.label.empty() && !f.bootSectorLabel.empty()) {
      f.label = f.bootSectorLabel;
      row.labelFromBootSector = true;
      warning += "; the label shown is the boot sector's copy, not the root directory's";
    } else {
      warning += ", so its label may be missing or wrong";
    }
    report.warnings.push_back(std::move(warning));
  }
}

void DecodeLabels(const LabelDecoder& decoder, DiskReport& report) {
  for (VolumeRow& row : report.rows) {
    if (row.facts.Found() &&
        (row.facts.type == VolumeType::VT_FAT12 || row.facts.type == VolumeType::VT_FAT16 ||
         row.facts.type == VolumeType::VT_FAT32))
      row.label = decoder.Decode(row.facts.label);
    else
      row.label = row.facts.label;
    if (!row.facts.created)
      report.warnings.push_back("no answer for sector " + std::to_string(row.facts.start) + ": " +
                                row.facts.error);
  }
}

void NoteVolumesBeyondTheEnd(DiskReport& report) {
  for (VolumeRow& row : report.rows) {
    const VolumeFacts& f = row.facts;
    if (!f.Found() || row.copyOf || row.backupOf) continue;
    std::string warning =
        BeyondTheEnd(std::string(VolumeTypeName(f.type)) + " volume at sector " +
                         std::to_string(f.start),
                     f.start, report.sectorSize, f.totalSectors, f.bytesPerSector, report.sizeBytes);
    if (!warning.empty()) row.warnings.push_back(std::move(warning));
  }
}

void NameNeighbours(DiskReport& report, NeighbourNamer& namer) {
  for (VolumeRow& row : report.rows) {
    if (!row.facts.created || row.facts.type != VolumeType::VT_UNKNOWN) continue;
    std::uint64_t sectors = 0;
    if (row.origin == Origin::kPartition) sectors = row.partition->sectors;
    else if (row.origin == Origin::kDisk) sectors = report.sizeBytes / report.sectorSize;
    else continue;
    // The start comes from the table: compared in sectors, so that no
    // product wraps.
    const std::uint64_t reach = report.sizeBytes / report.sectorSize +
                                (report.sizeBytes % report.sectorSize != 0 ? 1 : 0);
    if (row.facts.start >= reach) continue;
    const std::uint64_t offset = row.facts.start * report.sectorSize;
    // A partition that reaches past the end is probed as far as the device goes.
    const std::uint64_t size = std::min(sectors, (report.sizeBytes - offset) / report.sectorSize) *
                               report.sectorSize;
    Neighbour neighbour;
    if (namer.Name(offset, size, neighbour)) row.neighbour = std::move(neighbour);
  }
}

void NameUdfVolumes(DiskReport& report, NeighbourNamer& namer) {
  const std::uint64_t deviceSectors = report.sizeBytes / report.sectorSize;
  for (VolumeRow& row : report.rows) {
    VolumeFacts& f = row.facts;
    if (!f.created || f.type != VolumeType::VT_UDF || row.copyOf || f.start >= deviceSectors)
      continue;
    std::uint64_t sectors = deviceSectors - f.start;
    if (row.origin == Origin::kPartition) sectors = std::min(sectors, row.partition->sectors);
    Neighbour n;
    if (!namer.Name(f.start * report.sectorSize, sectors * report.sectorSize, n) ||
        n.type != "udf")
      continue;
    if (row.label.empty()) row.label = n.label;
    if (n.sizeFromFileSystem && f.totalSectors == 0 && f.bytesPerSector != 0)
      f.totalSectors = n.sizeBytes / f.bytesPerSector;
  }
}

}  // namespace fatprobe
