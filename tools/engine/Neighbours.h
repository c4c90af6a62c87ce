// What lies where the module knows no volume, as libblkid names it: the
// file systems beside the FAT volumes (ext4, exFAT, NTFS, swap, ...). The
// module's own results stay apart from these; a report marks each row that
// libblkid named. Builds without libblkid (and the Windows build) name
// nothing, and such rows stay "unknown".
#pragma once

#include <cstdint>
#include <string>

#include "Device.h"
#include "Neighbour.h"

namespace fatprobe {

// True when this build asks libblkid.
bool CanNameNeighbours() noexcept;

// libblkid's safe probe of the `size` bytes at byte `offset` of the raw
// image or block device at `path` ("-": standard input), opened read-only.
// False when this build has no libblkid, the file cannot be opened, or
// libblkid finds nothing there or more than one thing (an ambiguous
// answer names nothing).
bool NameNeighbour(const std::string& path, std::uint64_t offset, std::uint64_t size,
                   Neighbour& out);

// The same for the `size` bytes at byte `offset` of a disk read through
// `device` (inside a container, or a split raw image), which libblkid
// cannot open: their first and last kNeighbourEdgeBytes are read through
// the device into a sparse file of `size` bytes, zeros between, and
// libblkid probes that. Every file system libblkid names here keeps its
// superblock (or its copy) in those edges; an exFAT volume's root
// directory, which holds its label, is copied as well.
inline constexpr std::uint64_t kNeighbourEdgeBytes = 1u << 20;
bool NameNeighbour(HostDevice& device, std::uint64_t offset, std::uint64_t size, Neighbour& out);

}  // namespace fatprobe
