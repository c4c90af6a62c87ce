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

// Sectors of the usual test disk, 2 MiB at 512 bytes each. The expected texts below depend on it:
// the last sector is 4095, the backup GPT entries begin at 4063 and the last usable LBA is 4062,
// so a change here means changing those numbers too.
constexpr std::uint64_t kDisk = 4096;

struct GptPart {
  // Both ends are inclusive, as in a GPT entry: 40 to 99 is 60 sectors.
  std::uint64_t first, last;
  // Copied one byte to one UTF-16 unit up to the terminating zero. The entry has 72 bytes left for
  // it, so a name must stay within 36 characters or it runs into the next entry.
  const char* name;
};

// A protective MBR, the primary GPT at sector 1 with its entries at 2, and
// the backup header in the last sector (or at `backupLba`, as on a disk
// grown since) with its entries before it.
void WriteGpt(SparseDevice& disk, const std::vector<GptPart>& parts, std::uint64_t backupLba = 0) {
  // 128 entries of 128 bytes make 16384 bytes, which is exactly 32 sectors. The 32 and 33 in the
  // sector arithmetic below, and the first usable LBA of 34 (2 + 32), follow from this.
  constexpr std::uint32_t kEntries = 128, kEntrySize = 128;
  const std::uint64_t last = backupLba != 0 ? backupLba : disk.SectorCount() - 1;
  std::vector<std::uint8_t> array(kEntries * kEntrySize, 0);
  // The Microsoft basic data type GUID in its on-disk order: the first three groups are
  // little-endian, so A2 A0 D0 EB reads back as EBD0A0A2, while the last eight bytes stand as
  // printed.
  static const std::uint8_t kBasicData[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                              0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
  // Entries past the given parts stay zero, type GUID included, which marks them unused. At most
  // 128 parts fit the array.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::uint8_t* e = array.data() + i * kEntrySize;
    std::memcpy(e, kBasicData, 16);
    e[16] = static_cast<std::uint8_t>(i + 1);  // unique GUID
    Put64(e, 32, parts[i].first);
    Put64(e, 40, parts[i].last);
    for (std::size_t k = 0; parts[i].name[k] != '\0'; ++k) Put16(e, 56 + 2 * k, parts[i].name[k]);
  }
  // The entries CRC32 covers all 128 slots, used or not, and both headers store the same value
  // because both copies of the array are identical.
  const std::uint32_t arrayCrc = Crc32(array.data(), array.size());
  // Each row gives a header's own sector, the sector of the other header, and where its entry
  // array begins. With the last sector at 4095 the backup row is 4095, 1, 4063, so its array fills
  // 4063 to 4094, right before the header.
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
    // The header CRC32 has to be written last, since it covers the 92 bytes filled in above, and
    // it must be computed while its own field still holds zero. That works here because the sector
    // has not been written before; a header that is patched later needs the field cleared first.
    Put32(h, 16, Crc32(h, 92));
    for (std::uint32_t s = 0; s < 32; ++s)
      std::memcpy(disk.Sector(copy[2] + s), array.data() + s * 512, 512);
  }
  // One type EE entry from sector 1 up to the last GPT sector. On a disk grown since, it covers
  // only the old size.
  const MbrSlot protective[1] = {{0xEE, 1, static_cast<std::uint32_t>(last)}};
  WriteBootRecord(disk, 0, protective, 1);
}

// Reduces a layout to pairs of partition number and absolute start sector, in the order listed, so
// that one comparison checks which entries were kept, how they were numbered and where they begin.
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
  EXPECT_NE(layout.warnings[0].find("loops back to sector 300 (the link of the extended boot "
                                    "record at sector 300)"),
            std::string::npos);
}

// The link resolves to 4294967040 + 100 = 4294967140. The warning measures it against the end of
// the extended partition, 100 + 1000 = 1100, and the logical partition read before the bad link
// stays listed.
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

