// Boot sector classification and the layout check, on sectors built field by
// field.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "FatBootSector.h"
#include "FatImageBuilder.h"

namespace {

using kv::test::BootSector;

// Passes all three signature tests (16- and 32-bit FAT sizes of 100, the
// FAT32 type text), so only the cluster count picks the type. One sector per
// cluster, 1 reserved, 1 FAT, one root sector: clusters = total - 102.
BootSector PassesEveryTest(std::uint32_t clusters) {
  BootSector b = BootSector::Fat12();
  b.Fats(1).RootEntries(16).FatSize16(100).FatSize32(100).Text(82, "FAT32   ");
  return b.TotalSectors16(0).TotalSectors32(clusters + 102);
}

BootSector WithText(BootSector b, std::size_t offset, const std::string& text) {
  return b.Text(offset, text);
}

BootSector ExFat() {
  BootSector b;
  b.Jump(0xEB, 0x76, 0x90).Text(3, "EXFAT   ");
  b.U32(72, 0x40000).U32(80, 2048).U32(84, 256).U32(88, 4096).U32(92, 32000).U32(96, 4);
  b.U16(104, 0x0100).U8(108, 9).U8(109, 3).U8(110, 1).U8(111, 0x80);
  return b.Signature(0x55, 0xAA);
}

BootSector Ntfs() {
  BootSector b;
  b.Jump(0xEB, 0x52, 0x90).Text(3, "NTFS    ").BytesPerSector(512).SectorsPerCluster(8);
  b.U8(21, 0xF8).U16(24, 63).U16(26, 255).U32(28, 2048).U32(36, 0x00800080);
  b.U32(40, 204799).U32(48, 4).U32(56, 12799).U8(64, 0xF6).U8(68, 1);
  return b.Signature(0x55, 0xAA);
}

BootSector Mbr() {
  BootSector b;
  b.Jump(0x33, 0xC0, 0x8E).U8(3, 0xD0).U8(4, 0xBC).U16(5, 0x7C00);
  b.U8(446, 0x80).U8(450, 0x0C).U32(454, 2048).U32(458, 204800);
  return b.Signature(0x55, 0xAA);
}

BootSector BitLockerPattern(BootSector b) {
  for (int i = 0; i < 8; ++i) b.U8(480 + i, 0x78);
  for (int i = 8; i < 27; ++i) b.U8(480 + i, 0xFF);
  return b.U8(507, 0x00).U8(508, 0x1F).U8(509, 0x2C);
}

struct ClassifyCase {
  const char* name;
  BootSector sector;
  VolumeType expected;
};

void PrintTo(const ClassifyCase& c, std::ostream* os) { *os << c.name; }

class ClassifyTest : public testing::TestWithParam<ClassifyCase> {};

TEST_P(ClassifyTest, GivesType) {
  CFatBootSector sector(GetParam().sector.data());
  sector.type = static_cast<VolumeType>(0xdeadbeef);
  sector.Classify();
  EXPECT_EQ(sector.type, GetParam().expected);
}

const ClassifyCase kClassifyCases[] = {
    // Band edges: the sector passes every test, so the band's order decides.
    {"clusters_4084_fat12", PassesEveryTest(4084), VT_FAT12},
    {"clusters_4085_fat16", PassesEveryTest(4085), VT_FAT16},
    {"clusters_65524_fat16", PassesEveryTest(65524), VT_FAT16},
    {"clusters_65525_fat32", PassesEveryTest(65525), VT_FAT32},
    {"clusters_268435439_fat32", PassesEveryTest(268435439), VT_FAT32},
    {"clusters_268435440_unknown", PassesEveryTest(268435440), VT_UNKNOWN},
    // A band tries the other variants' tests too.
    {"fat12_band_fat_of_200_is_fat12", BootSector::Fat12().FatSize16(200), VT_FAT12},
    {"fat12_band_fat_of_201_is_fat16", BootSector::Fat12().FatSize16(201), VT_FAT16},
    {"fat16_band_fat32_only_sector",
     WithText(BootSector::Fat16().FatSize16(0).FatSize32(256), 82, "FAT32   "), VT_FAT32},
    {"fat12_band_fat32_sector", BootSector::Fat32().TotalSectors32(3000), VT_FAT32},
    // The FAT32 test wants a non-zero 32-bit FAT size even with the type text.
    {"fat32_text_without_any_fat_size",
     WithText(BootSector::Fat16().FatSize16(0).FatSize32(0), 82, "FAT32   "), VT_UNKNOWN},
    // Which fields make the cluster count.
    {"zero_fat16_size_counts_fat32_size", BootSector::Fat32().FatSize32(40000), VT_UNKNOWN},
    {"32_bit_total_wins_over_16_bit", BootSector::Fat12().TotalSectors32(70000), VT_FAT16},
    {"metadata_past_total_wraps", BootSector::Fat12().TotalSectors16(40), VT_UNKNOWN},
    // 31 entries fill 1.9 sectors: rounded down to 1, which leaves 4085
    // clusters (rounded up, 4084 would make it FAT12).
    {"root_sectors_rounded_down", PassesEveryTest(4085).RootEntries(31), VT_FAT16},
    // Jump test.
    {"jump_eb_3c_90", BootSector::Fat12(), VT_FAT12},
    {"jump_eb_any_90", BootSector::Fat12().Jump(0xEB, 0x00, 0x90), VT_FAT12},
    {"jump_e9_00_00", BootSector::Fat12().Jump(0xE9, 0x00, 0x00), VT_FAT12},
    {"jump_eb_3c_00", BootSector::Fat12().Jump(0xEB, 0x3C, 0x00), VT_UNKNOWN},
    {"jump_00_00_00", BootSector::Fat12().Jump(0x00, 0x00, 0x00), VT_UNKNOWN},
    {"jump_e8", BootSector::Fat12().Jump(0xE8, 0x3C, 0x90), VT_UNKNOWN},
    // End signature.
    {"signature_55_ab", BootSector::Fat12().Signature(0x55, 0xAB), VT_UNKNOWN},
    {"signature_aa_55", BootSector::Fat12().Signature(0xAA, 0x55), VT_UNKNOWN},
    // Geometry.
    {"bytes_per_sector_0", BootSector::Fat12().BytesPerSector(0), VT_UNKNOWN},
    {"bytes_per_sector_256", BootSector::Fat12().BytesPerSector(256), VT_UNKNOWN},
    {"bytes_per_sector_520", BootSector::Fat12().BytesPerSector(520), VT_UNKNOWN},
    {"bytes_per_sector_1024", BootSector::Fat12().BytesPerSector(1024), VT_FAT12},
    {"bytes_per_sector_4096", BootSector::Fat12().BytesPerSector(4096), VT_FAT12},
    {"sectors_per_cluster_0", BootSector::Fat12().SectorsPerCluster(0), VT_UNKNOWN},
    {"sectors_per_cluster_3", BootSector::Fat12().SectorsPerCluster(3), VT_UNKNOWN},
    {"sectors_per_cluster_128", BootSector::Fat12().SectorsPerCluster(128), VT_FAT12},
    {"no_fats", BootSector::Fat12().Fats(0), VT_UNKNOWN},
    {"three_fats_pass_signature_tests", BootSector::Fat12().Fats(3), VT_FAT12},
    // BitLocker markers come before every field check.
    {"bitlocker_oem_name_alone", WithText(BootSector(), 3, "-FVE-FS-"), VT_BITLOCKER},
    {"bitlocker_oem_name_on_fat12", WithText(BootSector::Fat12(), 3, "-FVE-FS-"), VT_BITLOCKER},
    {"bitlocker_pattern_alone", BitLockerPattern(BootSector()), VT_BITLOCKER},
    {"bitlocker_pattern_last_byte_wrong", BitLockerPattern(BootSector()).U8(509, 0x2D), VT_UNKNOWN},
    {"bitlocker_oem_name_one_byte_off", WithText(BootSector(), 3, "-FVE-FS_"), VT_UNKNOWN},
    // Look-alikes.
    {"exfat", ExFat(), VT_UNKNOWN},
    {"ntfs", Ntfs(), VT_UNKNOWN},
    {"mbr", Mbr(), VT_UNKNOWN},
    {"all_zero", BootSector(), VT_UNKNOWN},
};

INSTANTIATE_TEST_SUITE_P(BootSector, ClassifyTest, testing::ValuesIn(kClassifyCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Each of the eight bytes of "FAT32   " is checked: a FAT16-band sector that
// only the FAT32 test can accept is unknown with any one of them wrong.
TEST(Fat32TypeTextTest, EveryByteChecked) {
  const BootSector fat32Only =
      WithText(BootSector::Fat16().FatSize16(0).FatSize32(256), 82, "FAT32   ");
  CFatBootSector good(fat32Only.data());
  good.Classify();
  ASSERT_EQ(good.type, VT_FAT32);
  for (std::size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    for (std::uint8_t wrong : {std::uint8_t{0x00}, std::uint8_t{'X'}}) {
      BootSector b = fat32Only;
      b.U8(82 + i, wrong);
      CFatBootSector sector(b.data());
      sector.Classify();
      EXPECT_EQ(sector.type, VT_UNKNOWN) << static_cast<int>(wrong);
    }
  }
}

// Each of the 30 bytes of the BitLocker pattern at 480 is checked.
TEST(BitLockerPatternTest, EveryByteChecked) {
  CFatBootSector good(BitLockerPattern(BootSector()).data());
  good.Classify();
  ASSERT_EQ(good.type, VT_BITLOCKER);
  for (std::size_t i = 0; i < 30; ++i) {
    SCOPED_TRACE(i);
    BootSector b = BitLockerPattern(BootSector());
    b.U8(480 + i, static_cast<std::uint8_t>(b.data()[480 + i] ^ 0x01));
    CFatBootSector sector(b.data());
    sector.Classify();
    EXPECT_EQ(sector.type, VT_UNKNOWN);
  }
}

struct PlausibleCase {
  const char* name;
  BootSector sector;
  VolumeType type;  // what Classify gives: checked first
  bool plausible;
};

void PrintTo(const PlausibleCase& c, std::ostream* os) { *os << c.name; }

class PlausibleTest : public testing::TestWithParam<PlausibleCase> {};

TEST_P(PlausibleTest, ChecksLayout) {
  CFatBootSector sector(GetParam().sector.data());
  sector.Classify();
  ASSERT_EQ(sector.type, GetParam().type);
  EXPECT_EQ(sector.IsPlausible(sector.type), GetParam().plausible);
}

// FAT12 factory metadata: 32 root sectors + 2 x 8 FAT sectors + 1 reserved = 49.
const PlausibleCase kPlausibleCases[] = {
    {"fat12_factory", BootSector::Fat12(), VT_FAT12, true},
    {"both_totals_2000", BootSector::Fat12().TotalSectors16(2000).TotalSectors32(2000), VT_FAT12,
     true},
    {"totals_2000_and_3000", BootSector::Fat12().TotalSectors16(2000).TotalSectors32(3000),
     VT_FAT12, false},
    {"no_total", BootSector::Fat12().TotalSectors16(0), VT_UNKNOWN, true},
    // With 128 sectors per cluster the wrapped cluster count stays in the
    // FAT32 band, where the FAT16 test accepts the sector: the missing
    // total is then the layout check's to refuse.
    {"no_total_classified_fat16",
     BootSector::Fat16().SectorsPerCluster(128).TotalSectors16(0).TotalSectors32(0), VT_FAT16,
     false},
    // 520 entries fill 32.5 sectors, rounded down: metadata 49.
    {"root_sectors_rounded_down", BootSector::Fat12().RootEntries(520).TotalSectors16(50),
     VT_FAT12, true},
    {"total16_just_past_metadata", BootSector::Fat12().TotalSectors16(50), VT_FAT12, true},
    {"total16_equal_to_metadata", BootSector::Fat12().TotalSectors16(49), VT_FAT12, false},
    {"total32_metadata_plus_4085", BootSector::Fat12().TotalSectors16(0).TotalSectors32(4134),
     VT_FAT16, true},
    {"total32_metadata_plus_4084", BootSector::Fat12().TotalSectors16(0).TotalSectors32(4133),
     VT_FAT12, false},
    {"one_fat", BootSector::Fat12().Fats(1), VT_FAT12, true},
    {"three_fats", BootSector::Fat12().Fats(3), VT_FAT12, false},
    {"reserved_0", BootSector::Fat12().ReservedSectors(0), VT_FAT12, false},
    {"fat16_fat_of_512", BootSector::Fat16().FatSize16(512), VT_FAT16, true},
    {"fat16_fat_of_513", BootSector::Fat16().FatSize16(513), VT_FAT16, false},
    {"fat16_no_root_entries", BootSector::Fat16().RootEntries(0), VT_FAT16, false},
    {"fat32_factory", BootSector::Fat32(), VT_FAT32, true},
    {"fat32_fat_of_1_gib", BootSector::Fat32().Fats(1).FatSize32(2097152).TotalSectors32(3000000),
     VT_FAT32, true},
    {"fat32_fat_past_1_gib",
     BootSector::Fat32().Fats(1).FatSize32(2097153).TotalSectors32(3000000), VT_FAT32, false},
    // 32 reserved + 65520 + 2 x 600 = 66752.
    {"fat32_total_just_past_minimum", BootSector::Fat32().TotalSectors32(66753), VT_FAT32, true},
    {"fat32_total_at_minimum", BootSector::Fat32().TotalSectors32(66752), VT_FAT32, false},
    // The 1 GiB limit divides by the volume's bytes per sector.
    {"fat32_2048_fat_of_1_gib",
     BootSector::Fat32().BytesPerSector(2048).Fats(1).FatSize32(524288).TotalSectors32(700000),
     VT_FAT32, true},
    {"fat32_2048_fat_past_1_gib",
     BootSector::Fat32().BytesPerSector(2048).Fats(1).FatSize32(524289).TotalSectors32(700000),
     VT_FAT32, false},
    {"fat32_4096_fat_of_1_gib",
     BootSector::Fat32().BytesPerSector(4096).Fats(1).FatSize32(262144).TotalSectors32(400000),
     VT_FAT32, true},
    {"fat32_4096_fat_past_1_gib",
     BootSector::Fat32().BytesPerSector(4096).Fats(1).FatSize32(262145).TotalSectors32(400000),
     VT_FAT32, false},
    {"fat32_root_cluster_0", BootSector::Fat32().RootCluster(0), VT_FAT32, false},
    {"fat32_root_cluster_1", BootSector::Fat32().RootCluster(1), VT_FAT32, true},
    {"fat32_reserved_0", BootSector::Fat32().ReservedSectors(0), VT_FAT32, false},
    {"fat32_three_fats", BootSector::Fat32().Fats(3).TotalSectors32(90000), VT_FAT32, false},
    {"bitlocker", WithText(BootSector(), 3, "-FVE-FS-"), VT_BITLOCKER, true},
};

INSTANTIATE_TEST_SUITE_P(BootSector, PlausibleTest, testing::ValuesIn(kPlausibleCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
