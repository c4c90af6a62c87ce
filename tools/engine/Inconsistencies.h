// The structures of a disk that contradict each other: partitions that
// overlap, a volume larger than its partition or far smaller, a partition
// type that says one thing while the partition holds another, a FAT boot
// sector that records another start, a FAT32 with too few clusters to be
// one, and a disk with nothing where a table or volume would be. Each
// finding is one warning line naming sectors and sizes; the rows, the
// partitions and the disk carry them as they carry their other warnings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Device.h"
#include "DiskReport.h"

namespace fatprobe {

// Most overlapping pairs named one by one; the rest are counted in one
// line on the disk. Sorting by start and sweeping keeps the work at
// n log n, and the cap keeps the output short, however many entries a
// table holds.
inline constexpr std::size_t kMaxOverlapsNamed = 32;

// A warning on the later of each pair of partitions that share sectors,
// each pair once, and one on the disk for the pairs past the cap.
void NoteOverlappingPartitions(PartitionLayout& layout, std::vector<std::string>& diskWarnings);

// Why the type of partition `p` contradicts what `row` found in it, or
// empty. The rules:
//   MBR 07 (NTFS, exFAT)               holding FAT
//   MBR 01, 04, 06, 0b, 0c, 0e (FAT)   holding UDF, BitLocker or a file
//                                      system libblkid names other than vfat
//   MBR 83 (Linux)                     holding FAT
//   GPT Linux file system data         holding FAT
//   GPT EFI system                     holding anything known but FAT
//   GPT Microsoft basic data           holding ext2/3/4, XFS or Btrfs
// A FAT of another width than its FAT type names (FAT32 in type 06) is
// common and harmless and is not reported.
std::string TypeContradiction(const Partition& p, const VolumeRow& row);

// A partition much larger than its volume looks repartitioned: the volume
// takes less than half of it and leaves more than this much unused. Less
// is alignment slack or room left on purpose.
inline constexpr std::uint64_t kRepartitionSlackBytes = 1u << 20;

// The size checks, type rules and hidden-sector check for each partition's
// volume, and the cluster-count check of FAT32 boot sectors (read from
// `device`); warnings go on the rows.
void NoteVolumeInconsistencies(HostDevice& device, DiskReport& report);

// One line for a plain run (no scan, no --start) that found nothing on a
// disk without a table, saying why sector 0 looks empty and that --scan
// looks at every sector; empty when there is nothing to say. Reads at
// most `kBlankCheckBytes` of data to tell an image of zeros.
inline constexpr std::uint64_t kBlankCheckBytes = 64u << 20;
std::string BlankDiskNotice(HostDevice& device, const DiskReport& report);

}  // namespace fatprobe
