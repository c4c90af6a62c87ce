// The scan's shortcuts (chunked reads, the in-memory prefilter, the window
// device) must change nothing: on a disk image full of volumes, look-alikes
// and noise, the scan finds exactly what the real module finds when it is
// asked about every sector of the image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "AnalyserHost.h"
#include "Bytes.h"
#include "DemoDisk.h"
#include "Device.h"
#include "VolumeScan.h"
#include "VolumeSummary.h"

namespace fatprobe {
namespace {

constexpr std::uint64_t kSectors = 100000;

using Summary = VolumeSummary;

// Volumes at odd sectors, both BitLocker markers, UDF volumes found by
// either of the probe's rules (one near the end of the disk), UDF pointers
// that reach far ahead or past the end, and sectors of seeded noise that
// carry the bytes the prefilter looks at.
void BuildImage(SparseDevice& disk) {
  const MbrSlot slots[1] = {{0x0C, 25003, 70000}};
  WriteBootRecord(disk, 0, slots, 1);
  WriteFatVolume(disk, {FatKind::kFat12, 3, 4096, 1, 1, 224, "EQ12", 0x00001212});
  WriteBitLockerVolume(disk, 4200);
  std::uint8_t* pattern = disk.Sector(4201);
  std::memset(pattern + 480, 0x78, 8);
  std::memset(pattern + 488, 0xFF, 19);
  pattern[508] = 0x1F;
  pattern[509] = 0x2C;
  WriteFatVolume(disk, {FatKind::kFat16, 5001, 20000, 1, 1, 512, "EQ16", 0x00001616});
  WriteFatVolume(disk, {FatKind::kFat32, 25003, 70000, 1, 32, 0, "EQ32", 0x00003232});
  WriteUdfVolume(disk, 95100, "EQ VOLUME");  // found through its descriptor tags
  WriteUdfVolume(disk, 99000, "UDF EQ");     // found through "UDF" at byte 25

  // A pointer 3000 sectors ahead, and one that leaves the disk.
  Put32(disk.Sector(96001 + 256), 20, 3000);
  std::memcpy(disk.Sector(96001 + 3000) + 25, "UDF", 3);
  Put32(disk.Sector(96100 + 256), 20, 0xFFFFFFF0u);
  // "UDF" in a sector whose anchor would lie past the end of the disk.
  std::memcpy(disk.Sector(kSectors - 10) + 25, "UDF", 3);

  std::mt19937 random(20240601);
  for (std::uint64_t s = 97000; s < 98900; ++s) {
    std::uint8_t* p = disk.Sector(s);
    for (std::uint32_t i = 0; i < 512; ++i) p[i] = static_cast<std::uint8_t>(random());
    if (s % 3 == 0) p[random() % 3] = 0;
    if (s % 5 == 0) Put32(p, 20, random() % 600);
    if (s % 7 == 0) std::memcpy(p + 25, "UDF", 3);
    if (s % 11 == 0) Put16(p, 0, static_cast<std::uint16_t>(1 + random() % 8));
    if (s % 13 == 0) {
      p[510] = 0x55;
      p[511] = 0xAA;
    }
    if (s % 17 == 0) {  // a jump and a sane-looking geometry
      p[0] = 0xEB;
      p[2] = 0x90;
      Put16(p, 11, 512);
      p[13] = 1;
      p[16] = 2;
    }
  }
}

class ScanEquivalenceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    loaded_ = host_.Load(error);
    ASSERT_TRUE(loaded_) << error;
    SparseDevice disk(kSectors, 512);
    BuildImage(disk);
    image_ = (std::filesystem::temp_directory_path() /
              ("fatprobe-scan-" + std::to_string(std::random_device{}()) + ".img"))
                 .string();
    std::ofstream out(image_, std::ios::binary);
    std::vector<std::uint8_t> chunk(1 << 20);
    for (std::uint64_t at = 0; at < disk.SizeBytes(); at += chunk.size()) {
      const std::size_t length =
          static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), disk.SizeBytes() - at));
      ASSERT_TRUE(disk.ReadBytes(at, length, chunk.data()));
      out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(length));
    }
  }
  static void TearDownTestSuite() { std::remove(image_.c_str()); }

  // The reference: the module asked about every sector of [first, last].
  static std::vector<Summary> EverySector(HostDevice& device, std::uint64_t first,
                                          std::uint64_t last) {
    std::vector<Summary> found;
    for (std::uint64_t s = first; s <= last && s < device.SectorCount(); ++s) {
      const VolumeFacts facts = host_.Analyse(device, s);
      if (facts.Found()) found.push_back(Summarise(facts));
    }
    return found;
  }

  static AnalyserHost host_;
  static bool loaded_;
  static std::string image_;
};