// The record at sector 1100 is well formed and lies on the disk, so only the bound of the extended
// partition, sectors 100 to 1099, can stop the reader. Without that bound a partition 6 at 1110
// would appear.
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

// How an MBR and its extended chain end, and which entries they list.
struct ChainCase {
  const char* name;
  // Writes the records to an empty disk. A plain function pointer is enough because the lambdas in
  // the table capture nothing.
  void (*build)(SparseDevice& disk);
  Starts_t starts;
  std::vector<const char*> warnings;  // words of each warning, in order
};

class MbrChain : public ::testing::TestWithParam<ChainCase> {};

// The number of warnings must match exactly, so an unexpected extra one fails the case as well.
// That check is an ASSERT because the loop after it indexes both lists together.
TEST_P(MbrChain, ListsWhatItsRecordsName) {
  const ChainCase& c = GetParam();
  SparseDevice disk(kDisk, 512);
  c.build(disk);
  const PartitionLayout layout = ReadPartitionLayout(disk, false);
  EXPECT_EQ(layout.kind, TableKind::kMbr);
  EXPECT_EQ(Starts(layout), c.starts);
  ASSERT_EQ(layout.warnings.size(), c.warnings.size()) << ::testing::PrintToString(layout.warnings);
  for (std::size_t i = 0; i < c.warnings.size(); ++i)
    EXPECT_NE(layout.warnings[i].find(c.warnings[i]), std::string::npos) << layout.warnings[i];
}

// Puts a single extended partition, sectors 100 to 1099, in the first MBR slot. With no primary
// partition beside it, each partition listed comes from the chain.
void WriteExtendedAt100(SparseDevice& disk) {
  const MbrSlot mbr[1] = {{0x05, 100, 1000}};
  WriteBootRecord(disk, 0, mbr, 1);
}

const ChainCase kChains[] = {
    {"second_ebr_unsigned",
     [](SparseDevice& d) {
       WriteExtendedAt100(d);
       const MbrSlot first[2] = {{0x06, 10, 50}, {0x05, 200, 100}};
       WriteBootRecord(d, 100, first, 2);
       const MbrSlot second[1] = {{0x06, 10, 50}};
       WriteBootRecord(d, 300, second, 1);
       // Spoils the first signature byte after the record is written. The entry for sector 310 is
       // still there, but must not be listed from an unsigned record.
       d.Sector(300)[510] = 0;
     },
     {{5, 110}},
     {"the extended boot record at sector 300 is unreadable or has no 55 AA signature"}},
    // A link of an extended type to relative sector 0 is how many tools
    // write "no next record": the chain ends there, and no loop is seen.
    {"link_to_start_zero",
     [](SparseDevice& d) {
       WriteExtendedAt100(d);
       const MbrSlot first[2] = {{0x06, 10, 50}, {0x05, 0, 100}};
       WriteBootRecord(d, 100, first, 2);
     },
     {{5, 110}},
     {}},
    // From a later record the same link names the first record again: the
    // chain loops, and the warning says from where.
    {"later_ebr_links_back_to_the_first",
     [](SparseDevice& d) {
       WriteExtendedAt100(d);
       const MbrSlot first[2] = {{0x06, 10, 50}, {0x05, 200, 100}};
       WriteBootRecord(d, 100, first, 2);
       const MbrSlot second[2] = {{0x06, 10, 50}, {0x05, 0, 100}};
       WriteBootRecord(d, 300, second, 2);
     },
     {{5, 110}, {6, 310}},
     {"the extended partition chain loops back to sector 100 (the link of the extended boot "
      "record at sector 300)"}},
    {"ebr_links_back_to_an_earlier_one",
     [](SparseDevice& d) {
       WriteExtendedAt100(d);
       const MbrSlot first[2] = {{0x06, 10, 50}, {0x05, 200, 100}};
       WriteBootRecord(d, 100, first, 2);
       const MbrSlot second[2] = {{0x06, 10, 50}, {0x05, 400, 100}};
       WriteBootRecord(d, 300, second, 2);
       const MbrSlot third[2] = {{0x06, 10, 50}, {0x05, 200, 100}};
       WriteBootRecord(d, 500, third, 2);
     },
     {{5, 110}, {6, 310}, {7, 510}},
     {"loops back to sector 300 (the link of the extended boot record at sector 500)"}},
    {"entries_of_zero_sectors",
     [](SparseDevice& d) {
       // An entry of zero sectors is not listed but still uses up its number: the MBR's second
       // slot stays partition 2, and the logical partition at 310 is 6, because the empty one in
       // the first record counted as 5.
       const MbrSlot mbr[3] = {{0x06, 16, 0}, {0x06, 32, 64}, {0x05, 100, 1000}};
       WriteBootRecord(d, 0, mbr, 3);
       const MbrSlot first[2] = {{0x06, 10, 0}, {0x05, 200, 100}};
       WriteBootRecord(d, 100, first, 2);
       const MbrSlot second[1] = {{0x06, 10, 50}};
       WriteBootRecord(d, 300, second, 1);
     },
     {{2, 32}, {6, 310}},
     {}},
};

