// A scan finds a volume's own copies as well as lost volumes: a FAT32
// backup boot sector, further copies of the boot sector in the reserved
// area (some tools write one at +12), UDF volume descriptors repeated
// inside the volume. Each such hit is marked as a copy of its volume.
#pragma once

#include <cstdint>
#include <vector>

#include "DiskReport.h"

namespace fatprobe {

// Marks, among rows sorted by start sector, each scan hit that is a copy of
// a volume found before it:
//   - a FAT hit within a FAT volume's reserved area or extent carrying the
//     same type, serial and geometry (a backup when it lies where the
//     volume's boot sector places its backup);
//   - a UDF hit within a UDF volume. The module gives no UDF size, so a UDF
//     volume reaches to the end of its partition, or of the device, or to
//     the next volume of another kind found after it.
void MarkCopies(std::vector<VolumeRow>& rows, std::uint64_t deviceSectors);

}  // namespace fatprobe
