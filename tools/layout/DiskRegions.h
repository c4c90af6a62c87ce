// The disk from sector 0 to its end as a list of regions, in order, as a
// partition-table listing shows it: the MBR and each EBR, the GPT headers
// and entry arrays with their backups, each partition, each extended
// partition (which holds EBRs and logical partitions), and the gaps no
// table structure or partition covers.
#pragma once

#include <cstdint>
#include <vector>

#include "PartitionLayout.h"

namespace fatprobe {

enum class RegionKind {
  kMbr,
  kEbr,
  kGptHeader,
  kGptEntries,
  kGptBackupEntries,
  kGptBackupHeader,
  kExtended,
  kPartition,
  kUnallocated,
};

struct DiskRegion {
  RegionKind kind = RegionKind::kUnallocated;
  std::uint64_t start = 0;  // device sectors
  std::uint64_t end = 0;    // last sector, inclusive
  int index = -1;           // kPartition: into layout.partitions; kExtended: into layout.extendedPartitions
};

// "mbr", "ebr", "gpt-header", ..., "unallocated".
const char* RegionKindKey(RegionKind kind) noexcept;

// Regions are cut to the device's `deviceSectors`; a partition that lies
// wholly past the end keeps its own extent. Sorted by start, a container
// (an extended partition) before what it holds. Gaps are counted outside
// every other region, so they never overlap anything; the work is
// O(n log n) in the regions, which the table reader bounds.
std::vector<DiskRegion> LayOutDisk(const PartitionLayout& layout, std::uint64_t deviceSectors);

}  // namespace fatprobe
