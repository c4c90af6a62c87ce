#include "DiskRegions.h"

#include <algorithm>

namespace fatprobe {

namespace {

// The order of kinds that start at the same sector: a container before
// what it holds, the table before the partition it names.
int Rank(RegionKind kind) {
  switch (kind) {
    case RegionKind::kExtended:
      return 0;
    case RegionKind::kMbr:
    case RegionKind::kEbr:
    case RegionKind::kGptHeader:
    case RegionKind::kGptEntries:
    case RegionKind::kGptBackupEntries:
    case RegionKind::kGptBackupHeader:
      return 1;
    default:
      return 2;
  }
}

}  // namespace

const char* RegionKindKey(RegionKind kind) noexcept {
  switch (kind) {
    case RegionKind::kMbr:
      return "mbr";
    case RegionKind::kEbr:
      return "ebr";
    case RegionKind::kGptHeader:
      return "gpt-header";
    case RegionKind::kGptEntries:
      return "gpt-entries";
    case RegionKind::kGptBackupEntries:
      return "gpt-backup-entries";
    case RegionKind::kGptBackupHeader:
      return "gpt-backup-header";
    case RegionKind::kExtended:
      return "extended";
    case RegionKind::kPartition:
      return "partition";
    default:
      return "unallocated";
  }
}

std::vector<DiskRegion> LayOutDisk(const PartitionLayout& layout, std::uint64_t deviceSectors) {
  std::vector<DiskRegion> regions;
  if (deviceSectors == 0) return regions;
  const auto add = [&](RegionKind kind, std::uint64_t start, std::uint64_t sectors, int index) {
    if (sectors == 0) return;
    // Partitions keep their extent past the end, so that they are seen;
    // table structures that lie past it were not read.
    if (kind != RegionKind::kPartition && start >= deviceSectors) return;
    const std::uint64_t last =
        sectors - 1 > UINT64_MAX - start ? UINT64_MAX : start + (sectors - 1);
    regions.push_back({kind, start, last, index});
  };
  if (layout.kind == TableKind::kMbr || layout.protectiveMbr) add(RegionKind::kMbr, 0, 1, -1);
  if (layout.gptPrimary) {
    add(RegionKind::kGptHeader, layout.gptPrimary->headerLba, 1, -1);
    add(RegionKind::kGptEntries, layout.gptPrimary->entriesLba, layout.gptPrimary->entriesSectors,
        -1);
  }
  if (layout.gptBackup) {
    add(RegionKind::kGptBackupEntries, layout.gptBackup->entriesLba,
        layout.gptBackup->entriesSectors, -1);
    add(RegionKind::kGptBackupHeader, layout.gptBackup->headerLba, 1, -1);
  }
  for (std::size_t i = 0; i < layout.extendedPartitions.size(); ++i)
    add(RegionKind::kExtended, layout.extendedPartitions[i].start, layout.extendedPartitions[i].sectors,
        static_cast<int>(i));
  // Each EBR once, though several logical partitions could name the same.
  std::vector<std::uint64_t> ebrs;
  for (std::size_t i = 0; i < layout.partitions.size(); ++i) {
    const Partition& p = layout.partitions[i];
    if (p.ebrSector) ebrs.push_back(*p.ebrSector);
    add(RegionKind::kPartition, p.start, p.sectors, static_cast<int>(i));
  }
  std::sort(ebrs.begin(), ebrs.end());
  ebrs.erase(std::unique(ebrs.begin(), ebrs.end()), ebrs.end());
  for (std::uint64_t ebr : ebrs) add(RegionKind::kEbr, ebr, 1, -1);

  // The gaps: sectors of the device that no region other than an extended
  // partition covers (the space inside one that no EBR or logical
  // partition uses is as unallocated as any).
  std::vector<std::pair<std::uint64_t, std::uint64_t>> used;
  for (const DiskRegion& r : regions)
    if (r.kind != RegionKind::kExtended) used.emplace_back(r.start, r.end);
  std::sort(used.begin(), used.end());
  std::uint64_t next = 0;  // the first sector not yet covered
  bool done = false;
  std::vector<DiskRegion> gaps;
  for (const auto& [start, end] : used) {
    if (done) break;
    if (start > next) gaps.push_back({RegionKind::kUnallocated, next, std::min(start, deviceSectors) - 1, -1});
    if (end >= next) {
      if (end >= deviceSectors - 1) done = true;
      else next = end + 1;
    }
    if (next >= deviceSectors) done = true;
  }
  if (!done && next < deviceSectors)
    gaps.push_back({RegionKind::kUnallocated, next, deviceSectors - 1, -1});
  for (DiskRegion& g : gaps)
    if (g.start <= g.end) regions.push_back(g);

  std::stable_sort(regions.begin(), regions.end(), [](const DiskRegion& a, const DiskRegion& b) {
    if (a.start != b.start) return a.start < b.start;
    return Rank(a.kind) < Rank(b.kind);
  });
  return regions;
}

}  // namespace fatprobe
