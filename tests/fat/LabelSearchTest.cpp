// The label search over hand-made root directories: which entries are valid
// (with and without the date and time options), which entry names the label,
// the blocks of a fixed root and the cluster chain of a FAT32 root.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "Analyse.h"
#include "FatImageBuilder.h"
#include "FatLabelReader.h"
#include "RecordingDevice.h"
#include "TestDevices.h"
#include "TestOptions.h"

namespace {

using kv::test::Analyse;
using kv::test::BootSector;
using kv::test::DirEntry;
using kv::test::FatImageBuilder;
using kv::test::ReadCall;
using kv::test::RecordingDevice;
using kv::test::ScopedOptions;

std::uint16_t Date(unsigned year, unsigned month, unsigned day) {
  return static_cast<std::uint16_t>(((year - 1980) << 9) | (month << 5) | day);
}
std::uint16_t Time(unsigned hours, unsigned minutes, unsigned twoSeconds) {
  return static_cast<std::uint16_t>((hours << 11) | (minutes << 5) | twoSeconds);
}

DirEntry File(const std::string& name) { return DirEntry::File(name); }
DirEntry Label(const std::string& name) { return DirEntry::Label(name); }

// A block of 16 entries: 15 files, then `last`.
std::vector<DirEntry> FifteenFilesThen(const DirEntry& last) {
  std::vector<DirEntry> block;
  for (int i = 0; i < 15; ++i) block.push_back(File("FILE" + std::to_string(i)));
  block.push_back(last);
  return block;
}

// The label found in a FAT12 root (one sector per block, 16 entries each)
// holding `first` in block 0 and `second` in block 1.
std::string LabelOf(const std::vector<DirEntry>& first, const std::vector<DirEntry>& second = {}) {
  FatImageBuilder builder(BootSector::Fat12());
  for (std::size_t i = 0; i < first.size(); ++i) builder.RootEntry(i, first[i]);
  for (std::size_t i = 0; i < second.size(); ++i) builder.RootEntry(16 + i, second[i]);
  builder.Reach(builder.RootBlockSector(32));
  RecordingDevice device(builder.Build());
  const kv::test::Analysis result = Analyse(&device, 0);
  EXPECT_EQ(result.type, VT_FAT12);
  return result.label;
}

struct EntryCase {
  const char* name;
  std::uint8_t checkDates;
  std::uint8_t checkTimes;
  std::vector<DirEntry> block0;
  std::vector<DirEntry> block1;
  std::string label;
};

void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }

class EntryRulesTest : public testing::TestWithParam<EntryCase> {};

TEST_P(EntryRulesTest, FindsLabel) {
  const EntryCase& c = GetParam();
  ScopedOptions options(c.checkDates, c.checkTimes);
  EXPECT_EQ(LabelOf(c.block0, c.block1), c.label);
}

const std::uint16_t kGoodDate = Date(2020, 5, 17);
const std::uint16_t kGoodTime = Time(12, 30, 15);

