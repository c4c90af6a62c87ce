// The regions of a disk from tables no tool writes: partitions that overlap,
// reach past the end or lie wholly past it, and a disk with no table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DiskRegions.h"

namespace fatprobe {
namespace {

// Builds partition layouts by hand, passes them to LayOutDisk and compares the regions that come
// back. Regions turns each one into a short string such as "partition 10-59", so that order, kind
// and bounds are checked in a single comparison. Both bounds are inclusive sector numbers: a start
// of 10 and a count of 50 end at 59.
Partition Part(int number, std::uint64_t start, std::uint64_t sectors) {
  Partition p;
  p.number = number;
  p.start = start;
  p.sectors = sectors;
  p.mbrType = 0x0c;
  return p;
}

// "kind start-end" of each region, in order.
std::vector<std::string> Regions(const PartitionLayout& layout, std::uint64_t sectors) {
  std::vector<std::string> out;
  for (const DiskRegion& r : LayOutDisk(layout, sectors))
    out.push_back(std::string(RegionKindKey(r.kind)) + " " + std::to_string(r.start) + "-" +
                  std::to_string(r.end));
  return out;
}

struct Case {
  const char* name;
  std::vector<Partition> partitions;
  std::uint64_t sectors;
  std::vector<std::string> expected;
};

class DiskRegionsTest : public testing::TestWithParam<Case> {};

TEST_P(DiskRegionsTest, GapsNeverOverlapAndTheDiskIsCovered) {
  PartitionLayout layout;
  // The kind alone puts "mbr 0-0" at the head of each expected list.
  layout.kind = TableKind::kMbr;
  layout.partitions = GetParam().partitions;
  EXPECT_EQ(Regions(layout, GetParam().sectors), GetParam().expected);
}

// Partitions keep their full range even where they overlap or leave the disk, while gaps stop at
// its last sector: after 10-509 on 100 sectors no gap precedes 700. In HugeCountClamped, 2 +
// UINT64_MAX - 1 would wrap to 0, so the end is held at UINT64_MAX.
INSTANTIATE_TEST_SUITE_P(
    Tables, DiskRegionsTest,
    testing::Values(
        Case{"Overlapping", {Part(1, 10, 50), Part(2, 40, 20)}, 100,
             {"mbr 0-0", "unallocated 1-9", "partition 10-59", "partition 40-59",
              "unallocated 60-99"}},
        Case{"PastTheEnd", {Part(1, 10, 500), Part(2, 700, 10)}, 100,
             {"mbr 0-0", "unallocated 1-9", "partition 10-509", "partition 700-709"}},
        Case{"EndsAtTheLastSector", {Part(1, 1, 99)}, 100, {"mbr 0-0", "partition 1-99"}},
        Case{"HugeCountClamped", {Part(1, 2, UINT64_MAX)}, 100,
             {"mbr 0-0", "unallocated 1-1", "partition 2-18446744073709551615"}}),
    [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(DiskRegions, ADiskWithoutATableIsOneGap) {
  EXPECT_EQ(Regions(PartitionLayout{}, 8), std::vector<std::string>{"unallocated 0-7"});
  // With no sectors there is no last sector for an inclusive end to name, so the list is empty.
  EXPECT_TRUE(LayOutDisk(PartitionLayout{}, 0).empty());
}

TEST(DiskRegions, EbrsAndExtendedPartitionsNest) {
  PartitionLayout layout;
  layout.kind = TableKind::kMbr;
  // Start 20 and 60 sectors give 20-79. The extended region does not count as occupied: gaps are
  // listed inside it, and the last one, 52-99, runs on across its end.
  layout.extendedPartitions.push_back({2, 0x05, 20, 60});
  Partition a = Part(5, 22, 10), b = Part(6, 42, 10);
  a.ebrSector = 20;
  b.ebrSector = 40;
  layout.partitions = {a, b};
  EXPECT_EQ(Regions(layout, 100),
            (std::vector<std::string>{"mbr 0-0", "unallocated 1-19", "extended 20-79", "ebr 20-20",
                                      "unallocated 21-21", "partition 22-31",
                                      "unallocated 32-39", "ebr 40-40", "unallocated 41-41",
                                      "partition 42-51", "unallocated 52-99"}));
}

}  // namespace
}  // namespace fatprobe
