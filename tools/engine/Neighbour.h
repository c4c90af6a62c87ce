// What libblkid named where the module knows no volume, as data.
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

}  // namespace fatprobe