const EntryCase kEntryCases[] = {
    // Which entry names the label and how its name is copied.
    {"label_entry", 0, 0, {Label("VOLUME")}, {}, "VOLUME"},
    {"trailing_spaces_dropped", 0, 0, {Label("DATA")}, {}, "DATA"},
    {"inner_spaces_kept", 0, 0, {Label("A B  C")}, {}, "A B  C"},
    {"all_spaces_found_empty_and_search_stops", 0, 0, {Label("")}, {Label("LATER")}, ""},
    {"nul_inside_name_cuts_label", 0, 0, {Label(std::string("AB\0CD", 5))}, {}, "AB"},
    {"first_byte_05_reported_as_e5", 0, 0, {Label("\x05" "BC")}, {}, "\xE5" "BC"},
    {"label_name_bytes_not_checked", 0, 0, {Label("A*B?")}, {}, "A*B?"},
    {"label_in_last_entry_of_block", 0, 0, FifteenFilesThen(Label("LAST")), {Label("NEXT")},
     "LAST"},
    {"trailing_nuls_keep_spaces_before_them", 0, 0,
     {Label(std::string("AB  \0\0\0\0\0\0\0", 11))}, {}, "AB  "},
    {"zero_first_byte_label_ends_block", 0, 0, {Label(std::string("\0ABC", 4)), Label("SAME")},
     {Label("NEXT")}, "NEXT"},
    // Entries passed over.
    {"long_name_entry_passed_over", 0, 0, {DirEntry::LongName(), Label("AFTER")}, {}, "AFTER"},
    {"deleted_file_passed_over", 0, 0, {File("\xE5OLD    TXT"), Label("AFTER")}, {}, "AFTER"},
    {"deleted_label_never_reported", 0, 0, {DirEntry("\xE5OLDLABEL", 0x08), Label("NEW")}, {},
     "NEW"},
    {"archive_label_bits_not_a_label", 0, 0, {DirEntry("ARCHIVE", 0x28), Label("REAL")}, {},
     "REAL"},
    // Entries that end the scan of their block (the next block is still read).
    {"never_used_entry_ends_block", 0, 0, {File(std::string(11, '\0')), Label("SAME")},
     {Label("NEXT")}, "NEXT"},
    {"deleted_invalid_entry_ends_block", 0, 0, {File("\xE5O*D"), Label("SAME")}, {Label("NEXT")},
     "NEXT"},
    {"archive_label_bits_tested_by_name", 0, 0, {DirEntry("AR*HIVE", 0x28), Label("SAME")}, {},
     ""},
    {"bit_40_invalid", 0, 0, {DirEntry("FILE", 0x60), Label("SAME")}, {}, ""},
    {"bit_40_invalid_on_label", 0, 0, {DirEntry("LABEL", 0x48)}, {}, ""},
    {"first_byte_space_invalid", 0, 0, {File(" FILE"), Label("SAME")}, {}, ""},
    {"invalid_entry_after_label_not_reached", 0, 0, {Label("FIRST"), File("A*B")}, {}, "FIRST"},
    {"invalid_entry_without_label_ends_block", 0, 0, {File("A*B")}, {Label("NEXT")}, "NEXT"},
    // Dates and times: checked only when their option is on.
    {"bad_dates_and_times_pass_when_off", 0, 0,
     {File("FILE").WriteDate(Date(2020, 13, 1)).CreationDate(Date(2020, 5, 0)).WriteTime(
          Time(25, 0, 0)),
      Label("REAL")},
     {}, "REAL"},
    {"dates_on_write_month_0", 1, 0, {File("FILE").WriteDate(Date(2020, 0, 5)), Label("SAME")},
     {}, ""},
    {"dates_on_creation_month_13", 1, 0,
     {File("FILE").CreationDate(Date(2020, 13, 5)), Label("SAME")}, {}, ""},
    {"dates_on_access_day_0", 0x80, 0, {File("FILE").AccessDate(Date(2020, 5, 0)), Label("SAME")},
     {}, ""},
    {"dates_on_byte_2", 2, 0, {File("FILE").WriteDate(Date(2020, 0, 5)), Label("SAME")}, {}, ""},
    {"dates_on_label_entry_checked", 1, 0, {Label("BAD").WriteDate(Date(2020, 0, 5))}, {}, ""},
    {"dates_on_deleted_label_checked", 1, 0,
     {DirEntry("\xE5OLDLABEL", 0x08).WriteDate(Date(2020, 0, 5)), Label("SAME")}, {}, ""},
    {"dates_on_good_and_zero_dates_pass", 1, 0,
     {File("FILE").WriteDate(kGoodDate).CreationDate(0).AccessDate(Date(2107, 12, 31)),
      Label("REAL")},
     {}, "REAL"},
    {"dates_on_times_not_checked", 1, 0, {File("FILE").WriteTime(Time(25, 0, 0)), Label("REAL")},
     {}, "REAL"},
    {"times_on_23_59_58_passes", 0, 1,
     {File("FILE").WriteTime(Time(23, 59, 29)).CreationTime(0), Label("REAL")}, {}, "REAL"},
    {"times_on_two_second_count_30", 0, 1, {File("FILE").WriteTime(Time(12, 0, 30)), Label("SAME")},
     {}, ""},
    {"times_on_byte_2", 0, 2, {File("FILE").WriteTime(Time(12, 0, 30)), Label("SAME")}, {}, ""},
    {"times_on_creation_hour_24", 0, 1, {File("FILE").CreationTime(Time(24, 0, 0)), Label("SAME")},
     {}, ""},
    {"times_on_minute_60", 0, 1, {File("FILE").WriteTime(Time(1, 60, 0)), Label("SAME")}, {}, ""},
    {"times_on_dates_not_checked", 0, 1, {File("FILE").WriteDate(Date(2020, 0, 5)), Label("REAL")},
     {}, "REAL"},
    {"long_name_valid_whatever_its_fields", 1, 1, {DirEntry::LongName(), Label("REAL")}, {},
     "REAL"},
    {"good_fields_pass_with_both_on", 1, 1,
     {File("FILE").WriteDate(kGoodDate).WriteTime(kGoodTime).CreationDate(kGoodDate).CreationTime(
          kGoodTime),
      Label("REAL").WriteDate(kGoodDate)},
     {}, "REAL"},
};

