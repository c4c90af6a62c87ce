// Every read of a real analysis fails in turn, and the analyser must give
// what its rules give for that failure: an unreadable boot sector leaves
// everything unknown; a failed second copy or UDF probe read only skips the
// probe; a failed root directory block only loses that block; a failed FAT
// window read ends the FAT32 walk.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ByteFields.h"
#include "IFATFileSystemAnalyserModule.h"
#include "ModuleLoader.h"
#include "RecordingDevice.h"
#include "TestImages.h"

namespace {

using kv::test::ReadCall;
using kv::test::RecordingDevice;

struct Results {
  VolumeType type = VT_UNKNOWN;
  std::uint64_t totalSectors = 0;
  std::uint32_t sectorsPerCluster = 0;
  std::uint64_t serialNumber = 0;
  std::uint32_t firstDataSector = 0;
  std::string label;
  bool operator==(const Results&) const = default;
};

void PrintTo(const Results& r, std::ostream* os) {
  *os << "{type " << static_cast<unsigned>(r.type) << ", total " << r.totalSectors << ", spc " << r.sectorsPerCluster
      << ", serial " << r.serialNumber << ", first " << r.firstDataSector << ", label \""
      << r.label << "\"}";
}

IFATFileSystemAnalyserModule* Module() {
  static IModule* const module = kv::LoadModule("KvFATFileSystemAnalyser");
  return static_cast<IFATFileSystemAnalyserModule*>(module);
}

Results Analyse(RecordingDevice& device) {
  IVolumeAnalyser* analyser = reinterpret_cast<IVolumeAnalyser*>(0xdeadbeef);
  EXPECT_EQ(Module()->CreateVolumeAnalyser(&device, 0, &analyser), 0);
  if (analyser == nullptr || analyser == reinterpret_cast<IVolumeAnalyser*>(0xdeadbeef)) return {};
  Results r;
  r.type = analyser->GetVolumeType();
  r.totalSectors = analyser->GetTotalSectors();
  r.sectorsPerCluster = analyser->GetSectorsPerCluster();
  r.serialNumber = analyser->GetSerialNumber();
  r.firstDataSector = analyser->GetFirstDataSector();
  r.label = analyser->GetVolumeLabel();
  EXPECT_EQ(analyser->Release(), 0);
  return r;
}

enum class ReadKind { kBoot, kSecondCopy, kProbe, kDirectory, kFatWindow };

const char* KindName(ReadKind kind) {
  switch (kind) {
    case ReadKind::kBoot: return "boot sector";
    case ReadKind::kSecondCopy: return "second copy";
    case ReadKind::kProbe: return "UDF probe";
    case ReadKind::kDirectory: return "root directory block";
    case ReadKind::kFatWindow: return "FAT window";
  }
  return "?";
}

// What the read with number `index` is for, as far as its place tells: the
// analyser's own reads come first; a later read is a FAT window when it lies
// in the FAT area, a directory block otherwise.
ReadKind KindOf(std::size_t index, bool probes) {
  if (index == 0) return ReadKind::kBoot;
  if (index == 1) return ReadKind::kSecondCopy;
  if (probes && index <= 3) return ReadKind::kProbe;
  return ReadKind::kDirectory;
}

struct Case {
  const char* name;
  const char* image;
  bool probe;  // jump bytes E9 00 00: the analyser also probes for UDF
  VolumeType type;
  const char* label;
};

const Case kCases[] = {
    {"Fat32LabelInFirstCluster", "fat32_label.img", false, VT_FAT32, "FAT32LBL"},
    {"Fat32WithUdfProbe", "fat32_label.img", true, VT_FAT32, "FAT32LBL"},
    {"Fat32LabelInThirdCluster", "fat32_root_chain.img", false, VT_FAT32, "CHAINLBL"},
    {"Fat16LabelInSecondBlock", "fat16_late_label.img", false, VT_FAT16, "LATE16"},
    {"Fat12LabelInThirdBlock", "fat12_late_label.img", false, VT_FAT12, "LATELABEL"},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class FaultInjection : public testing::TestWithParam<Case> {};

TEST_P(FaultInjection, EveryReadFailsInTurn) {
  const Case& c = GetParam();
  ASSERT_NE(Module(), nullptr);
  std::vector<std::uint8_t> image = kv::test::ReadImage(c.image);
  ASSERT_GT(image.size(), 512u);
  if (c.probe) {
    image[0] = 0xE9;
    image[1] = 0x00;
    image[2] = 0x00;
  }
  const std::uint64_t reserved = kv::test::Get16(image.data() + 14);
  const std::uint64_t fats = image[16];
  const std::uint16_t fatSize16 = kv::test::Get16(image.data() + 22);
  const std::uint64_t fatSize = fatSize16 != 0 ? fatSize16 : kv::test::Get32(image.data() + 36);
  const std::uint64_t fatEnd = reserved + fats * fatSize;

  RecordingDevice clean(image);
  const Results baseline = Analyse(clean);
  ASSERT_EQ(baseline.type, c.type);
  ASSERT_EQ(baseline.label, c.label);
  const std::vector<ReadCall> reads = clean.reads;
  ASSERT_GE(reads.size(), 3u);
  // The baseline walk stops at the block that holds the label.
  const std::size_t labelRead = reads.size() - 1;

  // The reads of the directory walk, from its first block on.
  const std::size_t walkStart = c.probe ? 4 : 2;
  ASSERT_GE(reads.size(), walkStart + 1);

  for (std::size_t n = 0; n < reads.size(); ++n) {
    ReadKind kind = KindOf(n, c.probe);
    if (kind == ReadKind::kDirectory && reads[n].firstSector >= reserved &&
        reads[n].firstSector < fatEnd)
      kind = ReadKind::kFatWindow;
    SCOPED_TRACE(testing::Message() << "read " << n << " (" << KindName(kind) << ", sector "
                                    << reads[n].firstSector << ") fails");
    RecordingDevice device(image);
    device.FailRead(n);
    const Results got = Analyse(device);

    Results expected = baseline;
    switch (kind) {
      case ReadKind::kBoot:
        EXPECT_EQ(got, Results{});
        EXPECT_EQ(device.reads.size(), 1u);
        continue;
      case ReadKind::kSecondCopy:
      case ReadKind::kProbe: {
        EXPECT_EQ(got, expected);
        ASSERT_GE(device.reads.size(), reads.size() - walkStart);
        const std::vector<ReadCall> walk(device.reads.end() - (reads.size() - walkStart),
                                         device.reads.end());
        EXPECT_EQ(walk, std::vector<ReadCall>(reads.begin() + walkStart, reads.end()))
            << "the directory walk must not change";
        continue;
      }
      case ReadKind::kDirectory:
        if (n == labelRead) {
          expected.label.clear();
          EXPECT_EQ(got, expected);
          ASSERT_GE(device.reads.size(), n + 1);
          EXPECT_EQ(std::vector<ReadCall>(device.reads.begin(), device.reads.begin() + n + 1),
                    std::vector<ReadCall>(reads.begin(), reads.begin() + n + 1));
        } else {
          // The walk goes on to the next block and finds the label there.
          EXPECT_EQ(got, expected);
          EXPECT_EQ(device.reads, reads);
        }
        continue;
      case ReadKind::kFatWindow:
        expected.label.clear();
        EXPECT_EQ(got, expected);
        EXPECT_EQ(device.reads.size(), n + 1) << "the walk ends at a failed FAT read";
        continue;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(RealImages, FaultInjection, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
