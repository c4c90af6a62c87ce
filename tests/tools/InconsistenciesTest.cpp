// The pure rules of Inconsistencies.h: partition types against content, and
// the overlap sweep, which must stay near linear on the largest tables read.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Bytes.h"
#include "Device.h"
#include "FatBootFields.h"
#include "Inconsistencies.h"
#include "VolumeNotes.h"
#include "PartitionTable.h"

namespace fatprobe {
namespace {

Partition Mbr(std::uint8_t type) {
  Partition p;
  p.number = 1;
  p.start = 2048;
  p.sectors = 8192;
  p.mbrType = type;
  return p;
}

Partition Gpt(const char* guid) {
  Partition p = Mbr(0);
  p.typeGuid = guid;
  return p;
}

VolumeRow Module(VolumeType type) {
  VolumeRow row;
  row.facts.created = true;
  row.facts.type = type;
  return row;
}

VolumeRow Blkid(const char* type) {
  VolumeRow row = Module(VolumeType::VT_UNKNOWN);
  row.neighbour = Neighbour{};
  row.neighbour->type = type;
  return row;
}

TEST(TypeContradiction, RuleTable) {
  constexpr const char* kLinux = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";
  constexpr const char* kEsp = "C12A7328-F81F-11D2-BA4B-00A0C93EC93B";
  constexpr const char* kBasic = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
  const struct {
    const char* name;
    Partition partition;
    VolumeRow row;
    const char* says;  // empty: no contradiction
  } cases[] = {
      {"07 FAT32", Mbr(0x07), Module(VolumeType::VT_FAT32), "has type 07 (NTFS/exFAT) but holds FAT32"},
      {"07 ntfs", Mbr(0x07), Blkid("ntfs"), ""},
      {"0c ntfs", Mbr(0x0C), Blkid("ntfs"), "has type 0c (FAT) but holds ntfs"},
      {"0e ntfs", Mbr(0x0E), Blkid("ntfs"), "has type 0e (FAT) but holds ntfs"},
      {"01 ntfs", Mbr(0x01), Blkid("ntfs"), "has type 01 (FAT) but holds ntfs"},
      {"04 ntfs", Mbr(0x04), Blkid("ntfs"), "has type 04 (FAT) but holds ntfs"},
      {"06 ext4", Mbr(0x06), Blkid("ext4"), "has type 06 (FAT) but holds ext4"},
      {"0b UDF", Mbr(0x0B), Module(VolumeType::VT_UDF), "has type 0b (FAT) but holds UDF"},
      {"06 FAT32 (width differs)", Mbr(0x06), Module(VolumeType::VT_FAT32), ""},
      {"0c vfat the module refused", Mbr(0x0C), Blkid("vfat"), ""},
      {"0c nothing known", Mbr(0x0C), Module(VolumeType::VT_UNKNOWN), ""},
      {"83 FAT16", Mbr(0x83), Module(VolumeType::VT_FAT16), "has type 83 (Linux) but holds FAT16"},
      {"83 ext4", Mbr(0x83), Blkid("ext4"), ""},
      {"GPT Linux FAT12", Gpt(kLinux), Module(VolumeType::VT_FAT12), "has type Linux file system data"},
      {"GPT ESP FAT16", Gpt(kEsp), Module(VolumeType::VT_FAT16), ""},
      {"GPT ESP ext4", Gpt(kEsp), Blkid("ext4"), "has type EFI system but holds ext4"},
      {"GPT basic ext4", Gpt(kBasic), Blkid("ext4"), "has type Microsoft basic data but holds ext4"},
      {"GPT basic ntfs", Gpt(kBasic), Blkid("ntfs"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string said = TypeContradiction(c.partition, c.row);
    if (*c.says == '\0') EXPECT_EQ(said, "");
    else EXPECT_NE(said.find(c.says), std::string::npos) << said;
  }
}

// A FAT volume as the module and its boot sector gave it: `total` sectors
// of `bytes`, data from sector `firstData`, one sector per cluster.
VolumeFacts Fat(VolumeType type, std::uint64_t total, std::uint32_t bytes,
                std::uint32_t hidden, std::uint64_t firstData = 36) {
  VolumeFacts f;
  f.created = true;
  f.type = type;
  f.totalSectors = total;
  f.bytesPerSector = bytes;
  f.sectorsPerCluster = 1;
  f.firstDataSector = firstData;
  f.hiddenSectors = hidden;
  return f;
}

// A FAT32 boot sector of 512-byte sectors, one per cluster, 32 reserved
// and two FATs of 32 sectors, with `clusters` clusters.
void PutFat32BootSector(std::uint8_t* boot, std::uint32_t clusters) {
  using namespace fat;
  boot[kJump] = 0xEB;
  Put16(boot, kBytesPerSector, 512);
  boot[kSectorsPerCluster] = 1;
  Put16(boot, kReservedSectors, 32);
  boot[kNumberOfFats] = 2;
  Put32(boot, kSectorsPerFat32, 32);
  Put32(boot, kTotalSectors32, 32 + 2 * 32 + clusters);
  std::memcpy(boot + kFileSystemType32, "FAT32   ", 8);
  boot[kEndSignature] = 0x55;
  boot[kEndSignature + 1] = 0xAA;
}

// The size, hidden-sector and cluster-count rules on one partition's
// volume, by the device's sector size.
TEST(VolumeInconsistencies, RuleTable) {
  Partition logical = Mbr(0x06);
  logical.number = 5;
  logical.start = 12048;  // its extended boot record at 10000
  logical.sectors = 16384;
  logical.logical = true;
  Partition at256 = Mbr(0x06);
  at256.start = 256;
  at256.sectors = 2048;
  Partition fat32 = Mbr(0x0C);
  fat32.sectors = 66581;
  constexpr VolumeType k16 = VolumeType::VT_FAT16, k32 = VolumeType::VT_FAT32;
  const struct {
    const char* name;
    std::uint32_t sectorSize;
    Partition partition;
    VolumeFacts facts;
    std::uint32_t bootClusters;  // a refused FAT32 boot sector of this many, or 0
    const char* says;            // empty: no warning
  } cases[] = {
      {"FAT32 of 65525 clusters", 512, fat32, Fat(k32, 66581, 512, 2048, 1056), 0, ""},
      {"FAT32 of 65524 clusters", 512, fat32, Fat(k32, 66580, 512, 2048, 1056), 0,
       "has 65524 clusters, fewer than the 65525 a FAT32 needs; by its cluster count it would "
       "be FAT16"},
      {"refused FAT32 of 4085 clusters", 512, Mbr(0x0C), Fat(VolumeType::VT_UNKNOWN, 0, 0, 0), 4085,
       "describes a FAT32 volume of 4085 clusters, fewer than the 65525 a FAT32 needs; by its "
       "cluster count it would be FAT16"},
      {"refused FAT32 of 4084 clusters", 512, Mbr(0x0C), Fat(VolumeType::VT_UNKNOWN, 0, 0, 0), 4084,
       "would be FAT12"},
      {"a part of a 4096-byte sector past the partition", 4096, at256, Fat(k16, 16385, 512, 0), 0,
       "holds 2049 sectors (8.0 MiB), more than the 2048 sectors (8.0 MiB) of partition 1: it "
       "reaches 1 sectors past"},
      {"the partition's 4096-byte sectors exactly", 4096, at256, Fat(k16, 16384, 512, 0), 0, ""},
      {"hidden in the volume's 4096-byte sectors", 512, Mbr(0x06), Fat(k16, 1024, 4096, 256), 0,
       ""},
      {"hidden in 4096-byte sectors elsewhere", 512, Mbr(0x06), Fat(k16, 1024, 4096, 512), 0,
       "records 512 hidden sectors, not its start: it was moved or copied from sector 4096"},
      {"logical, counted from its extended boot record", 512, logical, Fat(k16, 16384, 512, 2048),
       0, ""},
      {"primary with the same count", 512, Mbr(0x06), Fat(k16, 8192, 512, 1024), 0,
       "records 1024 hidden sectors, not its start: it was moved or copied from sector 1024"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SparseDevice disk(131072 * 512 / c.sectorSize, c.sectorSize);
    if (c.bootClusters != 0) PutFat32BootSector(disk.Sector(c.partition.start), c.bootClusters);
    DiskReport report;
    report.sectorSize = c.sectorSize;
    VolumeRow row;
    row.facts = c.facts;
    row.facts.start = c.partition.start;
    row.facts.deviceSectorSize = c.sectorSize;
    row.origin = Origin::kPartition;
    row.partition = c.partition;
    report.rows.push_back(row);
    NoteVolumeInconsistencies(disk, report);
    const std::vector<std::string>& said = report.rows[0].warnings;
    if (*c.says == '\0') {
      EXPECT_TRUE(said.empty()) << said[0];
    } else {
      ASSERT_EQ(said.size(), 1u);
      EXPECT_NE(said[0].find(c.says), std::string::npos) << said[0];
    }
  }
}

TEST(OverlappingPartitions, AdjacentDoNotOverlapAndAFullTableIsCapped) {
  PartitionLayout layout;
  for (int i = 0; i < 3; ++i) {
    Partition p = Mbr(0x06);
    p.number = i + 1;
    p.start = 2048 + 8192 * static_cast<std::uint64_t>(i);  // end to end
    layout.partitions.push_back(p);
  }
  std::vector<std::string> disk;
  NoteOverlappingPartitions(layout, disk);
  for (const Partition& p : layout.partitions) EXPECT_TRUE(p.warnings.empty());
  EXPECT_TRUE(disk.empty());

  // The largest GPT read, every entry the same: all pairs counted, few named.
  layout.partitions.assign(kMaxGptEntries, Gpt("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7"));
  for (std::size_t i = 0; i < layout.partitions.size(); ++i)
    layout.partitions[i].number = static_cast<int>(i) + 1;
  NoteOverlappingPartitions(layout, disk);
  std::size_t named = 0;
  for (const Partition& p : layout.partitions) named += p.warnings.size();
  EXPECT_EQ(named, kMaxOverlapsNamed);
  const std::uint64_t pairs = std::uint64_t{kMaxGptEntries} * (kMaxGptEntries - 1) / 2;
  ASSERT_EQ(disk.size(), 1u);
  EXPECT_EQ(disk[0].rfind(std::to_string(pairs) + " pairs of partitions overlap", 0), 0u) << disk[0];

  // One pair past the cap: one partition over 33 disjoint ones.
  layout.partitions.assign(1, Mbr(0x06));
  layout.partitions[0].sectors = 99999 - 2048 + 1;
  for (int i = 0; i < 33; ++i) {
    Partition p = Mbr(0x06);
    p.number = i + 2;
    p.start = 2048 + 1000 * static_cast<std::uint64_t>(i);
    p.sectors = 1000;
    layout.partitions.push_back(p);
  }
  disk.clear();
  NoteOverlappingPartitions(layout, disk);
  ASSERT_EQ(disk.size(), 1u);
  EXPECT_EQ(disk[0], "33 pairs of partitions overlap; 1 of them are not named one by one");
}

// A primary partition reaching into the extended partition's sectors is
// warned about, with the sectors they share; one beside it, or a logical
// partition inside it, is not.
TEST(OverlappingPartitions, PrimaryInsideTheExtendedPartition) {
  struct Case {
    const char* name;
    std::uint64_t start, sectors;
    bool logical;
    const char* says;  // "" when nothing is said
  };
  const Case cases[] = {
      {"before", 2048, 8192, false, ""},
      {"after", 30720, 2048, false, ""},
      {"inside", 12288, 4096, false, "overlaps the extended partition 2 (sectors 10240-30719) by 4096"},
      {"across its start", 8192, 4096, false, "by 2048 sectors"},
      {"logical inside", 12288, 4096, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PartitionLayout layout;
    layout.kind = TableKind::kMbr;
    layout.extendedPartitions.push_back({2, 0x0F, 10240, 20480});
    Partition p = Mbr(0x06);
    p.number = c.logical ? 5 : 1;
    p.start = c.start;
    p.sectors = c.sectors;
    p.logical = c.logical;
    layout.partitions.push_back(p);
    std::vector<std::string> disk;
    NoteOverlappingPartitions(layout, disk);
    const std::vector<std::string>& said = layout.partitions[0].warnings;
    if (*c.says == '\0') {
      EXPECT_TRUE(said.empty()) << said[0];
    } else {
      ASSERT_EQ(said.size(), 1u);
      EXPECT_NE(said[0].find(c.says), std::string::npos) << said[0];
    }
    EXPECT_TRUE(disk.empty());
  }
}

// A FAT volume of sectors larger than the device's on which the module and
// the boot sector disagree about the first data sector: a warning that says
// what disagrees, and the boot sector's label where the module found none.
TEST(SectorUnitsTest, DisagreementIsToldAsItIs) {
  struct Case {
    const char* name;
    std::uint32_t moduleFirstDataSector;
    std::string moduleLabel;
    bool warned;
    std::string label;
  };
  const Case cases[] = {
      {"Agree", 36, "ROOT", false, "ROOT"},
      {"DisagreeNoLabel", 288, "", true, "BOOT"},
      {"DisagreeWithLabel", 288, "ROOT", true, "ROOT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiskReport report;
    VolumeRow row = Module(VolumeType::VT_FAT16);
    row.facts.start = 2048;
    row.facts.bytesPerSector = 4096;
    row.facts.deviceSectorSize = 512;
    row.facts.firstDataSector = 36;
    row.facts.moduleFirstDataSector = c.moduleFirstDataSector;
    row.facts.label = c.moduleLabel;
    row.facts.bootSectorLabel = "BOOT";
    report.rows.push_back(row);
    CheckSectorUnits(report);
    EXPECT_EQ(report.rows[0].facts.label, c.label);
    ASSERT_EQ(report.warnings.size(), c.warned ? 1u : 0u);
    if (!c.warned) continue;
    const std::string& warning = report.warnings[0];
    EXPECT_NE(warning.find("the volume at sector 2048 has 4096-byte sectors, larger than the "
                           "device's 512, and the module's first data sector (288) is not the "
                           "boot sector's (36)"),
              std::string::npos)
        << warning;
    // The module counts in the volume's own sectors: no warning may say
    // it measured in the device's.
    EXPECT_EQ(warning.find("device's sectors"), std::string::npos) << warning;
  }
}

}  // namespace
}  // namespace fatprobe