INSTANTIATE_TEST_SUITE_P(LabelSearch, EntryRulesTest, testing::ValuesIn(kEntryCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Each name byte of an ordinary entry, tried at each of the eleven name
// positions: forbidden bytes end the block before the label. (A first byte
// 0x20 is refused by a rule of its own.)
struct NameByteCase {
  std::uint8_t byte;
  bool passes;
};

class NameByteTest : public testing::TestWithParam<NameByteCase> {};

TEST_P(NameByteTest, PassesOrEndsBlock) {
  for (std::size_t position = 0; position < 11; ++position) {
    if (position == 0 && GetParam().byte == 0x20) continue;
    SCOPED_TRACE(position);
    std::string name = "FILE    TXT";
    name[position] = static_cast<char>(GetParam().byte);
    EXPECT_EQ(LabelOf({File(name), Label("REAL")}), GetParam().passes ? "REAL" : "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    LabelSearch, NameByteTest,
    testing::Values(NameByteCase{0x00, false}, NameByteCase{0x05, false},
                    NameByteCase{0x19, false}, NameByteCase{0x22, false},
                    NameByteCase{0x2A, false}, NameByteCase{0x2F, false},
                    NameByteCase{0x3A, false}, NameByteCase{0x3C, false},
                    NameByteCase{0x3E, false}, NameByteCase{0x3F, false},
                    NameByteCase{0x5C, false}, NameByteCase{0x7C, false},
                    NameByteCase{0xFF, false}, NameByteCase{0x1A, true}, NameByteCase{0x1F, true},
                    NameByteCase{0x20, true}, NameByteCase{0x2B, true}, NameByteCase{0x2C, true},
                    NameByteCase{0x2E, true}, NameByteCase{0x3B, true}, NameByteCase{0x3D, true},
                    NameByteCase{0x5B, true}, NameByteCase{0x5D, true}, NameByteCase{0x61, true},
                    NameByteCase{0x80, true}, NameByteCase{0xE5, true}, NameByteCase{0xFE, true}),
    [](const auto& info) {
      char name[8];
      std::snprintf(name, sizeof name, "byte_%02X", info.param.byte);
      return std::string(name);
    });

// The reads after the boot sector's and the UDF probe's.
std::vector<ReadCall> DirectoryReads(const RecordingDevice& device) {
  if (device.reads.size() <= 2) return {};
  return std::vector<ReadCall>(device.reads.begin() + 2, device.reads.end());
}

// 8 root entries fill half a sector: the root is still scanned, as one block.
TEST(FixedRootTest, RootSmallerThanOneSectorIsOneBlock) {
  FatImageBuilder builder(BootSector::Fat12().RootEntries(8));
  builder.RootEntry(0, File("A")).RootEntry(1, File("B")).RootEntry(2, Label("TINY"));
  RecordingDevice device(builder.Build());
  EXPECT_EQ(Analyse(&device, 0).label, "TINY");
  EXPECT_EQ(DirectoryReads(device), (std::vector<ReadCall>{{builder.RootBlockSector(0), 1, 512}}));
}

// 80 entries over 4-sector clusters: 5 root sectors in two blocks, the second
// reaching 3 sectors past the root, which are scanned like the rest.
TEST(FixedRootTest, LastBlockReachesPastRoot) {
  FatImageBuilder empty(BootSector::Fat16().RootEntries(80), 7);
  empty.Reach(empty.RootBlockSector(2));
  RecordingDevice emptyDevice(empty.Build());
  EXPECT_EQ(Analyse(&emptyDevice, 7).label, "");
  EXPECT_EQ(DirectoryReads(emptyDevice),
            (std::vector<ReadCall>{{empty.RootBlockSector(0), 4, 512},
                                   {empty.RootBlockSector(1), 4, 512}}));

  FatImageBuilder beyond(BootSector::Fat16().RootEntries(80), 7);
  // Valid entries through sectors 4 and 5, the label in sector 6.
  for (std::size_t i = 4 * 16; i < 6 * 16; ++i)
    beyond.RootEntry(i, File(std::string("F").append(std::to_string(i))));
  beyond.RootEntry(6 * 16, Label("BEYOND"));
  RecordingDevice device(beyond.Build());
  EXPECT_EQ(Analyse(&device, 7).label, "BEYOND");
}

TEST(FixedRootTest, FailedBlockReadDoesNotEndSearch) {
  FatImageBuilder builder(BootSector::Fat12());
  builder.RootEntry(0, Label("FIRST")).RootEntry(16, Label("SECOND"));
  RecordingDevice device(builder.Build());
  device.FailSector(builder.RootBlockSector(0));
  EXPECT_EQ(Analyse(&device, 0).label, "SECOND");
  // A failed read's bytes are not used, even when the device filled them.
  kv::test::FillsThenFailsDevice filling(builder.Build());
  filling.FillThenFailSector(builder.RootBlockSector(0));
  EXPECT_EQ(Analyse(&filling, 0).label, "SECOND");
}

// Every read is in the device's sectors, whatever the volume's: a root
// block of four 512-byte sectors at volume sector 516 is the second half of
// the device's 4096-byte sector 64.
TEST(FixedRootTest, BlocksReadInDeviceSectors) {
  FatImageBuilder builder(BootSector::Fat16());
  builder.RootEntry(0, Label("SIZED"));
  RecordingDevice device(builder.Build(), 4096);
  EXPECT_EQ(Analyse(&device, 0).label, "SIZED");
  ASSERT_EQ(device.reads.size(), 3u);
  ASSERT_EQ(builder.RootBlockSector(0), 516u);
  EXPECT_EQ(device.reads[2], (ReadCall{64, 1, 4096}));
}

// A volume of 512-byte sectors in a partition at sector 256 of a disk of
// 4096-byte sectors: the start is in the device's sectors, every distance
// in the volume's. A label entry planted where the start taken as a
// 512-byte sector number would lead (before the partition) is never read;
// the root's own label is found, in a fixed root and in a chain.
TEST(DeviceSectorsTest, SmallerVolumeSectorsInPartitionOfLargeSectorDisk) {
  constexpr std::uint64_t kDeviceStart = 256, kVolumeStart = kDeviceStart * 8;
  struct Case {
    const char* name;
    BootSector boot;
    const char* label;
  };
  for (const Case& c : {Case{"fat16", BootSector::Fat16(), "ROOTLBL"},
                        Case{"fat32", BootSector::Fat32(), "INNER"}}) {
    SCOPED_TRACE(c.name);
    const bool chain = std::string(c.name) == "fat32";
    FatImageBuilder builder(c.boot, kVolumeStart);
    // FAT32: the label in the root's second cluster, through the FAT.
    if (chain) builder.Link(2, 3).ClusterEntry(3, 0, Label(c.label));
    else builder.RootEntry(0, Label(c.label));
    const std::uint64_t rootSector = chain ? builder.ClusterSector(2) : builder.RootBlockSector(0);
    builder.Reach(chain ? builder.ClusterSector(3) + 7 : rootSector + 7);
    std::vector<std::uint8_t> image = builder.Build();
    const std::array<std::uint8_t, 32> decoy = Label("DECOY").bytes();
    const std::uint64_t decoySector = rootSector - kVolumeStart + kDeviceStart;
    std::copy(decoy.begin(), decoy.end(), image.begin() + static_cast<std::ptrdiff_t>(decoySector * 512));
    image.resize((image.size() + 4095) / 4096 * 4096);
    RecordingDevice device(image, 4096);
    const kv::test::Analysis r = Analyse(&device, kDeviceStart);
    EXPECT_EQ(r.type, chain ? VT_FAT32 : VT_FAT16);
    EXPECT_EQ(r.label, c.label);
    for (const ReadCall& call : device.reads) EXPECT_EQ(call.sectorSize, 4096u);
    std::vector<ReadCall> expected{{rootSector / 8, 1, 4096}};
    // The FAT window (4096 bytes after the 32 reserved sectors), then cluster 3.
    if (chain) expected.insert(expected.end(), {{kDeviceStart + 32 / 8, 1, 4096},
                                                {builder.ClusterSector(3) / 8, 1, 4096}});
    EXPECT_EQ(DirectoryReads(device), expected);
  }
}

// --- FAT32 root chains --------------------------------------------------------
// The factory volume: 1 sector of 512 bytes per cluster, so a FAT window is
// one sector of 128 links.

constexpr std::uint64_t kStart = 100;

struct Step {
  char kind;            // 'D' directory cluster, 'F' FAT window
  std::uint64_t value;  // cluster or window number
};

struct ChainCase {
  const char* name;
  std::uint32_t rootCluster;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> links;
  std::uint32_t labelCluster;  // 0: no label
  std::vector<Step> failing;
  std::vector<Step> reads;
  std::string label;
};

void PrintTo(const ChainCase& c, std::ostream* os) { *os << c.name; }

class RootChainTest : public testing::TestWithParam<ChainCase> {};

TEST_P(RootChainTest, WalksChain) {
  const ChainCase& c = GetParam();
  // Failed reads leave the buffer alone, or fill it and still fail: either
  // way their bytes are not used.
  for (const bool fillBeforeFailing : {false, true}) {
    SCOPED_TRACE(fillBeforeFailing ? "filled before failing" : "untouched when failing");
    FatImageBuilder builder(BootSector::Fat32().RootCluster(c.rootCluster), kStart);
    for (const auto& [cluster, next] : c.links) builder.Link(cluster, next);
    if (c.labelCluster != 0) builder.ClusterEntry(c.labelCluster, 0, Label("CHAIN"));
    builder.Reach(builder.ClusterSector(300));
    const auto sectorOf = [&](const Step& s) {
      return s.kind == 'D' ? builder.ClusterSector(static_cast<std::uint32_t>(s.value))
                           : builder.FatWindowSector(s.value);
    };
    kv::test::FillsThenFailsDevice device(builder.Build());
    for (const Step& s : c.failing) {
      if (fillBeforeFailing) device.FillThenFailSector(sectorOf(s));
      else device.FailSector(sectorOf(s));
    }
    const kv::test::Analysis result = Analyse(&device, kStart);
    EXPECT_EQ(result.type, VT_FAT32);
    EXPECT_EQ(result.label, c.label);
    std::vector<ReadCall> expected;
    for (const Step& s : c.reads) expected.push_back({sectorOf(s), 1, 512});
    EXPECT_EQ(DirectoryReads(device), expected);
  }
}

const ChainCase kChainCases[] = {
    {"label_in_root_cluster", 2, {}, 2, {}, {{'D', 2}}, "CHAIN"},
    {"one_window_one_fat_read", 2, {{2, 3}, {3, 4}}, 4, {}, {{'D', 2}, {'F', 0}, {'D', 3}, {'D', 4}},
     "CHAIN"},
    {"crossing_windows", 2, {{2, 130}, {130, 131}}, 131, {},
     {{'D', 2}, {'F', 0}, {'D', 130}, {'F', 1}, {'D', 131}}, "CHAIN"},
    {"back_to_earlier_window", 2, {{2, 200}, {200, 5}, {5, 6}}, 6, {},
     {{'D', 2}, {'F', 0}, {'D', 200}, {'F', 1}, {'D', 5}, {'F', 0}, {'D', 6}}, "CHAIN"},
    // The link 0x0FFFFFEF is followed: its cluster and its window are read
    // (both past the end of this device, so the walk ends there).
    {"link_0FFFFFEF_followed", 2, {{2, 0x0FFFFFEF}}, 0, {},
     {{'D', 2}, {'F', 0}, {'D', 0x0FFFFFEF}, {'F', 0x0FFFFFEF / 128}}, ""},
    {"link_0FFFFFF0_ends", 2, {{2, 0x0FFFFFF0}, {3, 3}}, 3, {}, {{'D', 2}, {'F', 0}}, ""},
    {"link_F0000005_ends", 2, {{2, 0xF0000005}}, 5, {}, {{'D', 2}, {'F', 0}}, ""},
    {"link_1_ends", 2, {{2, 1}}, 0, {}, {{'D', 2}, {'F', 0}}, ""},
    {"root_cluster_1_reads_nothing", 1, {{1, 3}}, 3, {}, {}, ""},
    {"failed_fat_read_ends_walk", 2, {{2, 3}}, 3, {{'F', 0}}, {{'D', 2}, {'F', 0}}, ""},
    {"failed_directory_read_goes_on", 2, {{2, 3}}, 3, {{'D', 2}},
     {{'D', 2}, {'F', 0}, {'D', 3}}, "CHAIN"},
};

INSTANTIATE_TEST_SUITE_P(LabelSearch, RootChainTest, testing::ValuesIn(kChainCases),
                         [](const auto& info) { return std::string(info.param.name); });

// On a device of 4096-byte sectors the volume's 512-byte sectors are read
// from the device sectors that cover them: cluster 2 (volume sector 1232)
// and cluster 3 lie in device sector 154, the FAT (at byte 16384) in 4.
TEST(RootChainSizesTest, BlocksAndWindowsReadInDeviceSectors) {
  FatImageBuilder builder(BootSector::Fat32());
  builder.Link(2, 3).ClusterEntry(3, 0, Label("SIZED"));
  builder.Reach(builder.ClusterSector(3) + 6);
  RecordingDevice device(builder.Build(), 4096);
  const kv::test::Analysis r = Analyse(&device, 0);
  ASSERT_EQ(r.type, VT_FAT32);
  EXPECT_EQ(r.label, "SIZED");
  ASSERT_EQ(builder.ClusterSector(2), 1232u);
  EXPECT_EQ(DirectoryReads(device),
            (std::vector<ReadCall>{{154, 1, 4096}, {4, 1, 4096}, {154, 1, 4096}}));
}

// With 4 sectors per cluster a window holds 512 links over 4 FAT sectors:
// window w starts at reserved + 4 w.
TEST(RootChainSizesTest, WindowsOfSeveralSectorsPerCluster) {
  FatImageBuilder builder(BootSector::Fat32().SectorsPerCluster(4), kStart);
  builder.Link(2, 600).Link(600, 1100).ClusterEntry(1100, 0, Label("FAR"));
  RecordingDevice device(builder.Build());
  const kv::test::Analysis r = Analyse(&device, kStart);
  ASSERT_EQ(r.type, VT_FAT32);
  EXPECT_EQ(r.label, "FAR");
  EXPECT_EQ(DirectoryReads(device), (std::vector<ReadCall>{{builder.ClusterSector(2), 4, 512},
                                                           {kStart + 32, 4, 512},
                                                           {builder.ClusterSector(600), 4, 512},
                                                           {kStart + 32 + 4, 4, 512},
                                                           {builder.ClusterSector(1100), 4, 512}}));
}

// A chain that leads back to itself ends within the clusters a directory of
// 65536 entries can fill (fewer than the volume's clusters here).
TEST(RootChainLoopTest, LoopEndsWithinDirectoryBound) {
  struct Loop {
    std::uint8_t sectorsPerCluster;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> links;
  };
  for (const Loop& loop : {Loop{1, {{2, 3}, {3, 2}}}, Loop{64, {{2, 2}}}}) {
    SCOPED_TRACE(static_cast<int>(loop.sectorsPerCluster));
    FatImageBuilder builder(BootSector::Fat32().SectorsPerCluster(loop.sectorsPerCluster), kStart);
    for (const auto& [cluster, next] : loop.links) builder.Link(cluster, next);
    builder.Reach(builder.ClusterSector(4));
    RecordingDevice device(builder.Build());
    EXPECT_EQ(Analyse(&device, kStart).label, "");
    const std::size_t bound = 65536 * 32 / (512u * loop.sectorsPerCluster);
    std::size_t directoryReads = 0, fatReads = 0;
    for (const ReadCall& call : DirectoryReads(device))
      ++(call.firstSector >= builder.ClusterSector(2) ? directoryReads : fatReads);
    EXPECT_LE(directoryReads, bound);
    EXPECT_EQ(fatReads, 1u);
  }
}

// The walk bound is reached exactly: with 64 or 128 sectors per cluster a
// directory of 65536 entries fills 64 or 32 clusters, so a label in the last
// of them is found and one a cluster later is not.
TEST(RootChainLoopTest, LabelInLastClusterOfBoundFound) {
  for (const std::uint8_t sectorsPerCluster : {std::uint8_t{64}, std::uint8_t{128}}) {
    const std::uint32_t bound = 65536 * 32 / (512u * sectorsPerCluster);
    for (const std::uint32_t labelIndex : {bound - 1, bound}) {
      SCOPED_TRACE(testing::Message() << int{sectorsPerCluster} << " sectors, label in cluster "
                                      << labelIndex + 1 << " of the chain");
      FatImageBuilder builder(BootSector::Fat32().SectorsPerCluster(sectorsPerCluster), kStart);
      for (std::uint32_t i = 0; i <= bound; ++i) builder.Link(2 + i, 3 + i);
      builder.ClusterEntry(2 + labelIndex, 0, Label("EDGE"));
      RecordingDevice device(builder.Build());
      const kv::test::Analysis r = Analyse(&device, kStart);
      ASSERT_EQ(r.type, VT_FAT32);
      EXPECT_EQ(r.label, labelIndex < bound ? "EDGE" : "");
      std::size_t directoryReads = 0;
      for (const ReadCall& call : DirectoryReads(device))
        directoryReads += call.firstSector >= builder.ClusterSector(2) ? 1 : 0;
      EXPECT_EQ(directoryReads, bound);
    }
  }
}

// A device whose sectors are too small to hold one FAT link (and do not
// divide the volume's sectors, which would make the volume's sectors the
// unit of the window): only the root cluster is searched, from the device
// sectors that cover it, and the FAT is never read.
TEST(RootChainLoopTest, WindowWithoutWholeLinkSearchesRootClusterOnly) {
  for (std::uint32_t labelCluster : {2u, 3u}) {
    SCOPED_TRACE(labelCluster);
    const BootSector boot = BootSector::Fat32();
    FatImageBuilder builder(boot);
    builder.Link(2, 3).ClusterEntry(labelCluster, 0, Label("ROOT"));
    builder.Reach(builder.ClusterSector(3));
    RecordingDevice device(builder.Build(), 3);
    CFatBootSector sector(boot.data());
    sector.Classify();
    char label[33] = {};
    const bool found = CFatLabelReader(&device).FindLabelInRootChain(0, sector, label);
    EXPECT_EQ(found, labelCluster == 2);
    const std::uint64_t byte = builder.ClusterSector(2) * 512;
    EXPECT_EQ(device.reads, (std::vector<ReadCall>{{byte / 3, (byte % 3 + 512 + 2) / 3, 3}}));
  }
}

}  // namespace
