// The restore proposal's plan: which label, which partitions (start, size,
// type, role), what is left out, for tables lost, kept, full and past the
// reach of an MBR; the check of each step's sectors; the script of a plan
// refused. The scripts themselves are applied by sfdisk in the end to end
// tests.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "RestoreCheck.h"
#include "RestoreProposal.h"
#include "SfdiskScript.h"

namespace fatprobe {
namespace {

// Counts sectors, not bytes: 2048 * 512 = 1048576 bytes. Sizes and starts in the plan cases are
// sector numbers, so they can be added to it directly.
constexpr std::uint64_t kMiB = 2048;  // 512-byte sectors

// Builds a row as a probe would report it. The default origin, kScan, stands for a volume that no
// table entry led to; cases with a surviving entry pass kPartition. Every row has the same serial
// number, so only copyOf and backupOf tell the plan that a row is a duplicate. The label is made
// from the start sector, which tells the rows apart in a printed script.
VolumeRow Found(VolumeType type, std::uint64_t start, std::uint64_t total,
                Origin origin = Origin::kScan) {
  VolumeRow row;
  row.origin = origin;
  row.facts.created = true;
  row.facts.type = type;
  row.facts.start = start;
  row.facts.totalSectors = total;
  row.facts.bytesPerSector = 512;
  row.facts.deviceSectorSize = 512;
  row.facts.serialNumber = 0x1234ABCD;
  row.label = "VOL" + std::to_string(start);
  return row;
}
VolumeRow Fat12(std::uint64_t s, std::uint64_t n) { return Found(VolumeType::VT_FAT12, s, n); }
VolumeRow Fat16(std::uint64_t s, std::uint64_t n) { return Found(VolumeType::VT_FAT16, s, n); }
VolumeRow Fat32(std::uint64_t s, std::uint64_t n) { return Found(VolumeType::VT_FAT32, s, n); }
// A total of 0 stands for an unknown size. The plan then has to work out the end itself, from the
// next volume, the end of the disk or the last sector a GPT leaves usable.
VolumeRow Udf(std::uint64_t s) { return Found(VolumeType::VT_UDF, s, 0); }
// Takes the row by value, so the volume passed in stays as it was. copyOf is set for both kinds of
// duplicate, backupOf only for a backup boot sector.
VolumeRow CopyOf(VolumeRow row, std::uint64_t of, bool backup) {
  row.copyOf = of;
  if (backup) row.backupOf = of;
  return row;
}

// Numbers 1 to 4 are MBR slots and logical partitions count from 5. GPT cases pass type 0 here;
// the test gives their entries a type GUID afterwards.
Partition Part(int number, std::uint64_t start, std::uint64_t sectors, std::uint8_t type,
               bool logical = false) {
  Partition p;
  p.number = number;
  p.start = start;
  p.sectors = sectors;
  p.mbrType = type;
  p.logical = logical;
  return p;
}

// One partition of the plan, listed by start sector rather than by number. kept is true for an
// entry taken over from the table that was read, false for one proposed for a lost volume.
struct Expected {
  std::uint64_t start, sectors;
  int mbrType;  // -1: a GPT plan
  bool logical;
  bool kept;
};

struct PlanCase {
  const char* name;
  TableKind tableKind;
  std::vector<Partition> table;
  std::vector<VolumeRow> rows;
  std::uint64_t deviceSectors;
  TableKind label;
  std::vector<Expected> partitions;
  std::size_t leftOut;  // notes starting "left out"
  std::uint64_t extendedStart = 0;  // 0: none
  std::vector<int> numbers = {};    // by start; empty: not checked
  RestoreOptions options = {};
  std::optional<Partition> extended = {};  // the table's extended partition
  std::size_t omitted = 0;          // partitions written as comments only
  bool protectiveMbr = false;       // sector 0 holds a type EE entry
  int added = -1;                   // as the script counts them; -1: not checked
};

Partition Bootable(Partition p) {
  p.bootable = true;
  return p;
}

// Each volume has 4096 sectors and the starts are 8192 apart, which leaves 4096 free sectors
// between neighbours. That is room for the EBR that a logical partition needs in front of it, so
// the count alone decides between MBR and GPT: 60 stay on an MBR, 61 don't.
std::vector<VolumeRow> ManyFat12(std::size_t count) {
  std::vector<VolumeRow> rows;
  for (std::size_t i = 0; i < count; ++i) rows.push_back(Fat12(2048 + i * 8192, 4096));
  return rows;
}

// Mirrors the layout of ManyFat12 and has to change with it. The -1 marks a GPT plan, so it suits
// only the cases that end in one.
std::vector<Expected> ManyExpected(std::size_t count) {
  std::vector<Expected> parts;
  for (std::size_t i = 0; i < count; ++i) parts.push_back({2048 + i * 8192, 4096, -1, false, false});
  return parts;
}

std::vector<PlanCase> PlanCases() {
  const std::uint64_t disk = 400 * kMiB;
  return {
      {"LostVolumesAtAlignedAndOddSectors", TableKind::kNone, {},
       {Fat12(2048, 16384), Fat32(40001, 81920)}, disk, TableKind::kMbr,
       {{2048, 16384, 0x01, false, false}, {40001, 81920, 0x0B, false, false}}, 0},
      {"CopiesAndBackupsLeftOut", TableKind::kNone, {},
       {Fat32(2048, 81920), CopyOf(Fat32(2054, 81920), 2048, true),
        CopyOf(Fat32(2060, 81920), 2048, false)},
       disk, TableKind::kMbr, {{2048, 81920, 0x0B, false, false}}, 2},
      {"OverlappingHitLeftOutFirstKeepsItsPlace", TableKind::kNone, {},
       {Fat16(2048, 40000), Fat12(30000, 8192), Fat12(42048, 8192)}, disk, TableKind::kMbr,
       {{2048, 40000, 0x04, false, false}, {42048, 8192, 0x01, false, false}}, 1},
      {"TableKeptAndOneVolumeLostOutsideIt", TableKind::kMbr,
       {Part(1, 2048, 32768, 0x0E)},
       {Found(VolumeType::VT_FAT16, 2048, 32768, Origin::kPartition), Fat12(40001, 8192),
        Fat12(2048 + 4000, 8192)},
       disk, TableKind::kMbr,
       {{2048, 32768, 0x0E, false, true}, {40001, 8192, 0x01, false, false}}, 1},
      {"FiveWithGapsTakeAnExtendedPartition", TableKind::kNone, {},
       {Fat12(2048, 8192), Fat12(12288, 8192), Fat12(22528, 8192), Fat12(32768, 8192),
        Fat12(43001, 8192)},
       disk, TableKind::kMbr,
       {{2048, 8192, 0x01, false, false}, {12288, 8192, 0x01, false, false},
        {22528, 8192, 0x01, false, false}, {32768, 8192, 0x01, true, false},
        {43001, 8192, 0x01, true, false}},
       0, 32767},
      {"FiveSideBySideTakeAGpt", TableKind::kNone, {},
       {Fat12(2048, 8192), Fat12(10240, 8192), Fat12(18432, 8192), Fat12(26624, 8192),
        Fat12(34816, 8192)},
       disk, TableKind::kGpt,
       {{2048, 8192, -1, false, false}, {10240, 8192, -1, false, false},
        {18432, 8192, -1, false, false}, {26624, 8192, -1, false, false},
        {34816, 8192, -1, false, false}},
       0},
      {"KeptLogicalPartitionsStayLogical", TableKind::kMbr,
       {Part(1, 2048, 16384, 0x01), Part(5, 53248, 16384, 0x06, true)},
       {Found(VolumeType::VT_FAT12, 2048, 16384, Origin::kPartition),
        Found(VolumeType::VT_FAT16, 53248, 16384, Origin::kPartition), Fat12(80001, 8192)},
       disk, TableKind::kMbr,
       {{2048, 16384, 0x01, false, true}, {53248, 16384, 0x06, true, true},
        {80001, 8192, 0x01, true, false}},
       0, 51200, {1, 5, 6}, {}, Part(2, 51200, 40960, 0x05)},
      // Slots 2 (bootable) and 4 used: the lost volume between them takes
      // slot 1, the kept ones keep theirs.
      {"KeptSlotsStayAndTheLostVolumeTakesAFreeOne", TableKind::kMbr,
       {Bootable(Part(2, 2048, 8192, 0x06)), Part(4, 40960, 8192, 0x0C)},
       {Found(VolumeType::VT_FAT16, 2048, 8192, Origin::kPartition), Fat16(20001, 8192)},
       disk, TableKind::kMbr,
       {{2048, 8192, 0x06, false, true}, {20001, 8192, 0x04, false, false},
        {40960, 8192, 0x0C, false, true}},
       0, 0, {2, 1, 4}},
      // P1, the extended partition in slot 2 holding L5, then P3: as read.
      {"ExtendedBetweenPrimariesStaysInItsSlot", TableKind::kMbr,
       {Part(1, 2048, 8192, 0x06), Part(3, 40960, 8192, 0x06), Part(5, 12288, 8192, 0x06, true)},
       {}, disk, TableKind::kMbr,
       {{2048, 8192, 0x06, false, true}, {12288, 8192, 0x06, true, true},
        {40960, 8192, 0x06, false, true}},
       0, 10240, {1, 5, 3}, {}, Part(2, 10240, 20480, 0x0F)},
      // Logical 6 starts right after logical 5: its EBR, the sector before
      // it, lies in 5, and sfdisk would refuse it.
      {"LogicalWithoutASectorForItsEbrIsNotWritten", TableKind::kMbr,
       {Part(5, 1001, 999, 0x06, true), Part(6, 2000, 1000, 0x06, true)},
       {Fat12(10001, 4096)}, disk, TableKind::kMbr,
       {{1001, 999, 0x06, true, true}, {2000, 1000, 0x06, true, true},
        {10001, 4096, 0x01, false, false}},
       0, 1000, {5, 6, 2}, {}, Part(1, 1000, 4000, 0x05), 1, false, 1},
      // A lost volume before the kept logical one would renumber it.
      {"LostVolumeBeforeAKeptLogicalIsLeftOut", TableKind::kMbr,
       {Part(1, 2048, 8192, 0x06), Part(5, 30720, 8192, 0x06, true)},
       {Fat12(14001, 4096)}, disk, TableKind::kMbr,
       {{2048, 8192, 0x06, false, true}, {30720, 8192, 0x06, true, true}},
       1, 10240, {1, 5}, {}, Part(2, 10240, 40960, 0x05)},
      {"FourKeptPrimariesLeaveTheLostVolumeOut", TableKind::kMbr,
       {Part(1, 2048, 8192, 0x01), Part(2, 10240, 8192, 0x01), Part(3, 18432, 8192, 0x01),
        Part(4, 26624, 8192, 0x01)},
       {Fat12(40001, 8192)}, 64 * kMiB, TableKind::kMbr,
       {{2048, 8192, 0x01, false, true}, {10240, 8192, 0x01, false, true},
        {18432, 8192, 0x01, false, true}, {26624, 8192, 0x01, false, true}},
       1, 0, {1, 2, 3, 4}},
      // GPT entry 3 before entry 1; the lost volume takes the number after.
      {"KeptGptNumbersStay", TableKind::kGpt, {Part(1, 40960, 8192, 0), Part(3, 2048, 8192, 0)},
       {Fat12(20001, 8192)}, disk, TableKind::kGpt,
       {{2048, 8192, -1, false, true}, {20001, 8192, -1, false, false},
        {40960, 8192, -1, false, true}},
       0, 0, {3, 4, 1}},
      {"GptEntryOverEveryLbaIsNotWritten", TableKind::kGpt, {Part(1, 0, UINT64_MAX, 0)},
       {Fat12(20001, 8192)}, disk, TableKind::kGpt,
       {{0, UINT64_MAX, -1, false, true}}, 1, 0, {1}, {}, {}, 1},
      {"MoreThanSixtyTakeAGpt", TableKind::kNone, {}, ManyFat12(61), disk, TableKind::kGpt,
       ManyExpected(61), 0},
      {"SixtyStayDos", TableKind::kNone, {}, ManyFat12(60), disk, TableKind::kMbr, {}, 0,
       2048 + 3 * 8192 - 1},
      {"ForcedGptForFew", TableKind::kNone, {}, ManyFat12(2), disk, TableKind::kGpt,
       ManyExpected(2), 0, 0, {1, 2}, {false, TableKind::kGpt}},
      {"ForcedDosCannotAddressPastTwoTebibytes", TableKind::kNone, {},
       {Fat12(2048, 8192), Fat32((1ull << 32) + 1000, 4 * kMiB)}, (1ull << 32) + 100 * kMiB,
       TableKind::kMbr,
       {{2048, 8192, 0x01, false, false}, {(1ull << 32) + 1000, 4 * kMiB, 0x0C, false, false}},
       0, 0, {1, 2}, {false, TableKind::kMbr}, {}, 1, false, 1},
      // The one volume is past an MBR's reach: written as a comment, not added.
      {"ForcedDosAddsNoneWhereNoneFits", TableKind::kNone, {},
       {Fat32((1ull << 32) + 2048, 4 * kMiB)}, 3 * (1ull << 31), TableKind::kMbr,
       {{(1ull << 32) + 2048, 4 * kMiB, 0x0C, false, false}}, 0, 0, {1}, {false, TableKind::kMbr},
       {}, 1, false, 0},
      // A partition made over old volumes: without the table they return.
      {"IgnoredTableGivesTheOldVolumes", TableKind::kMbr, {Part(1, 2048, 200000, 0x83)},
       {Fat12(4096, 8192), Fat16(20001, 40000)}, disk, TableKind::kMbr,
       {{4096, 8192, 0x01, false, false}, {20001, 40000, 0x04, false, false}},
       0, 0, {1, 2}, {true}},
      {"VolumeBeyondTwoTebibytesTakesAGpt", TableKind::kNone, {},
       {Fat12(2048, 8192), Fat32((1ull << 32) - 1000, 4 * kMiB)}, (1ull << 32) + 100 * kMiB,
       TableKind::kGpt,
       {{2048, 8192, -1, false, false}, {(1ull << 32) - 1000, 4 * kMiB, -1, false, false}}, 0},
      {"UdfReachesToTheNextVolume", TableKind::kNone, {},
       {Udf(2048), CopyOf(Udf(2048 + 256), 2048, false), Fat12(100000, 8192)}, disk,
       TableKind::kMbr,
       {{2048, 100000 - 2048, 0x07, false, false}, {100000, 8192, 0x01, false, false}}, 1},
      {"UdfLastReachesToTheEnd", TableKind::kNone, {}, {Udf(4096)}, disk, TableKind::kMbr,
       {{4096, disk - 4096, 0x07, false, false}}, 0},
      {"VolumePastTheEndIsCut", TableKind::kNone, {}, {Fat32(disk - 1000, 81920)}, disk,
       TableKind::kMbr, {{disk - 1000, 1000, 0x0B, false, false}}, 0},
      {"SuperfloppyNeedsNoTable", TableKind::kNone, {},
       {Found(VolumeType::VT_FAT12, 0, 2880, Origin::kDisk)}, 2880, TableKind::kMbr, {}, 1},
      // Sector 0 still says GPT though neither GPT copy could be read: the
      // plan stays GPT, for the lost volumes and for hybrid entries kept.
      {"ProtectiveMbrWithoutAGptStaysGpt", TableKind::kMbr, {},
       {Fat12(2048, 16384), Fat32(40001, 81920)}, disk, TableKind::kGpt,
       {{2048, 16384, -1, false, false}, {40001, 81920, -1, false, false}}, 0, 0, {}, {}, {}, 0,
       true},
      {"FourLostVolumesAreFourPrimaries", TableKind::kNone, {},
       {Fat12(2048, 8192), Fat12(12288, 8192), Fat12(22528, 8192), Fat12(32768, 8192)}, disk,
       TableKind::kMbr,
       {{2048, 8192, 0x01, false, false}, {12288, 8192, 0x01, false, false},
        {22528, 8192, 0x01, false, false}, {32768, 8192, 0x01, false, false}},
       0},
      // The kept partition holds its slot; the lost volumes take the other
      // three, and the one left over is named.
      {"KeptPartitionAndFourLostStayDos", TableKind::kMbr, {Part(1, 2048, 8192, 0x01)},
       {Found(VolumeType::VT_FAT12, 2048, 8192, Origin::kPartition), Fat12(12288, 8192),
        Fat12(22528, 8192), Fat12(32768, 8192), Fat12(43008, 8192)},
       disk, TableKind::kMbr,
       {{2048, 8192, 0x01, false, true}, {12288, 8192, 0x01, false, false},
        {22528, 8192, 0x01, false, false}, {32768, 8192, 0x01, false, false}},
       1, 0, {1, 2, 3, 4}},
      {"VolumeEndingAtTwoToThe32StaysDos", TableKind::kNone, {},
       {Fat12(2048, 8192), Fat32((1ull << 32) - 4 * kMiB, 4 * kMiB)}, (1ull << 32) + 100 * kMiB,
       TableKind::kMbr,
       {{2048, 8192, 0x01, false, false}, {(1ull << 32) - 4 * kMiB, 4 * kMiB, 0x0C, false, false}},
       0},
      // A BPB that claims far more than the disk holds is cut at the end of
      // the disk before the label is chosen.
      {"ClaimPastTwoTebibytesOnASmallDiskStaysDos", TableKind::kNone, {},
       {Fat32(2048, 0xFFFFFF00u)}, 64 * kMiB, TableKind::kMbr,
       {{2048, 64 * kMiB - 2048, 0x0B, false, false}}, 0},
      {"LostVolumesAroundAKeptGptPartition", TableKind::kGpt, {Part(1, 2048, 8192, 0)},
       {Fat12(34, 1024), Fat12(disk - 33, 16)}, disk, TableKind::kGpt,
       {{34, 1024, -1, false, false}, {2048, 8192, -1, false, true}}, 1},
      {"UdfNearTheEndOfAGptEndsAtTheLastUsableSector", TableKind::kGpt, {Part(1, 2048, 8192, 0)},
       {Udf(disk - 4096)}, disk, TableKind::kGpt,
       {{2048, 8192, -1, false, true}, {disk - 4096, 4096 - 33, -1, false, false}}, 0},
      {"AdjacentVolumesBothStay", TableKind::kNone, {},
       {Fat12(2048, 8192), Fat12(10240, 8192)}, disk, TableKind::kMbr,
       {{2048, 8192, 0x01, false, false}, {10240, 8192, 0x01, false, false}}, 0},
      {"KeptMbrPartitionOnAGptPlanIsBasicData", TableKind::kMbr, {Part(1, 2048, 8192, 0x83)},
       {Found(VolumeType::VT_FAT12, 2048, 8192, Origin::kPartition), Fat12(20001, 8192)}, disk,
       TableKind::kGpt, {{2048, 8192, -1, false, true}, {20001, 8192, -1, false, false}}, 0, 0,
       {1, 2}, {false, TableKind::kGpt}},
      // From sector 32 no GPT fits before the first volume, the fourth
      // has no free sector before it for the EBR a logical partition needs,
      // and the sector before each of the last two lies in the volume before
      // it: four primaries, the fifth left out.
      {"FiveSideBySideFromSector32StayDos", TableKind::kNone, {},
       {Fat12(32, 8192), Fat12(8224, 8192), Fat12(16416, 8192), Fat12(24608, 8192),
        Fat12(32800, 8192)},
       disk, TableKind::kMbr,
       {{32, 8192, 0x01, false, false}, {8224, 8192, 0x01, false, false},
        {16416, 8192, 0x01, false, false}, {24608, 8192, 0x01, false, false}},
       1},
      {"LostVolumeRightAfterAKeptPartition", TableKind::kMbr, {Part(1, 2048, 8192, 0x01)},
       {Found(VolumeType::VT_FAT12, 2048, 8192, Origin::kPartition), Fat12(10240, 8192)}, disk,
       TableKind::kMbr,
       {{2048, 8192, 0x01, false, true}, {10240, 8192, 0x01, false, false}}, 0, 0, {1, 2}},
      {"HybridEntriesOfALostGptStayGpt", TableKind::kMbr, {Part(1, 2048, 16384, 0x01)},
       {Found(VolumeType::VT_FAT12, 2048, 16384, Origin::kPartition), Fat12(40001, 8192)}, disk,
       TableKind::kGpt, {{2048, 16384, -1, false, true}, {40001, 8192, -1, false, false}}, 0, 0,
       {}, {}, {}, 0, true},
  };
}

class RestorePlanTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(RestorePlanTest, PartitionsLabelAndLeftOut) {
  const PlanCase& c = GetParam();
  PartitionLayout layout;
  layout.kind = c.tableKind;
  layout.partitions = c.table;
  layout.protectiveMbr = c.protectiveMbr;
  for (Partition& p : layout.partitions)
    if (c.tableKind == TableKind::kGpt) p.typeGuid = kGptBasicData;
  // A GPT read holds its sectors at both ends.
  if (c.tableKind == TableKind::kGpt)
    layout.structures = {{0, 1, "protective MBR"}, {1, 33, "GPT header"},
                         {c.deviceSectors - 33, 33, "GPT header"}};
  if (c.extended) {
    layout.extendedPartitions.push_back(
        {c.extended->number, c.extended->mbrType, c.extended->start, c.extended->sectors});
    layout.ebrSectors.push_back(c.extended->start);
  }
  const RestorePlan plan = PlanRestore(layout, c.rows, c.deviceSectors, 512, c.options);
  const std::string script = SfdiskScript(plan, "disk.img");
  SCOPED_TRACE(script);
  EXPECT_EQ(plan.label, c.label);
  if (c.protectiveMbr && c.tableKind != TableKind::kGpt) {
    ASSERT_FALSE(plan.notes.empty());
    EXPECT_NE(plan.notes[0].find("protective MBR"), std::string::npos) << plan.notes[0];
  }
  if (c.label == TableKind::kMbr && c.partitions.empty() && !c.rows.empty() &&
      c.rows.front().origin == Origin::kScan) {
    EXPECT_EQ(plan.partitions.size(), c.rows.size());
  } else {
    ASSERT_EQ(plan.partitions.size(), c.partitions.size());
  }
  if (!c.numbers.empty()) {
    std::vector<int> numbers;
    for (const ProposedPartition& p : plan.partitions) numbers.push_back(p.number);
    EXPECT_EQ(numbers, c.numbers);
  }
  for (std::size_t i = 0; i < c.partitions.size() && i < plan.partitions.size(); ++i) {
    const ProposedPartition& p = plan.partitions[i];
    const Expected& e = c.partitions[i];
    EXPECT_EQ(p.start, e.start) << i;
    EXPECT_EQ(p.sectors, e.sectors) << i;
    if (e.mbrType >= 0) EXPECT_EQ(p.mbrType, e.mbrType) << i;
    else EXPECT_EQ(p.gptType, kGptBasicData) << i;
    EXPECT_EQ(p.logical, e.logical) << i;
    EXPECT_EQ(p.kept, e.kept) << i;
  }
  std::size_t leftOut = 0;
  for (const std::string& note : plan.notes) leftOut += note.rfind("left out: ", 0) == 0;
  EXPECT_EQ(leftOut, c.leftOut);
  if (c.extendedStart != 0) {
    ASSERT_TRUE(plan.extendedStart.has_value());
    EXPECT_EQ(*plan.extendedStart, c.extendedStart);
    EXPECT_EQ(plan.extendedKept, c.extended.has_value());
    if (c.extended) {
      EXPECT_EQ(plan.extendedNumber, c.extended->number);
      EXPECT_EQ(plan.extendedSectors, c.extended->sectors);
      EXPECT_EQ(plan.extendedType, c.extended->mbrType);
    } else {
      const ProposedPartition& last = plan.partitions.back();
      EXPECT_EQ(*plan.extendedStart + plan.extendedSectors, last.start + last.sectors);
    }
  } else {
    EXPECT_FALSE(plan.extendedStart.has_value());
  }
  // Every line is a comment, a header line or a partition: nothing from the
  // disk can start a line of its own.
  std::size_t lines = 0, partitionLines = 0, omitted = 0;
  for (const ProposedPartition& p : plan.partitions) omitted += !p.omitted.empty();
  EXPECT_EQ(omitted, c.omitted);
  for (std::size_t at = 0; at < script.size(); ++lines) {
    const std::size_t end = script.find('\n', at);
    const std::string line = script.substr(at, end - at);
    at = end + 1;
    if (line.empty() || line[0] == '#') continue;
    if (line.find(" : start=") != std::string::npos) ++partitionLines;
    else EXPECT_NE(line.find(": "), std::string::npos) << line;
  }
  // A plan that adds nothing writes no table, unless it changes the label
  // of the table read.
  EXPECT_EQ(plan.writesTable, plan.lostVolumes != 0 || (c.options.label != TableKind::kNone &&
                                                        c.tableKind != TableKind::kNone &&
                                                        c.options.label != c.tableKind));
  EXPECT_EQ(partitionLines, plan.writesTable ? plan.partitions.size() - omitted +
                                                   (plan.extendedStart ? 1 : 0)
                                             : 0);
  if (c.added >= 0) {
    EXPECT_NE(script.find("# " + std::to_string(c.added) + " partition(s) added"),
              std::string::npos);
  }
}

// The case name becomes part of the test name, so it has to be unique and made of letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(Plans, RestorePlanTest, ::testing::ValuesIn(PlanCases()),
                         [](const auto& info) { return std::string(info.param.name); });

struct TypeCase {
  const char* name;
  VolumeType type;
  std::uint64_t start, sectors;
  std::uint8_t expected;
  std::uint32_t sectorSize = 512;
};

class MbrTypeTest : public ::testing::TestWithParam<TypeCase> {};

TEST_P(MbrTypeTest, FromWhatWasFound) {
  const TypeCase& c = GetParam();
  EXPECT_EQ(MbrTypeFor(c.type, c.start, c.sectors, c.sectorSize), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Types, MbrTypeTest,
    ::testing::ValuesIn(std::vector<TypeCase>{
        {"Fat12", VolumeType::VT_FAT12, 2048, 8192, 0x01},
        {"Fat12BeyondChs", VolumeType::VT_FAT12, kChsLimitSectors, 8192, 0x01},
        {"Fat16Below32MiB", VolumeType::VT_FAT16, 2048, 32 * kMiB - 1, 0x04},
        {"Fat16Of32MiB", VolumeType::VT_FAT16, 2048, 32 * kMiB, 0x06},
        {"Fat16EndingAtChsLimit", VolumeType::VT_FAT16, kChsLimitSectors - 64 * kMiB, 64 * kMiB,
         0x06},
        {"Fat16EndingPastChsLimit", VolumeType::VT_FAT16, kChsLimitSectors - 64 * kMiB + 1,
         64 * kMiB, 0x0E},
        {"SmallFat16PastChsLimit", VolumeType::VT_FAT16, kChsLimitSectors, 8192, 0x0E},
        {"Fat32", VolumeType::VT_FAT32, 2048, 80 * kMiB, 0x0B},
        {"Fat32PastChsLimit", VolumeType::VT_FAT32, 2048, kChsLimitSectors, 0x0C},
        {"Udf", VolumeType::VT_UDF, 2048, 8192, 0x07},
        {"BitLocker", VolumeType::VT_BITLOCKER, 2048, 8192, 0x07},
        // In 4096-byte sectors: the 32 MiB is of bytes, the CHS limit of sectors.
        {"Fat16Below32MiBAt4096", VolumeType::VT_FAT16, 256, 8191, 0x04, 4096},
        {"Fat16Of32MiBAt4096", VolumeType::VT_FAT16, 256, 8192, 0x06, 4096},
        {"Fat16PastChsLimitAt4096", VolumeType::VT_FAT16, kChsLimitSectors - 8191, 8192, 0x0E,
         4096},
        {"Fat32At4096", VolumeType::VT_FAT32, 256, 80 * 256, 0x0B, 4096},
        {"Fat32PastChsLimitAt4096", VolumeType::VT_FAT32, 256, kChsLimitSectors, 0x0C, 4096},
    }),
    [](const auto& info) { return std::string(info.param.name); });

// A volume of 512-byte sectors on a disk of 4096-byte ones that ends
// mid-sector still needs that last device sector.
TEST(RestorePlanSizes, RoundUpToWholeDeviceSectors) {
  VolumeRow row = Fat12(2048, 16380);  // 2047.5 device sectors
  // Only the device's sector size changes. The volume still counts its size in 512-byte sectors,
  // eight to a device sector, while its start is already in device sectors.
  row.facts.deviceSectorSize = 4096;
  // 64 * 256 sectors of 4096 bytes are 64 MiB, so the volume ends well inside the disk and its
  // size isn't cut.
  const RestorePlan plan = PlanRestore(PartitionLayout{}, {row}, 64 * 256, 4096);
  ASSERT_EQ(plan.partitions.size(), 1u);
  EXPECT_EQ(plan.partitions[0].start, 2048u);
  // Rounding down would give 2047 and lose the last 2048 bytes of the volume.
  EXPECT_EQ(plan.partitions[0].sectors, 2048u);
}

TEST(RestoreScriptTest, LabelsFromTheDiskCannotBreakTheScript) {
  VolumeRow row = Fat12(2048, 8192);
  // Printed as it is, the text after the newline would become a line of its own that sfdisk reads
  // as a partition.
  row.label = "EVIL\nstart=1, size=2, type=83";
  PartitionLayout layout;
  layout.kind = TableKind::kGpt;
  Partition kept = Part(1, 100000, 8192, 0);
  kept.typeGuid = kGptBasicData;
  // A GPT name is written between quotes, so a quote in it could end the string early. Each quote
  // and the newline come out as a question mark, which is why two stand together in the expected
  // text.
  kept.name = "a \"quoted\"\nname";
  layout.partitions.push_back(kept);
  const std::string script = SfdiskScript(PlanRestore(layout, {row}, 400 * kMiB, 512), "x.img");
  EXPECT_EQ(script.find("\nstart=1,"), std::string::npos) << script;
  // The first and last match are the same, so the text occurs at most once: it may be shown in a
  // comment but must not turn up a second time as an entry.
  EXPECT_EQ(script.find("type=83"), script.rfind("type=83")) << script;
  EXPECT_NE(script.find("name=\"a ?quoted??name\""), std::string::npos) << script;
  EXPECT_NE(script.find("label: gpt\n"), std::string::npos);
  // Sector 0 holds the protective MBR, sector 1 the GPT header and sectors 2 to 33 the 128 entries
  // of 128 bytes, so 34 is the first usable one.
  EXPECT_NE(script.find("first-lba: 34\n"), std::string::npos);
}

// A volume read from its backup boot sector: a step gives the dd that puts
// the backup boot region back (three of the volume's own sectors) on the
// copy, whose name is quoted for the shell.
TEST(RestoreScriptTest, DamagedBootSectorsGetTheCommandThatRepairsThem) {
  struct Case {
    const char* name;
    Origin origin;
    std::uint64_t start, readAt;
    std::uint32_t bytesPerSector;
    std::string image, command, partition;
  } cases[] = {
      {"Partition", Origin::kScan, 2048, 2054, 512, "disk.img",
       "#   dd if=disk.img.copy of=disk.img.copy bs=512 skip=2054 seek=2048 count=3 conv=notrunc\n",
       "disk.img1 : start=2048,"},
      {"FillsTheDisk", Origin::kDisk, 0, 6, 512, "it's $(x)\n.img",
       "#   dd if='it'\\''s $(x)\\x0A.img.copy' of='it'\\''s $(x)\\x0A.img.copy' bs=512 skip=6 "
       "seek=0 count=3 conv=notrunc\n",
       ""},
      {"LargerVolumeSectors", Origin::kScan, 2048, 2096, 4096, "disk.img",
       "#   dd if=disk.img.copy of=disk.img.copy bs=512 skip=2096 seek=2048 count=24 conv=notrunc\n",
       "disk.img1 : start=2048,"},
  };
  for (const Case& c : cases) {
    VolumeRow row = Found(VolumeType::VT_FAT32, c.start, 80 * kMiB * 512 / c.bytesPerSector,
                          c.origin);
    row.facts.bytesPerSector = c.bytesPerSector;
    row.bootSectorReadAt = c.readAt;
    const std::string script =
        SfdiskScript(PlanRestore(PartitionLayout{}, {row}, 400 * kMiB, 512), c.image);
    EXPECT_NE(script.find(c.command), std::string::npos) << c.name << "\n" << script;
    EXPECT_EQ(script.find("\nstart=" + std::to_string(c.readAt)), std::string::npos) << c.name;
    if (!c.partition.empty()) {
      EXPECT_NE(script.find("\n" + c.partition), std::string::npos) << c.name << "\n" << script;
    }
  }
}

// GPT attribute bits as sfdisk spells them: bits 0-2 by name, 48-63 as
// "GUID:" numbers; the others have no spelling and are not written.
TEST(RestoreScriptTest, GptAttributesAreSpelledAsSfdiskReadsThem) {
  const struct {
    std::uint64_t bits;
    const char* attrs;  // empty: no attrs written
  } cases[] = {
      {1ull << 48, "GUID:48"},
      {1ull << 63, "GUID:63"},
      {1ull | 1ull << 2 | 1ull << 60, "RequiredPartition LegacyBIOSBootable GUID:60"},
      {1ull << 1, "NoBlockIOProtocol"},
      {1ull << 3 | 1ull << 47, ""},
  };
  for (const auto& c : cases) {
    PartitionLayout layout;
    layout.kind = TableKind::kGpt;
    Partition kept = Part(1, 100000, 8192, 0);
    kept.typeGuid = kGptBasicData;
    kept.attributes = c.bits;
    layout.partitions.push_back(kept);
    const std::string script =
        SfdiskScript(PlanRestore(layout, {Fat12(2048, 8192)}, 400 * kMiB, 512), "x.img");
    if (*c.attrs == '\0')
      EXPECT_EQ(script.find("attrs="), std::string::npos) << script;
    else
      EXPECT_NE(script.find(std::string("attrs=\"") + c.attrs + "\""), std::string::npos)
          << script;
  }
}

// Nothing to place: the script holds no label, which sfdisk would write
// into sector 0, the boot sector of a superfloppy, and a table written
// again as it was gains nothing.
TEST(RestoreScriptTest, NoLabelWhereNothingIsWritten) {
  const VolumeRow floppy = Found(VolumeType::VT_FAT12, 0, 2880, Origin::kDisk);
  PartitionLayout mbr;
  mbr.kind = TableKind::kMbr;
  RestoreOptions dos;
  dos.label = TableKind::kMbr;
  struct Case {
    const char* name;
    PartitionLayout layout;
    std::vector<VolumeRow> rows;
    RestoreOptions options;
    bool label;
  } cases[] = {
      {"Superfloppy", PartitionLayout{}, {floppy}, {}, false},
      {"NothingFound", PartitionLayout{}, {}, {}, false},
      {"LostVolume", PartitionLayout{}, {Fat12(2048, 8192)}, {}, true},
      {"EmptyTableRead", mbr, {}, {}, false},
      {"LabelAskedFor", PartitionLayout{}, {floppy}, dos, false},
  };
  for (const Case& c : cases) {
    const std::string script =
        SfdiskScript(PlanRestore(c.layout, c.rows, 2880, 512, c.options), "f.img");
    EXPECT_EQ(script.find("\nlabel: ") != std::string::npos, c.label) << c.name << "\n" << script;
    EXPECT_EQ(script.find("\nunit: ") != std::string::npos, c.label) << c.name;
  }
}

}  // namespace
}  // namespace fatprobe

