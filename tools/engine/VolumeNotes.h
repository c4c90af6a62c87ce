// The steps of a run that read the rows already found and add what they
// say about each other and about the disk: sector units that disagree,
// labels decoded, volumes reaching past the end, and what libblkid names
// where the module knows nothing.
#pragma once

#include <string>

#include "Codepage.h"
#include "Device.h"
#include "DiskReport.h"
#include "Neighbours.h"

namespace fatprobe {

// Warns about each FAT volume whose sectors are larger than the device's
// and whose first data sector, as the module gave it, is not the boot
// sector's: the module then looked for the root directory elsewhere, and
// what it read from there (the label) cannot be trusted.
// Where it found no label, the boot sector's copy of the label is shown.
void CheckSectorUnits(DiskReport& report);

// Each row's label as UTF-8: FAT labels through `decoder`, the others as
// the module gave them; a warning for each sector the module gave no
// answer for.
void DecodeLabels(const LabelDecoder& decoder, DiskReport& report);

// A warning on each volume whose size, as its own boot sector or
// descriptors give it, reaches past the end of the device. A volume's own
// copies lie inside it and carry its size, so they say nothing of the end.
void NoteVolumesBeyondTheEnd(DiskReport& report);

// Names, through libblkid (`namer`), what lies in each partition (or on
// the whole disk) where the module found nothing.
void NameNeighbours(DiskReport& report, NeighbourNamer& namer);

// The label (and where libblkid gives it, the size) of each UDF volume the
// module found, which it does not name itself, through libblkid as above.
void NameUdfVolumes(DiskReport& report, NeighbourNamer& namer);

}  // namespace fatprobe