INSTANTIATE_TEST_SUITE_P(Records, MbrChain, ::testing::ValuesIn(kChains),
                         [](const auto& info) { return std::string(info.param.name); });

// Most MBR disks mark one partition active (status 0x80): it is a table
// entry like any other.
TEST(PartitionTable, BootableEntryIsAPartition) {
  SparseDevice disk(kDisk, 512);
  const MbrSlot mbr[2] = {{0x0C, 16, 64}, {0x83, 100, 200}};
  WriteBootRecord(disk, 0, mbr, 2);
  // Byte 446 is the status byte of the first table entry. It is set by hand because the slots here
  // give only type, start and length.
  disk.Sector(0)[446] = 0x80;
  const PartitionLayout layout = ReadPartitionLayout(disk, false);
  EXPECT_EQ(layout.kind, TableKind::kMbr);
  ASSERT_EQ(Starts(layout), (Starts_t{{1, 16}, {2, 100}}));
  EXPECT_TRUE(layout.partitions[0].bootable);
  EXPECT_FALSE(layout.partitions[1].bootable);
}

// Builds a chain of exactly the greatest permitted length, to show that the limit itself is still
// accepted without a warning.
TEST(PartitionTable, ChainOfTheLongestLengthReadsWhole) {
  SparseDevice disk(kDisk, 512);
  // Each record takes two sectors, itself and a partition of one sector, so the chain ends at
  // sector 100 + 2 * records. A larger limit needs a disk that still holds this.
  const std::uint32_t records = kMaxLogicalPartitions;
  const MbrSlot mbr[1] = {{0x05, 100, 2 * records}};
  WriteBootRecord(disk, 0, mbr, 1);
  for (std::uint32_t i = 0; i < records; ++i) {
    // Record i lies at 100 + 2i with its partition in the next sector, and links to relative
    // sector 2(i + 1): record 0 at 100 links to 102. The last record is written with one slot
    // only, so the chain ends for want of a link.
    const MbrSlot ebr[2] = {{0x06, 1, 1}, {0x05, 2 * (i + 1), 2}};
    WriteBootRecord(disk, 100 + 2 * i, ebr, i + 1 < records ? 2 : 1);
  }
  const PartitionLayout layout = ReadPartitionLayout(disk, false);
  EXPECT_EQ(layout.partitions.size(), records);
  EXPECT_TRUE(layout.warnings.empty()) << ::testing::PrintToString(layout.warnings);
}

struct GptCase {
  const char* name;
  std::vector<std::uint64_t> damagedBytes;  // byte offsets flipped on the disk
  bool backupUsed;
  Starts_t starts;
  std::vector<const char*> warnings;  // words of each warning, in order
  std::vector<GptPart> parts = {{40, 99, "first"}, {100, 199, "second \xE2\x82\xAC"}};
};