AnalyserHost ScanEquivalenceTest::host_;
bool ScanEquivalenceTest::loaded_ = false;
std::string ScanEquivalenceTest::image_;

struct ScanCase {
  const char* name;
  std::uint32_t sectorSize;
  std::uint64_t chunkBytes;
  unsigned threads;
  std::uint64_t first, last;
};

const ScanCase kCases[] = {
    {"one_thread", 512, 8u << 20, 1, 0, UINT64_MAX},
    {"every_core", 512, 8u << 20, 0, 0, UINT64_MAX},
    {"chunks_of_37_sectors", 512, 37 * 512, 0, 0, UINT64_MAX},
    {"chunks_of_one_sector", 512, 512, 4, 90000, UINT64_MAX},
    {"part_of_the_disk", 512, 1u << 20, 3, 4100, 30000},
    {"sectors_of_1024_bytes", 1024, 1u << 20, 0, 0, UINT64_MAX},
    {"sectors_of_4096_bytes", 4096, 64 * 4096, 0, 0, UINT64_MAX},
    // The window reaches only 128 sectors beyond its chunk: anchors lie outside.
    {"sectors_of_8192_bytes", 8192, 16 * 8192, 0, 0, UINT64_MAX},
};

class ScanCases : public ScanEquivalenceTest, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(ScanCases, FindsWhatEverySectorFinds) {
  const ScanCase& c = GetParam();
  OpenResult opened = OpenImage(image_, c.sectorSize);
  ASSERT_TRUE(opened.device) << opened.reason;
  HostDevice& device = *opened.device;

  ScanSettings settings;
  settings.first = c.first;
  settings.last = c.last;
  settings.threads = c.threads;
  settings.chunkBytes = c.chunkBytes;
  const ScanOutcome outcome = ScanForVolumes(device, host_, settings);
  std::vector<Summary> scanned;
  for (const VolumeFacts& f : outcome.found) scanned.push_back(Summarise(f));

  const std::vector<Summary> reference = EverySector(device, c.first, c.last);
  EXPECT_EQ(scanned, reference);
  EXPECT_TRUE(outcome.warnings.empty());
  // The prefilter spares the module most sectors, where the window holds
  // the UDF anchors of its sectors.
  if (c.sectorSize <= 4096) {
    EXPECT_LT(outcome.candidates, outcome.sectorsScanned / 4);
  }
}

INSTANTIATE_TEST_SUITE_P(Settings, ScanCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ScanEquivalenceTest, FindsEachKindOfVolumeOnTheImage) {
  OpenResult opened = OpenImage(image_, 0);
  ASSERT_TRUE(opened.device) << opened.reason;
  const ScanOutcome outcome = ScanForVolumes(*opened.device, host_, {});
  std::vector<std::pair<std::uint64_t, VolumeType>> found;
  for (const VolumeFacts& f : outcome.found)
    // Sectors whose UDF anchor lies in the noise may find something there.
    if (f.start < 96700 || f.start >= 98900) found.emplace_back(f.start, f.type);
  using enum VolumeType;
  const std::vector<std::pair<std::uint64_t, VolumeType>> expected = {
      {3, VT_FAT12},     {4200, VT_BITLOCKER}, {4201, VT_BITLOCKER}, {5001, VT_FAT16},
      {25003, VT_FAT32}, {25009, VT_FAT32},    {95100, VT_UDF},      {96001, VT_UDF},
      {99000, VT_UDF},   {99001, VT_UDF},      {99032, VT_UDF}};
  EXPECT_EQ(found, expected);
  EXPECT_EQ(outcome.sectorsScanned, kSectors);
}

}  // namespace
}  // namespace fatprobe
