// What lies where the module knows no volume, as libblkid names it: the
// file systems beside the FAT volumes (ext4, exFAT, NTFS, swap, ...). The
// module's own results stay apart from these; a report marks each row that
// libblkid named. Builds without libblkid (and the Windows build) name
// nothing, and such rows stay "unknown".
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Device.h"
#include "Neighbour.h"

namespace fatprobe {

// True when this build asks libblkid.
bool CanNameNeighbours() noexcept;

// libblkid's view of one device for a run. A raw image or block device is
// probed through the device's own open descriptor; anything else (a
// container, a split raw image, a view with a backup put back) through a
// sparse file of the device's size into which the parts libblkid reads are
// copied through the device, each once a run: the first and last
// kNeighbourEdgeBytes of each region probed, and the structures of NTFS
// and exFAT that hold their labels (the first records of the $MFT, the
// root directory's first cluster). Every file system libblkid names keeps
// its superblock (or its copy) in those edges. No path is opened again:
// what libblkid describes is what the device holds.
inline constexpr std::uint64_t kNeighbourEdgeBytes = 1u << 20;

class NeighbourNamer {
 public:
  explicit NeighbourNamer(HostDevice& device);
  ~NeighbourNamer();
  NeighbourNamer(const NeighbourNamer&) = delete;
  NeighbourNamer& operator=(const NeighbourNamer&) = delete;

  // libblkid's safe probe of the `size` bytes at byte `offset`. False when
  // this build has no libblkid, the range is not on the device, or libblkid
  // finds nothing there or more than one thing (an ambiguous answer names
  // nothing).
  bool Name(std::uint64_t offset, std::uint64_t size, Neighbour& out);

 private:
  struct Copy;
  HostDevice& device_;
  std::unique_ptr<Copy> copy_;
};

// One probe through a namer of its own, for a device read once.
bool NameNeighbour(HostDevice& device, std::uint64_t offset, std::uint64_t size, Neighbour& out);

}  // namespace fatprobe
