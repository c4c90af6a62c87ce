// Partition tables that real tools do not write: chains that loop or leave
// the disk, GPTs with one or both copies damaged, superfloppies whose boot
// code looks like partition entries.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Bytes.h"
#include "Crc32.h"
#include "DemoDisk.h"
#include "PartitionTable.h"

namespace fatprobe {
namespace {

constexpr std::uint64_t kDisk = 4096;

struct GptPart {
  std::uint64_t first, last;
  const char* name;
};

// A protective MBR, the primary GPT at sector 1 with its entries at 2, and
// the backup header in the last sector with its entries before it.
void WriteGpt(SparseDevice& disk, const std::vector<GptPart>& parts) {
  constexpr std::uint32_t kEntries = 128, kEntrySize = 128;
  const std::uint64_t last = disk.SectorCount() - 1;
  std::vector<std::uint8_t> array(kEntries * kEntrySize, 0);
  static const std::uint8_t kBasicData[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                              0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::uint8_t* e = array.data() + i * kEntrySize;
    std::memcpy(e, kBasicData, 16);
    e[16] = static_cast<std::uint8_t>(i + 1);  // unique GUID
    Put64(e, 32, parts[i].first);
    Put64(e, 40, parts[i].last);
    for (std::size_t k = 0; parts[i].name[k] != '\0'; ++k) Put16(e, 56 + 2 * k, parts[i].name[k]);
  }
  const std::uint32_t arrayCrc = Crc32(array.data(), array.size());
  const std::uint64_t copies[2][3] = {{1, last, 2}, {last, 1, last - 32}};
  for (const auto& copy : copies) {
    std::uint8_t* h = disk.Sector(copy[0]);
    std::memcpy(h, "EFI PART", 8);
    Put32(h, 8, 0x00010000);
    Put32(h, 12, 92);
    Put64(h, 24, copy[0]);
    Put64(h, 32, copy[1]);
    Put64(h, 40, 34);
    Put64(h, 48, last - 33);
    Put64(h, 72, copy[2]);
    Put32(h, 80, kEntries);
    Put32(h, 84, kEntrySize);
    Put32(h, 88, arrayCrc);
    Put32(h, 16, Crc32(h, 92));
    for (std::uint32_t s = 0; s < 32; ++s)
      std::memcpy(disk.Sector(copy[2] + s), array.data() + s * 512, 512);
  }
  const MbrSlot protective[1] = {{0xEE, 1, static_cast<std::uint32_t>(last)}};
  WriteBootRecord(disk, 0, protective, 1);
}

std::vector<std::pair<int, std::uint64_t>> Starts(const PartitionLayout& layout) {
  std::vector<std::pair<int, std::uint64_t>> starts;
  for (const Partition& p : layout.partitions) starts.emplace_back(p.number, p.start);
  return starts;
}

using Starts_t = std::vector<std::pair<int, std::uint64_t>>;

TEST(PartitionTable, ExtendedChainThatLinksToItselfEnds) {
  SparseDevice disk(kDisk, 512);
  const MbrSlot mbr[2] = {{0x0E, 16, 64}, {0x0F, 100, 1000}};
  WriteBootRecord(disk, 0, mbr, 2);
  const MbrSlot first[2] = {{0x06, 10, 50}, {0x05, 200, 100}};
  WriteBootRecord(disk, 100, first, 2);
  const MbrSlot looping[2] = {{0x06, 10, 50}, {0x05, 200, 100}};  // links to itself
  WriteBootRecord(disk, 300, looping, 2);
  const PartitionLayout layout = ReadPartitionLayout(disk, false);
  EXPECT_EQ(layout.kind, TableKind::kMbr);
  EXPECT_EQ(Starts(layout), (Starts_t{{1, 16}, {5, 110}, {6, 310}}));
  ASSERT_EQ(layout.warnings.size(), 1u);
  EXPECT_NE(layout.warnings[0].find("loops back to sector 300"), std::string::npos);
}

TEST(PartitionTable, ExtendedChainThatLeavesTheDiskEnds) {
  SparseDevice disk(kDisk, 512);
  const MbrSlot mbr[1] = {{0x05, 100, 1000}};
  WriteBootRecord(disk, 0, mbr, 1);
  const MbrSlot first[2] = {{0x06, 10, 50}, {0x05, 0xFFFFFF00u, 100}};
  WriteBootRecord(disk, 100, first, 2);
  const PartitionLayout layout = ReadPartitionLayout(disk, false);
  EXPECT_EQ(Starts(layout), (Starts_t{{5, 110}}));
  ASSERT_EQ(layout.warnings.size(), 1u);
  EXPECT_NE(layout.warnings[0].find("links to sector 4294967140, past the end of the extended "
                                    "partition (sector 1100)"),
            std::string::npos);
}

TEST(PartitionTable, ExtendedChainThatLeavesItsPartitionEnds) {
  SparseDevice disk(kDisk, 512);
  const MbrSlot mbr[1] = {{0x05, 100, 1000}};
  WriteBootRecord(disk, 0, mbr, 1);
  const MbrSlot first[2] = {{0x06, 10, 50}, {0x05, 1000, 100}};  // the EBR at 1100, just past
  WriteBootRecord(disk, 100, first, 2);
  const MbrSlot outside[1] = {{0x06, 10, 50}};
  WriteBootRecord(disk, 1100, outside, 1);
  const PartitionLayout layout = ReadPartitionLayout(disk, false);
  EXPECT_EQ(Starts(layout), (Starts_t{{5, 110}}));
  ASSERT_EQ(layout.warnings.size(), 1u);
  EXPECT_NE(layout.warnings[0].find("the extended boot record at sector 100 links to sector 1100, "
                                    "past the end of the extended partition"),
            std::string::npos);
}

struct GptCase {
  const char* name;
  std::vector<std::uint64_t> damagedBytes;  // byte offsets flipped on the disk
  bool backupUsed;
  Starts_t starts;
};

class GptCopies : public ::testing::TestWithParam<GptCase> {};

TEST_P(GptCopies, DamagedPrimaryFallsBackToTheBackup) {
  const GptCase& c = GetParam();
  SparseDevice disk(kDisk, 512);
  WriteGpt(disk, {{40, 99, "first"}, {100, 199, "second \xE2\x82\xAC"}});
  for (std::uint64_t at : c.damagedBytes) disk.Sector(at / 512)[at % 512] ^= 0x01;
  const PartitionLayout layout = ReadPartitionLayout(disk, false);
  EXPECT_EQ(layout.gptBackupUsed, c.backupUsed);
  EXPECT_EQ(Starts(layout), c.starts);
  EXPECT_EQ(layout.warnings.size(), c.backupUsed || c.starts.empty() ? 1u : 0u);
  if (!c.starts.empty()) {
    EXPECT_EQ(layout.kind, TableKind::kGpt);
    EXPECT_EQ(layout.partitions[0].name, "first");
    EXPECT_EQ(layout.partitions[0].typeGuid, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
  }
}

const std::uint64_t kLastHeader = (kDisk - 1) * 512;
const GptCase kGptCases[] = {
    {"intact", {}, false, {{1, 40}, {2, 100}}},
    {"primary_header", {512 + 40}, true, {{1, 40}, {2, 100}}},
    {"primary_signature", {512}, true, {{1, 40}, {2, 100}}},
    {"primary_entries", {2 * 512 + 33}, true, {{1, 40}, {2, 100}}},
    {"backup_only", {kLastHeader + 40}, false, {{1, 40}, {2, 100}}},
    {"both_headers", {512 + 40, kLastHeader + 40}, false, {}},
};

INSTANTIATE_TEST_SUITE_P(Damage, GptCopies, ::testing::ValuesIn(kGptCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PartitionTable, GptNameIsUtf8) {
  SparseDevice disk(kDisk, 512);
  WriteGpt(disk, {{40, 99, "x"}});
  // "€" (U+20AC) and a surrogate pair for U+1F600 written as UTF-16 units.
  std::uint8_t* entry = disk.Sector(2);
  Put16(entry, 56, 0x20AC);
  Put16(entry, 58, 0xD83D);
  Put16(entry, 60, 0xDE00);
  std::vector<std::uint8_t> array(128 * 128);
  ASSERT_TRUE(disk.ReadBytes(2 * 512, array.size(), array.data()));
  std::uint8_t* header = disk.Sector(1);
  Put32(header, 88, Crc32(array.data(), array.size()));
  Put32(header, 16, 0);
  Put32(header, 16, Crc32(header, 92));
  const PartitionLayout layout = ReadPartitionLayout(disk, false);
  ASSERT_EQ(layout.partitions.size(), 1u);
  EXPECT_FALSE(layout.gptBackupUsed);
  EXPECT_EQ(layout.partitions[0].name, "\xE2\x82\xAC\xF0\x9F\x98\x80");
}

TEST(PartitionTable, VolumeAtSectorZeroMeansNoTable) {
  SparseDevice disk(kDisk, 512);
  const MbrSlot looksLikeEntries[1] = {{0x06, 63, 1000}};
  WriteBootRecord(disk, 0, looksLikeEntries, 1);
  EXPECT_EQ(ReadPartitionLayout(disk, true).kind, TableKind::kNone);
  EXPECT_EQ(ReadPartitionLayout(disk, false).kind, TableKind::kMbr);
  disk.Sector(0)[446] = 0x41;  // a status byte no MBR has: boot code, not a table
  EXPECT_EQ(ReadPartitionLayout(disk, false).kind, TableKind::kNone);
}

// Boot code that reads as an entry starting at sector 0, next to a sound
// one: no partition starts where the MBR itself lies, so it is no table.
TEST(PartitionTable, EntryStartingAtSectorZeroMeansNoTable) {
  SparseDevice disk(kDisk, 512);
  const MbrSlot entries[2] = {{0x06, 63, 1000}, {0x06, 0, 1000}};
  WriteBootRecord(disk, 0, entries, 2);
  const PartitionLayout layout = ReadPartitionLayout(disk, false);
  EXPECT_EQ(layout.kind, TableKind::kNone);
  EXPECT_TRUE(layout.partitions.empty());
}

TEST(PartitionTable, GptPartitionsPastTwoToThe32SectorsKeepTheirStart) {
  constexpr std::uint64_t kFar = (1ull << 32) + 2048;
  SparseDevice disk(kFar + 8192, 512);
  WriteGpt(disk, {{kFar, kFar + 4095, "far"}, {40, 99, "near"}});
  const PartitionLayout layout = ReadPartitionLayout(disk, false);
  EXPECT_EQ(Starts(layout), (Starts_t{{1, kFar}, {2, 40}}));
  EXPECT_EQ(layout.partitions[0].sectors, 4096u);
  EXPECT_TRUE(layout.warnings.empty());
}

TEST(PartitionTable, WipedProtectiveMbrLosesNoGptPartition) {
  SparseDevice disk(kDisk, 512);
  WriteGpt(disk, {{40, 99, "first"}});
  std::memset(disk.Sector(0), 0, 512);
  const PartitionLayout wiped = ReadPartitionLayout(disk, false);
  EXPECT_EQ(wiped.kind, TableKind::kGpt);
  EXPECT_EQ(Starts(wiped), (Starts_t{{1, 40}}));
  ASSERT_EQ(wiped.warnings.size(), 1u);
  EXPECT_NE(wiped.warnings[0].find("protective MBR is missing"), std::string::npos);
  // A volume at sector 0 outweighs a GPT that no protective MBR announces,
  // and the GPT left behind is named.
  const PartitionLayout superfloppy = ReadPartitionLayout(disk, true);
  EXPECT_EQ(superfloppy.kind, TableKind::kNone);
  ASSERT_EQ(superfloppy.warnings.size(), 1u);
  EXPECT_NE(superfloppy.warnings[0].find("ignored"), std::string::npos);
}

TEST(PartitionTable, PartitionsPastTheEndAreNamed) {
  SparseDevice disk(kDisk, 512);
  const MbrSlot mbr[3] = {{0x06, 16, 64}, {0x06, 4000, 200}, {0x06, 5000, 10}};
  WriteBootRecord(disk, 0, mbr, 3);
  const PartitionLayout layout = ReadPartitionLayout(disk, false);
  ASSERT_EQ(layout.partitions.size(), 3u);
  EXPECT_TRUE(layout.partitions[0].warnings.empty());
  EXPECT_EQ(layout.partitions[1].warnings,
            std::vector<std::string>{"partition 2 at sector 4000 (100.0 KiB) extends 52.0 KiB "
                                     "beyond the end of the device"});
  EXPECT_EQ(layout.partitions[2].warnings,
            std::vector<std::string>{"partition 3 at sector 5000 starts beyond the end of the "
                                     "device (its last sector is 4095)"});
}

}  // namespace
}  // namespace fatprobe
