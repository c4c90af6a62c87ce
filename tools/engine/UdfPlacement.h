// Where a UDF volume the scan found starts, and how far it reaches.
//
// The module calls a sector S UDF when sector S + 256 holds an anchor
// naming block 256. A volume of 2048- or 4096-byte blocks on a disk of
// 512-byte sectors keeps that anchor 1024 or 2048 sectors after its start,
// so the module's hit lies 768 or 1792 sectors in. The anchor and the main
// volume descriptor sequence it names tell the true start; the partition
// descriptor and the closing anchors after the partition give the size.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "DiskReport.h"

namespace fatprobe {

class HostDevice;

struct UdfPlace {
  std::uint64_t start = 0;       // device sectors
  std::uint32_t blockBytes = 0;  // the volume's block size
  std::uint64_t sectors = 0;     // device sectors the volume takes; 0: not known
};

// The volume whose anchor makes `hit` a UDF hit, where `end` (device
// sectors) bounds it; nullopt when the anchor and its descriptor sequence
// agree at no block size. A bounded number of small reads.
std::optional<UdfPlace> PlaceUdfVolume(HostDevice& device, std::uint64_t hit, std::uint64_t end);

// Moves each UDF scan hit to the start of its volume and sizes every UDF
// volume that can be sized. A second hit of one volume is marked as its
// copy; a hit moved onto a partition (or the whole disk) the module found
// nothing at gives that row its facts and is dropped, as a hit at a
// table's start is. Rows stay sorted by start.
void PlaceUdfHits(std::vector<VolumeRow>& rows, HostDevice& device, std::uint64_t deviceSectors);

}  // namespace fatprobe
