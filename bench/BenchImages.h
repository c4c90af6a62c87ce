// The volumes the analyser benchmark measures, made at start-up: FAT images
// by mkfs.fat, mcopy and mlabel, the others built in code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kv::bench {

struct BenchVolume {
  std::string name;
  std::vector<std::uint8_t> bytes;  // the whole device; the volume starts at sector 0
};

// All five cases in a fixed order: all-zero sector, NTFS-like boot sector,
// FAT12, FAT16, FAT32 whose label lies in the third cluster of its root.
// Throws std::runtime_error with a one-line reason when a tool fails.
std::vector<BenchVolume> MakeBenchVolumes();

// The index (0 for the first) of the root-chain cluster of a FAT32 image
// that holds its volume-label entry, or -1 when there is none.
int Fat32LabelClusterIndex(const std::vector<std::uint8_t>& image);

}  // namespace kv::bench
