// What lies where the module knows no volume, as libblkid names it: the
// file systems beside the FAT volumes (ext4, exFAT, NTFS, swap, ...). The
// module's own results stay apart from these; a report marks each row that
// libblkid named. Builds without libblkid (and the Windows build) name
// nothing, and such rows stay "unknown".
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace fatprobe {

struct Neighbour {
  std::string type;   // libblkid's TYPE ("ext4", "exfat", "ntfs")
  std::string label;  // LABEL, empty when it has none
  std::string uuid;   // UUID, empty when it has none
  // The file system's own size where libblkid gives it (FSSIZE), else the
  // size of the region probed (the partition, or the whole disk).
  std::uint64_t sizeBytes = 0;
  bool sizeFromFileSystem = false;
  // Every value libblkid gave, in its order, for the export format.
  std::vector<std::pair<std::string, std::string>> values;
};

// True when this build asks libblkid.
bool CanNameNeighbours() noexcept;

// libblkid's safe probe of the `size` bytes at byte `offset` of the raw
// image or block device at `path` ("-": standard input), opened read-only.
// False when this build has no libblkid, the file cannot be opened, or
// libblkid finds nothing there or more than one thing (an ambiguous
// answer names nothing).
bool NameNeighbour(const std::string& path, std::uint64_t offset, std::uint64_t size,
                   Neighbour& out);

}  // namespace fatprobe