namespace fatprobe {
namespace {

// The check against the volumes found: where each step writes and reads.
TEST(RestoreCheckTest, EachStepAgainstTheVolumesFound) {
  const auto base = [] {
    RestorePlan plan;
    plan.deviceSectors = 400 * kMiB;
    plan.firstLba = 34;
    plan.lastLba = plan.deviceSectors - 34;
    return plan;
  };
  const auto logical = [](int number, std::uint64_t start) {
    ProposedPartition p;
    p.number = number;
    p.start = start;
    p.sectors = 8192;
    p.logical = true;
    return p;
  };
  const auto copy = [](std::uint64_t readAt, std::uint64_t writeAt, std::uint64_t sectors) {
    return BootSectorCopy{readAt, writeAt, 3, "FAT32", {writeAt, sectors}};
  };
  struct Case {
    const char* name;
    RestorePlan plan;
    const char* problem;  // a part of the one problem expected; null: none
  };
  std::vector<Case> cases;
  {  // The extended partition starts right before the first logical one:
     // each later EBR lies in the sector before its partition.
    RestorePlan plan = base();
    plan.extendedStart = 32767;
    plan.partitions = {logical(5, 32768), logical(6, 40961)};
    plan.volumes = {{{32768, 8192}, "the first"}, {{40961, 8192}, "the second"}};
    cases.push_back({"EbrInTheSectorBefore", plan, nullptr});
    // Otherwise up to a grain before: into the volume before it.
    plan.extendedStart = 30000;
    cases.push_back({"EbrWithinAGrainOfTheVolumeBefore", plan,
                     "the EBR of partition 6 (sector 38913 of sectors 38913-40960, where sfdisk "
                     "may put it) would land on the first"});
  }
  {  // A superfloppy under sector 0, with no table read there.
    RestorePlan plan = base();
    plan.volumes = {{{0, 2880}, "the floppy"}};
    cases.push_back({"MbrOnAVolume", plan, "the MBR (sector 0) would land on the floppy"});
    plan.tableSectors = {{0, 1}};
    cases.push_back({"MbrWhereTheTableIs", plan, nullptr});
  }
  {  // A GPT's backup in the last sectors, over a volume that fills the disk.
    RestorePlan plan = base();
    plan.label = TableKind::kGpt;
    plan.volumes = {{{2048, plan.deviceSectors - 2048}, "the ntfs"}};
    cases.push_back({"GptBackupOnAVolume", plan, "the backup GPT entries and header"});
  }
  {  // Copies: inside their own volume only, never where the table writes,
     // never reading what another wrote.
    RestorePlan plan = base();
    plan.volumes = {{{2048, 100000}, "the outer"}, {{52048, 40000}, "the inner"}};
    plan.copies = {copy(2054, 2048, 100000)};
    cases.push_back({"CopyIntoItsOwnVolume", plan, nullptr});
    plan.copies = {copy(52054, 52048, 40000)};
    cases.push_back({"CopyIntoAVolumeInsideAnother", plan, "would write on the outer"});
    plan.copies = {copy(2054, 2048, 3)};
    cases.push_back({"CopyReadingOutsideItsVolume", plan, "reaches outside the volume"});
    plan.volumes = {{{0, 100000}, "the floppy"}};
    plan.copies = {copy(6, 0, 100000)};
    plan.tableSectors = {{0, 1}};
    cases.push_back({"CopyUnderTheTable", plan, "writes where the table then writes the MBR"});
    plan.writesTable = false;
    cases.push_back({"CopyWithNoTable", plan, nullptr});
  }
  for (const Case& c : cases) {
    const std::vector<std::string> problems = CheckRestorePlan(c.plan);
    std::string all;
    for (const std::string& p : problems) all += p + "\n";
    if (c.problem == nullptr) {
      EXPECT_TRUE(problems.empty()) << c.name << "\n" << all;
    } else {
      ASSERT_EQ(problems.size(), 1u) << c.name << "\n" << all;
      EXPECT_NE(problems[0].find(c.problem), std::string::npos) << c.name << "\n" << all;
    }
  }
}

// A plan that fails the check holds no line sfdisk or a shell would run.
TEST(RestoreScriptTest, ARefusedPlanIsCommentsOnly) {
  RestorePlan plan = PlanRestore(PartitionLayout{}, {Fat12(2048, 8192)}, 400 * kMiB, 512);
  ASSERT_FALSE(plan.Refused());
  plan.refusals = {"the MBR (sector 0) would land on a volume"};
  const std::string script = SfdiskScript(plan, "disk.img");
  for (std::size_t at = 0; at < script.size();) {
    const std::size_t end = script.find('\n', at);
    const std::string line = script.substr(at, end - at);
    at = end + 1;
    EXPECT_TRUE(line.empty() || (line.rfind("# ", 0) == 0 && line.rfind("#   ", 0) != 0)) << line;
  }
  EXPECT_NE(script.find("# - the MBR (sector 0) would land on a volume\n"), std::string::npos);
  EXPECT_NE(script.find("# label: dos\n"), std::string::npos);
}

}  // namespace
}  // namespace fatprobe