class GptCopies : public ::testing::TestWithParam<GptCase> {};

TEST_P(GptCopies, DamagedCopiesGiveWayToSoundOnes) {
  const GptCase& c = GetParam();
  SparseDevice disk(kDisk, 512);
  WriteGpt(disk, c.parts);
  for (std::uint64_t at : c.damagedBytes) disk.Sector(at / 512)[at % 512] ^= 0x01;
  const PartitionLayout layout = ReadPartitionLayout(disk, false);
  EXPECT_EQ(layout.gptBackupUsed, c.backupUsed);
  ASSERT_EQ(Starts(layout), c.starts);
  EXPECT_TRUE(layout.protectiveMbr);
  ASSERT_EQ(layout.warnings.size(), c.warnings.size()) << ::testing::PrintToString(layout.warnings);
  for (std::size_t i = 0; i < c.warnings.size(); ++i)
    EXPECT_NE(layout.warnings[i].find(c.warnings[i]), std::string::npos) << layout.warnings[i];
  if (!c.starts.empty()) {
    EXPECT_EQ(layout.kind, TableKind::kGpt);
    EXPECT_EQ(layout.partitions[0].name, "first");
    EXPECT_EQ(layout.partitions[0].typeGuid, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
  }
}

const std::uint64_t kLastHeader = (kDisk - 1) * 512;
const std::uint64_t kPrimaryArray = 2 * 512;
const std::uint64_t kBackupArray = (kDisk - 33) * 512;
const Starts_t kBoth = {{1, 40}, {2, 100}};
// Byte 16 is the header's own CRC32, 88 the entries CRC32; in an entry,
// 21 lies in its unique GUID and 41 in the second byte of its last LBA.
const GptCase kGptCases[] = {
    {"intact", {}, false, kBoth, {}},
    {"primary_header", {512 + 40}, true, kBoth, {"backup header at sector 4095 is used"}},
    {"primary_signature", {512}, true, kBoth, {"has no GPT signature"}},
    {"primary_entries", {kPrimaryArray + 33}, true, kBoth, {"entries that fail their CRC32"}},
    {"backup_header", {kLastHeader + 40}, false, kBoth, {}},
    {"backup_entries", {kBackupArray + 21}, false, kBoth,
     {"the backup GPT header at sector 4095 has entries that fail their CRC32",
      "GPT entry 1 differs between the primary and backup copies"}},
    {"both_header_crcs", {512 + 16, kLastHeader + 16}, false, kBoth,
     {"damaged GPT: the primary GPT header fails its header CRC32 and the backup header at "
      "sector 4095 fails its header CRC32; the entry array at sector 2 that the primary header "
      "points at matches the entries CRC32 stored in the primary header, and its 2 partition(s) "
      "are used"}},
    {"both_headers_and_primary_entries", {512 + 16, kLastHeader + 16, kPrimaryArray + 21}, true,
     kBoth, {"entry array at sector 4063 that the backup header points at matches the entries "
             "CRC32 stored in the primary header"}},
    {"entries_crc_kept_only_by_the_backup", {512 + 88, kLastHeader + 16}, false, kBoth,
     {"entry array at sector 2 that the primary header points at matches the entries CRC32 "
      "stored in the backup header"}},
    {"both_headers_and_both_arrays", {512 + 16, kLastHeader + 16, kPrimaryArray + 21,
                                      kBackupArray + 21}, false, kBoth,
     {"fails the entries CRC32 of both headers, but its 2 partition(s) lie inside the disk "
      "without overlapping and are used"}},
    {"both_headers_and_both_arrays_overlapping",
     {512 + 16, kLastHeader + 16, kPrimaryArray + 41, kBackupArray + 41}, false, {},
     {"only the MBR entries are used"}},
    {"both_headers_and_both_arrays_past_the_end",
     {512 + 16, kLastHeader + 16, kPrimaryArray + 128 + 45, kBackupArray + 128 + 45}, false, {},
     {"only the MBR entries are used"}},
    {"both_headers_implausible", {512 + 24, kLastHeader + 24}, false, {},
     {"only the MBR entries are used"}},
    // A partition over the primary header at sector 1 is no plausible entry.
    {"both_headers_and_both_arrays_over_the_header",
     {512 + 16, kLastHeader + 16, kPrimaryArray + 21, kBackupArray + 21}, false, {},
     {"only the MBR entries are used"}, {{1, 39, "first"}, {100, 199, "second"}}},
};

INSTANTIATE_TEST_SUITE_P(Damage, GptCopies, ::testing::ValuesIn(kGptCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Seals the backup copy again after a change: its entries CRC32, then its
// header CRC32.
void SealBackup(SparseDevice& disk) {
  std::uint8_t* header = disk.Sector(kDisk - 1);
  // The length follows the entry count in the header, so a case that lowers the count to 64 gets a
  // CRC32 over 8192 bytes instead of 16384.
  std::vector<std::uint8_t> array(Get32(header, 80) * 128);
  // A failed ASSERT leaves only this helper, not the test that called it.
  ASSERT_TRUE(disk.ReadBytes(kBackupArray, array.size(), array.data()));
  // The entries CRC32 goes in first because the header CRC32 covers the field that holds it.
  Put32(header, 88, Crc32(array.data(), array.size()));
  // The old checksum must be cleared before the new one is computed, since the header CRC32 is
  // defined with its own field as zero.
  Put32(header, 16, 0);
  Put32(header, 16, Crc32(header, 92));
}

struct DisagreementCase {
  const char* name;
  // On the backup copy, sealed after; or on the primary, which it seals.
  void (*change)(SparseDevice& disk);
  std::vector<const char*> warnings;
};

class GptDisagreement : public ::testing::TestWithParam<DisagreementCase> {};

// The change is made between WriteGpt and SealBackup, so both copies pass their checksums and
// differ only in content. The primary must then win, with the differences reported as warnings.
TEST_P(GptDisagreement, EachDifferenceIsNamed) {
  const DisagreementCase& c = GetParam();
  SparseDevice disk(kDisk, 512);
  WriteGpt(disk, {{40, 99, "first"}, {100, 199, "second"}});
  c.change(disk);
  SealBackup(disk);
  const PartitionLayout layout = ReadPartitionLayout(disk, false);
  EXPECT_FALSE(layout.gptBackupUsed);
  ASSERT_EQ(Starts(layout), kBoth);
  EXPECT_EQ(layout.partitions[1].name, "second");  // the primary's entries
  ASSERT_EQ(layout.warnings.size(), c.warnings.size()) << ::testing::PrintToString(layout.warnings);
  for (std::size_t i = 0; i < c.warnings.size(); ++i)
    EXPECT_NE(layout.warnings[i].find(c.warnings[i]), std::string::npos) << layout.warnings[i];
}

std::uint8_t* BackupHeader(SparseDevice& disk) { return disk.Sector(kDisk - 1); }

const DisagreementCase kDisagreements[] = {
    {"disk_guid", [](SparseDevice& d) { BackupHeader(d)[56] = 0x42; },
     {"disagree on the disk GUID (00000000-0000-0000-0000-000000000000 and "
      "00000042-0000-0000-0000-000000000000)"}},
    {"first_usable", [](SparseDevice& d) { Put64(BackupHeader(d), 40, 35); },
     {"disagree on the first usable LBA (34 and 35)"}},
    {"last_usable", [](SparseDevice& d) { Put64(BackupHeader(d), 48, 4000); },
     {"disagree on the last usable LBA (4062 and 4000)"}},
    {"alternate_lba", [](SparseDevice& d) { Put64(BackupHeader(d), 32, 2); },
     {"the backup GPT header names sector 2 as the primary, not sector 1"}},
    {"primary_alternate_lba",
     [](SparseDevice& d) {
       std::uint8_t* primary = d.Sector(1);
       Put64(primary, 32, 4000);
       Put32(primary, 16, 0);
       Put32(primary, 16, Crc32(primary, 92));
     },
     {"the primary GPT header names sector 4000 as its backup, but the backup header is at "
      "sector 4095"}},
    {"entry_count", [](SparseDevice& d) { Put32(BackupHeader(d), 80, 64); },
     {"disagree on the entry count (128 and 64)", "disagree on the entries CRC32"}},
    {"renamed_entry", [](SparseDevice& d) { d.Sector(kDisk - 33)[128 + 56] = 'S'; },
     {"disagree on the entries CRC32", "GPT entry 2 differs between the primary and backup"}},
    {"every_entry",
     [](SparseDevice& d) {
       for (std::uint64_t s = kDisk - 33; s < kDisk - 1; ++s) std::memset(d.Sector(s), 0xFF, 512);
     },
     {"entries CRC32", "GPT entry 1 differs", "GPT entry 2 differs", "GPT entry 3 differs",
      "GPT entry 4 differs", "GPT entry 5 differs", "GPT entry 6 differs", "GPT entry 7 differs",
      "GPT entry 8 differs", "and 120 more GPT entries differ"}},
};

INSTANTIATE_TEST_SUITE_P(Backup, GptDisagreement, ::testing::ValuesIn(kDisagreements),
                         [](const auto& info) { return std::string(info.param.name); });

// The disk has 8192 sectors but its GPT was laid out for 4096, so only the alternate LBA in the
// primary header tells where the backup is. The whole warning list is compared, so nothing else
// may be reported.
TEST(PartitionTable, BackupHeaderBeforeTheLastSectorMeansTheDiskGrew) {
  SparseDevice disk(2 * kDisk, 512);
  WriteGpt(disk, {{40, 99, "first"}}, kDisk - 1);
  const PartitionLayout layout = ReadPartitionLayout(disk, false);
  EXPECT_EQ(Starts(layout), (Starts_t{{1, 40}}));
  EXPECT_EQ(layout.warnings,
            std::vector<std::string>{"the backup GPT header is at sector 4095, not in the last "
                                     "sector (8191): the disk has grown since its GPT was "
                                     "written"});
}

struct HybridCase {
  const char* name;
  // Three at most, since the EE entry takes the first of the four MBR slots. The first of these is
  // therefore MBR entry 2 in the warnings.
  std::vector<MbrSlot> others;  // the MBR entries beside the EE entry
  std::vector<const char*> warnings;
};

class HybridMbr : public ::testing::TestWithParam<HybridCase> {};

TEST_P(HybridMbr, EntriesAreComparedWithTheGpt) {
  const HybridCase& c = GetParam();
  SparseDevice disk(kDisk, 512);
  WriteGpt(disk, {{40, 99, "first"}, {100, 199, "second"}});
  // The EE entry covers sectors 1 to 39 only, which leaves the sectors from 40 on, where the GPT
  // partitions lie, to the other entries.
  std::vector<MbrSlot> slots = {{0xEE, 1, 39}};
  slots.insert(slots.end(), c.others.begin(), c.others.end());
  // Replaces the protective MBR that WriteGpt wrote, so it has to come after it.
  WriteBootRecord(disk, 0, slots.data(), static_cast<int>(slots.size()));
  const PartitionLayout layout = ReadPartitionLayout(disk, false);
  EXPECT_EQ(layout.kind, TableKind::kGpt);
  EXPECT_EQ(Starts(layout), kBoth);
  ASSERT_EQ(layout.warnings.size(), c.warnings.size()) << ::testing::PrintToString(layout.warnings);
  for (std::size_t i = 0; i < c.warnings.size(); ++i)
    EXPECT_NE(layout.warnings[i].find(c.warnings[i]), std::string::npos) << layout.warnings[i];
}

const HybridCase kHybrids[] = {
    {"protective_only", {}, {}},
    {"mirrors", {{0x0C, 40, 60}, {0x07, 100, 100}},
     {"hybrid MBR: beside its type EE entry, sector 0 holds 2 MBR entries for tools that read "
      "only the MBR (MBR entry 2 (sectors 40-99) mirrors GPT partition 1, MBR entry 3 (sectors "
      "100-199) mirrors GPT partition 2); the GPT is used"}},
    {"size_differs", {{0x0C, 40, 50}},
     {"hybrid MBR: beside its type EE entry, sector 0 holds an MBR entry",
      "MBR entry 2 (sectors 40-89) disagrees with GPT partition 1 (sectors 40-99) that it "
      "overlaps: their start or size differ"}},
    {"start_differs", {{0x0C, 41, 59}},
     {"hybrid MBR", "MBR entry 2 (sectors 41-99) disagrees with GPT partition 1"}},
    {"matches_none", {{0x0C, 1000, 50}},
     {"hybrid MBR", "MBR entry 2 (sectors 1000-1049) matches no GPT partition"}},
    {"ends_where_one_starts", {{0x0C, 20, 20}},
     {"hybrid MBR", "MBR entry 2 (sectors 20-39) matches no GPT partition"}},
};

INSTANTIATE_TEST_SUITE_P(Mbr, HybridMbr, ::testing::ValuesIn(kHybrids),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PartitionTable, GptEntryEndingBeforeItStartsIsDropped) {
  SparseDevice disk(kDisk, 512);
  WriteGpt(disk, {{40, 99, "first"}, {300, 200, "backwards"}, {100, 199, "third"},
                  {2048, 2048, "one sector"}});
  const PartitionLayout layout = ReadPartitionLayout(disk, false);
  EXPECT_EQ(Starts(layout), (Starts_t{{1, 40}, {3, 100}, {4, 2048}}));
  EXPECT_EQ(layout.partitions.back().sectors, 1u);
}

// An entry size must be a multiple of 8 of at least 128: 132 is none.
TEST(PartitionTable, GptEntrySizeOf132IsAnImpossibleArray) {
  SparseDevice disk(kDisk, 512);
  WriteGpt(disk, {{40, 99, "first"}});
  // Both headers get the same bad size and a fresh header CRC32, so neither checksum can be the
  // reason for refusal and the backup offers no way out.
  for (std::uint64_t lba : {std::uint64_t{1}, kDisk - 1}) {
    std::uint8_t* header = disk.Sector(lba);
    Put32(header, 84, 132);
    Put32(header, 16, 0);
    Put32(header, 16, Crc32(header, 92));
  }
  const PartitionLayout layout = ReadPartitionLayout(disk, false);
  // The protective EE entry left in the MBR must not turn up as a partition either.
  EXPECT_NE(layout.kind, TableKind::kGpt);
  EXPECT_TRUE(layout.partitions.empty());
  ASSERT_EQ(layout.warnings.size(), 1u);
  EXPECT_NE(layout.warnings[0].find("the primary GPT header describes an impossible entry array "
                                    "and the backup header describes an impossible entry array"),
            std::string::npos)
      << layout.warnings[0];
}

TEST(PartitionTable, GptNameIsUtf8) {
  SparseDevice disk(kDisk, 512);
  WriteGpt(disk, {{40, 99, "x"}});
  // "€" (U+20AC) and a surrogate pair for U+1F600 written as UTF-16 units.
  std::uint8_t* entry = disk.Sector(2);
  // Overwrites the x. The units after these three are still zero and end the name.
  Put16(entry, 56, 0x20AC);
  // The pair D83D DE00 must be joined into one code point before it is encoded, giving the four
  // bytes F0 9F 98 80 rather than two separate sequences of three.
  Put16(entry, 58, 0xD83D);
  Put16(entry, 60, 0xDE00);
  std::vector<std::uint8_t> array(128 * 128);
  ASSERT_TRUE(disk.ReadBytes(2 * 512, array.size(), array.data()));
  std::uint8_t* header = disk.Sector(1);
  // The primary copy is sealed again so that it stays the one in use. Otherwise the reader would
  // turn to the backup, where the name is still x; the check of gptBackupUsed guards against that.
  Put32(header, 88, Crc32(array.data(), array.size()));
  Put32(header, 16, 0);
  Put32(header, 16, Crc32(header, 92));
  const PartitionLayout layout = ReadPartitionLayout(disk, false);
  ASSERT_EQ(layout.partitions.size(), 1u);
  EXPECT_FALSE(layout.gptBackupUsed);
  EXPECT_EQ(layout.partitions[0].name, "\xE2\x82\xAC\xF0\x9F\x98\x80");
}

// The second argument tells the reader whether a volume was found at sector 0. The same bytes are
// a table without one and no table with one.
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
  // The sound entry comes first, so the test also shows that the whole sector is dismissed and not
  // just the entry at fault.
  const MbrSlot entries[2] = {{0x06, 63, 1000}, {0x06, 0, 1000}};
  WriteBootRecord(disk, 0, entries, 2);
  const PartitionLayout layout = ReadPartitionLayout(disk, false);
  EXPECT_EQ(layout.kind, TableKind::kNone);
  EXPECT_TRUE(layout.partitions.empty());
}

TEST(PartitionTable, GptPartitionsPastTwoToThe32SectorsKeepTheirStart) {
  // Cut to 32 bits this start would read as 2048, a believable sector, so a narrowing anywhere in
  // the reader would show up here as a wrong start.
  constexpr std::uint64_t kFar = (1ull << 32) + 2048;
  SparseDevice disk(kFar + 8192, 512);
  WriteGpt(disk, {{kFar, kFar + 4095, "far"}, {40, 99, "near"}});
  const PartitionLayout layout = ReadPartitionLayout(disk, false);
  // Partitions stay in table order and are not sorted by start.
  EXPECT_EQ(Starts(layout), (Starts_t{{1, kFar}, {2, 40}}));
  // The last LBA is inclusive: from kFar to kFar + 4095 is 4096 sectors.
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
  // Nor is a stale backup GPT in the last sectors under that volume tried.
  std::memset(disk.Sector(1), 0, 512);
  const PartitionLayout stale = ReadPartitionLayout(disk, true);
  EXPECT_EQ(stale.kind, TableKind::kNone);
  EXPECT_TRUE(stale.partitions.empty());
  EXPECT_FALSE(stale.gptBackupUsed);
}

// Partitions that do not fit are still listed, and the warning is attached to the partition rather
// than to the layout.
TEST(PartitionTable, PartitionsPastTheEndAreNamed) {
  SparseDevice disk(kDisk, 512);
  const MbrSlot mbr[3] = {{0x06, 16, 64}, {0x06, 4000, 200}, {0x06, 5000, 10}};
  WriteBootRecord(disk, 0, mbr, 3);
  const PartitionLayout layout = ReadPartitionLayout(disk, false);
  ASSERT_EQ(layout.partitions.size(), 3u);
  EXPECT_TRUE(layout.partitions[0].warnings.empty());
  // The partition ends at 4000 + 200 = 4200, which is 104 sectors or 52 KiB past the 4096 sectors
  // of the disk.
  EXPECT_EQ(layout.partitions[1].warnings,
            std::vector<std::string>{"partition 2 at sector 4000 (100.0 KiB) extends 52.0 KiB "
                                     "beyond the end of the device"});
  EXPECT_EQ(layout.partitions[2].warnings,
            std::vector<std::string>{"partition 3 at sector 5000 starts beyond the end of the "
                                     "device (its last sector is 4095)"});
}

}  // namespace
}  // namespace fatprobe
