// A scan of a sparse file reads its data and skips its holes, yet finds
// exactly what a scan that reads every byte finds: volumes after holes of
// hundreds of megabytes, and a UDF volume whose first sector is a hole
// while its anchor 256 sectors on holds data.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "AnalyserHost.h"
#include "Bytes.h"
#include "DataExtents.h"
#include "DemoDisk.h"
#include "Device.h"
#include "VolumeScan.h"
#include "VolumeSummary.h"

namespace fatprobe {
namespace {

// SectorsToTry: data ranges widened to whole sectors and 256 sectors back,
// merged, cut to the scan's range.
struct SectorsCase {
  const char* name;
  std::vector<ByteRange> data;
  std::uint32_t sectorSize;
  std::uint64_t first, last;
  std::vector<SectorRange> expected;
};

const SectorsCase kSectorsCases[] = {
    {"nothing_but_holes", {}, 512, 0, 999, {}},
    {"data_at_the_start_reaches_back_to_sector_0", {{0, 4096}}, 512, 0, 999, {{0, 8}}},
    {"data_far_in_reaches_back_256_sectors", {{512 * 1000, 512}}, 512, 0, 9999, {{744, 1001}}},
    {"a_byte_range_inside_one_sector_takes_the_sector", {{512 * 10 + 100, 3}}, 512, 0, 99,
     {{0, 11}}},
    {"a_range_ending_mid_sector_takes_that_sector", {{512 * 300, 513}}, 512, 0, 999, {{44, 302}}},
    {"ranges_closer_than_256_sectors_merge",
     {{512 * 300, 512}, {512 * 500, 512}, {512 * 2000, 512}}, 512, 0, 9999,
     {{44, 501}, {1744, 2001}}},
    {"cut_to_the_scan_range", {{512 * 300, 512 * 100}, {512 * 2000, 512}}, 512, 100, 350,
     {{100, 351}}},
    {"a_range_before_the_scan_range_is_left_out", {{0, 512}, {512 * 5000, 512}}, 512, 1000, 9999,
     {{4744, 5001}}},
    {"sectors_of_4096_bytes", {{4096 * 1000 + 1, 4096}}, 4096, 0, 99999, {{744, 1002}}},
    {"a_last_sector_of_uint64_max", {{512 * 1000, 512}}, 512, 0, UINT64_MAX, {{744, 1001}}},
};

class SectorsToTryCases : public ::testing::TestWithParam<SectorsCase> {};

TEST_P(SectorsToTryCases, TriesDataAndWhatReachesIt) {
  const SectorsCase& c = GetParam();
  EXPECT_EQ(SectorsToTry(c.data, c.sectorSize, c.first, c.last, kUdfAnchorDistance), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Ranges, SectorsToTryCases, ::testing::ValuesIn(kSectorsCases),
                         [](const auto& info) { return std::string(info.param.name); });

constexpr std::uint64_t kSectors = 1u << 21;  // 1 GiB of 512-byte sectors
constexpr std::uint64_t kUdfInHole = 1500032;
constexpr std::uint64_t kUdfNearEnd = kSectors - 320;

using Summary = VolumeSummary;

// Volumes far apart with holes between them; a UDF volume whose start and
// the 31 sectors after it are a hole (only its descriptors at +32 and its
// anchor at +256 are written); an anchor-like sector after a hole that
// points the sector 256 before it, in the hole, at a "UDF" descriptor; and
// "UDF" bytes whose anchor would lie past the end.
void BuildDisk(SparseDevice& disk) {
  const MbrSlot slots[1] = {{0x0C, 1000003, 70000}};
  WriteBootRecord(disk, 0, slots, 1);
  WriteFatVolume(disk, {FatKind::kFat12, 3, 4096, 1, 1, 224, "SP12", 0x00001212});
  WriteFatVolume(disk, {FatKind::kFat16, 500001, 20000, 1, 1, 512, "SP16", 0x00001616});
  WriteFatVolume(disk, {FatKind::kFat32, 1000003, 70000, 1, 32, 0, "SP32", 0x00003232});
  WriteUdfVolume(disk, kUdfInHole, "HOLE START");
  WriteBitLockerVolume(disk, 1750001);
  std::uint8_t* anchor = disk.Sector(1800000);
  Put16(anchor, 0, 2);
  Put32(anchor, 20, 300);
  std::memcpy(disk.Sector(1800000 - 256 + 300) + 25, "UDF", 3);
  WriteUdfVolume(disk, kUdfNearEnd, "NEAR END");
  std::memcpy(disk.Sector(kSectors - 10) + 25, "UDF", 3);
}

// The disk as a sparse file: only its 4 KiB blocks that hold a byte other
// than zero are written.
bool WriteSparseFile(SparseDevice& disk, const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::ftruncate(fd, static_cast<off_t>(disk.SizeBytes())) == 0;
  std::vector<std::uint8_t> chunk(1 << 20);
  const std::vector<std::uint8_t> zeros(4096);
  for (std::uint64_t at = 0; ok && at < disk.SizeBytes(); at += chunk.size()) {
    ok = disk.ReadBytes(at, chunk.size(), chunk.data());
    for (std::size_t b = 0; ok && b < chunk.size(); b += 4096)
      if (std::memcmp(chunk.data() + b, zeros.data(), 4096) != 0)
        ok = ::pwrite(fd, chunk.data() + b, 4096, static_cast<off_t>(at + b)) == 4096;
  }
  return ::close(fd) == 0 && ok;
}

// The same file with its holes unknown: a scan over it reads every byte.
class HoleBlindDevice : public HostDevice {
 public:
  explicit HoleBlindDevice(HostDevice& base)
      : HostDevice(base.SizeBytes(), base.SectorSize()), base_(base) {}
  bool ReadBytes(std::uint64_t offset, std::size_t length, std::uint8_t* out) override {
    return base_.ReadBytes(offset, length, out);
  }

 private:
  HostDevice& base_;
};

// A file whose data lies in its first MiB and whose last 8 GiB are a hole:
// the hole at its end is no data range. A pipe, which cannot tell its
// holes, is data throughout.
TEST(FileDataRangesTest, ATrailingHoleIsNoDataAndAPipeIsAllData) {
  const std::string image = (std::filesystem::temp_directory_path() /
                             ("fatprobe-trailing-" + std::to_string(std::random_device{}()) +
                              ".img"))
                                .string();
  const int fd = ::open(image.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  const std::vector<std::uint8_t> block(65536, 0xA5);
  const std::uint64_t size = std::uint64_t{8} << 30;
  ASSERT_EQ(::pwrite(fd, block.data(), block.size(), 0), 65536);
  ASSERT_EQ(::pwrite(fd, block.data(), block.size(), 1 << 20), 65536);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  const std::vector<ByteRange> data = FileDataRanges(fd, 0, size);
  ::close(fd);
  std::filesystem::remove(image);
  if (data.size() <= 1) GTEST_SKIP() << "the file system of " << image << " shows no holes";
  ASSERT_FALSE(data.empty());
  EXPECT_LE(data.back().offset + data.back().length, (1u << 20) + 65536 + 4096u);

  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const std::vector<ByteRange> piped = FileDataRanges(ends[0], 0, 4096);
  ::close(ends[0]);
  ::close(ends[1]);
  EXPECT_EQ(piped, (std::vector<ByteRange>{{0, 4096}}));
}

class SparseScanTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    ASSERT_TRUE(host_.Load(error)) << error;
    SparseDevice disk(kSectors, 512);
    BuildDisk(disk);
    image_ = (std::filesystem::temp_directory_path() /
              ("fatprobe-sparse-" + std::to_string(std::random_device{}()) + ".img"))
                 .string();
    ASSERT_TRUE(WriteSparseFile(disk, image_));
  }
  static void TearDownTestSuite() { std::filesystem::remove(image_); }

  void SetUp() override {
    OpenResult opened = OpenImage(image_, 0);
    ASSERT_TRUE(opened.device) << opened.reason;
    const std::vector<ByteRange> data = opened.device->DataRanges(0, opened.device->SizeBytes());
    if (data.size() <= 1) GTEST_SKIP() << "the file system of " << image_ << " shows no holes";
  }

  static AnalyserHost host_;
  static std::string image_;
};

AnalyserHost SparseScanTest::host_;
std::string SparseScanTest::image_;

TEST_F(SparseScanTest, FileDataRangesHoldEveryWrittenByteAndSkipTheLargeHoles) {
  OpenResult opened = OpenImage(image_, 0);
  ASSERT_TRUE(opened.device);
  const std::vector<ByteRange> data = opened.device->DataRanges(0, opened.device->SizeBytes());
  const auto inData = [&](std::uint64_t byte) {
    for (const ByteRange& r : data)
      if (byte >= r.offset && byte - r.offset < r.length) return true;
    return false;
  };
  const std::uint64_t written[] = {0,       3,       500001,          1000003,         1750001,
                                   1800000, kUdfInHole + 32, kUdfInHole + 256, kSectors - 10};
  for (std::uint64_t sector : written)
    EXPECT_TRUE(inData(sector * 512)) << "sector " << sector;
  const std::uint64_t holes[] = {250000, 750000, kUdfInHole, 1650000};
  for (std::uint64_t sector : holes)
    EXPECT_FALSE(inData(sector * 512)) << "sector " << sector;
  for (std::size_t i = 1; i < data.size(); ++i)
    EXPECT_GT(data[i].offset, data[i - 1].offset + data[i - 1].length - 1);
  // A range that starts in a hole and ends in one.
  const std::vector<ByteRange> part = opened.device->DataRanges(1500000 * 512ull, 1000 * 512);
  ASSERT_FALSE(part.empty());
  EXPECT_GE(part.front().offset, 1500000 * 512ull);
  EXPECT_LE(part.back().offset + part.back().length, 1501000 * 512ull);
}

struct SparseCase {
  const char* name;
  std::uint32_t sectorSize;
  std::uint64_t chunkBytes;
  unsigned threads;
  std::uint64_t first, last;
};

const SparseCase kSparseCases[] = {
    {"every_core", 512, 4u << 20, 0, 0, UINT64_MAX},
    {"three_threads_chunks_of_37_sectors", 512, 37 * 512, 3, 0, UINT64_MAX},
    // The range holds the UDF volume's start but not its anchor.
    {"range_around_the_udf_start", 512, 1u << 20, 2, kUdfInHole - 100, kUdfInHole + 100},
    {"sectors_of_4096_bytes", 4096, 1u << 20, 0, 0, UINT64_MAX},
};

class SparseScanCases : public SparseScanTest,
                        public ::testing::WithParamInterface<SparseCase> {};

TEST_P(SparseScanCases, FindsWhatAScanOfEveryByteFinds) {
  const SparseCase& c = GetParam();
  OpenResult opened = OpenImage(image_, c.sectorSize);
  ASSERT_TRUE(opened.device) << opened.reason;
  ScanSettings settings;
  settings.first = c.first;
  settings.last = c.last;
  settings.threads = c.threads;
  settings.chunkBytes = c.chunkBytes;

  const ScanOutcome sparse = ScanForVolumes(*opened.device, host_, settings);
  HoleBlindDevice blind(*opened.device);
  const ScanOutcome full = ScanForVolumes(blind, host_, settings);
  std::vector<Summary> found, reference;
  for (const VolumeFacts& f : sparse.found) found.push_back(Summarise(f));
  for (const VolumeFacts& f : full.found) reference.push_back(Summarise(f));
  EXPECT_EQ(found, reference);
  EXPECT_TRUE(sparse.warnings.empty());
  EXPECT_EQ(sparse.sectorsScanned, full.sectorsScanned);
  EXPECT_EQ(full.sectorsRead, full.sectorsScanned);
  if (c.last == UINT64_MAX) {
    EXPECT_LT(sparse.sectorsRead, sparse.sectorsScanned / 20);
  }
  bool udfInHole = false;
  for (const VolumeFacts& f : sparse.found)
    udfInHole = udfInHole || (f.start * c.sectorSize == kUdfInHole * 512 &&
                              f.type == VolumeType::VT_UDF);
  if (c.sectorSize == 512) {
    EXPECT_TRUE(udfInHole) << "the UDF volume that starts in a hole";
  }
}

INSTANTIATE_TEST_SUITE_P(Settings, SparseScanCases, ::testing::ValuesIn(kSparseCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SparseScanTest, FindsTheVolumesAfterTheHoles) {
  OpenResult opened = OpenImage(image_, 0);
  ASSERT_TRUE(opened.device);
  const ScanOutcome outcome = ScanForVolumes(*opened.device, host_, {});
  std::vector<std::pair<std::uint64_t, VolumeType>> found;
  for (const VolumeFacts& f : outcome.found) found.emplace_back(f.start, f.type);
  using enum VolumeType;
  const std::pair<std::uint64_t, VolumeType> expected[] = {
      {3, VT_FAT12},        {500001, VT_FAT16},      {1000003, VT_FAT32},
      {kUdfInHole, VT_UDF}, {1750001, VT_BITLOCKER}, {kUdfNearEnd, VT_UDF}};
  for (const auto& volume : expected)
    EXPECT_NE(std::find(found.begin(), found.end(), volume), found.end())
        << "no volume at sector " << volume.first;
}

}  // namespace
}  // namespace fatprobe
