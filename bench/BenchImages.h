// The volumes the analyser benchmark measures, made at start-up: FAT images
// by mkfs.fat, mcopy and mlabel, the others built in code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kv::bench {

struct BenchVolume {
  std::string name;
  std::vector<std::uint8_t> bytes;  // the whole device
  std::uint64_t start = 0;          // the sector the analysis is asked about
};

// All six cases in a fixed order: all-zero sector, NTFS-like boot sector,
// FAT12, FAT16, FAT32 whose label lies in the third cluster of its root, and
// a FAT32 volume at the odd sector 1001 of a device with no partition table.
// Throws std::runtime_error with a one-line reason when a tool fails.
std::vector<BenchVolume> MakeBenchVolumes();

// The index (0 for the first) of the root-chain cluster of a FAT32 image
// that holds its volume-label entry, or -1 when there is none.
int Fat32LabelClusterIndex(const std::vector<std::uint8_t>& image);

}  // namespace kv::bench
