// The analyser on volumes made by the real tools (mkfs.fat, fatlabel, mlabel,
// mkudffs, mkfs.ext2), against what minfo and blkid report about them. The
// images and their manifest come from tests/images/make_images.sh.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Analyse.h"
#include "FatVolumeAnalyser.h"
#include "RecordingDevice.h"
#include "TestImages.h"

namespace {

using kv::test::Analyse;
using kv::test::ImageRecord;
using kv::test::ReadCall;
using kv::test::RecordingDevice;

class RealImageTest : public testing::Test {
 protected:
  void SetUp() override {
    if (kv::test::ImageFolder().empty()) GTEST_SKIP() << "KV_TEST_IMAGES is not set";
    for (const ImageRecord& r : kv::test::ReadManifest()) rows_[r.name] = r;
    ASSERT_FALSE(rows_.empty());
  }
  const ImageRecord& Row(const std::string& name) {
    const auto it = rows_.find(name);
    if (it == rows_.end()) ADD_FAILURE() << "no manifest row for " << name;
    return it != rows_.end() ? it->second : missing_;
  }
  std::map<std::string, ImageRecord> rows_;
  ImageRecord missing_;
};

// Every image: type, sizes, serial, first data sector and label as the tools
// report them, with the device sector size equal to the volume's own (the
// first data sector's root term divides by the device's sector size).
TEST_F(RealImageTest, EveryImageAsToolsReport) {
  for (const auto& [name, r] : rows_) {
    SCOPED_TRACE(name);
    RecordingDevice device(kv::test::ReadImage(name), r.sectorSize);
    const kv::test::Analysis a = Analyse(&device, r.startSector);
    EXPECT_EQ(a.type, r.type);
    EXPECT_EQ(a.totalSectors, r.totalSectors);
    EXPECT_EQ(a.sectorsPerCluster, r.sectorsPerCluster);
    EXPECT_EQ(a.serialNumber, r.serial);
    EXPECT_EQ(a.firstDataSector, r.firstDataSector);
    EXPECT_EQ(a.label, r.label);
  }
}

// The type agrees with blkid's, and the label with blkid's LABEL wherever the
// manifest gives no reason for a difference. The differences: blkid reads
// UDF and ext2 labels, which the analyser does not look for.
TEST_F(RealImageTest, AgreesWithBlkid) {
  // FAT types come from blkid's VERSION already; the hand-made BitLocker
  // sectors are too bare for blkid to name.
  const std::map<std::string, VolumeType> otherTypes = {
      {"udf", VT_UDF}, {"ext2", VT_UNKNOWN}, {"", VT_BITLOCKER}};
  for (const auto& [name, r] : rows_) {
    SCOPED_TRACE(name);
    if (r.blkidType == "vfat") {
      EXPECT_TRUE(r.type == VT_FAT12 || r.type == VT_FAT16 || r.type == VT_FAT32);
    } else {
      ASSERT_EQ(otherTypes.count(r.blkidType), 1u) << r.blkidType;
      EXPECT_EQ(r.type, otherTypes.at(r.blkidType));
    }
    if (r.label != r.blkidLabel) {
      EXPECT_TRUE(r.blkidType == "udf" || r.blkidType == "ext2") << r.note;
      EXPECT_FALSE(r.note.empty());
    }
    // The analyser itself, on the image, against blkid's own columns.
    RecordingDevice device(kv::test::ReadImage(name), r.sectorSize);
    const kv::test::Analysis a = Analyse(&device, r.startSector);
    if (r.blkidType == "vfat") {
      EXPECT_TRUE(a.type == VT_FAT12 || a.type == VT_FAT16 || a.type == VT_FAT32) << static_cast<unsigned>(a.type);
    } else {
      EXPECT_EQ(a.type, otherTypes.at(r.blkidType));
    }
    if (r.note.empty()) {
      EXPECT_EQ(a.label, r.blkidLabel);
    }
  }
}

// The images that a tool built so that the label entry lies late in the root.
struct LateLabel {
  const char* image;
  std::size_t directoryReads;  // blocks or clusters read up to the label
  std::size_t fatReads;
};

TEST_F(RealImageTest, LateLabelsNeedTheBlocksBeforeThem) {
  // fat12_late_label: 40 files, 16 entries per block: the label is in block 3.
  // fat16_late_label: 70 files and a folder, 64 entries per block: block 2.
  // fat32_root_chain: clusters 2 -> 293 -> 310, links in FAT windows 0 and 2.
  // fat12_c64: a 64-sector block covers the 32-sector root and beyond.
  for (const LateLabel& late : {LateLabel{"fat12_late_label.img", 3, 0},
                                LateLabel{"fat16_late_label.img", 2, 0},
                                LateLabel{"fat32_root_chain.img", 3, 2},
                                LateLabel{"fat12_c64.img", 1, 0}}) {
    SCOPED_TRACE(late.image);
    const ImageRecord& r = Row(late.image);
    RecordingDevice device(kv::test::ReadImage(late.image), r.sectorSize);
    ASSERT_EQ(Analyse(&device, r.startSector).label, r.label);
    ASSERT_FALSE(r.label.empty());
    // After the two boot reads: a FAT32 volume's FAT lies before its data
    // area; a FAT12/16 search reads only root blocks.
    std::size_t directoryReads = 0, fatReads = 0;
    for (std::size_t i = 2; i < device.reads.size(); ++i) {
      const ReadCall& call = device.reads[i];
      EXPECT_EQ(call.sectorCount, r.sectorsPerCluster);
      const bool inFat =
          r.type == VT_FAT32 && call.firstSector < r.startSector + r.firstDataSector;
      ++(inFat ? fatReads : directoryReads);
    }
    EXPECT_EQ(directoryReads, late.directoryReads);
    EXPECT_EQ(fatReads, late.fatReads);
  }
}

// A UDF volume is found only when the device's sector size is its block
// size: the anchor lies at block 256.
TEST_F(RealImageTest, UdfNeedsItsBlockSize) {
  for (const char* name : {"udf_512.img", "udf_2048.img", "udf_4096.img"}) {
    SCOPED_TRACE(name);
    const ImageRecord& r = Row(name);
    EXPECT_NE(r.blkidLabel.rfind("UDF", 0), 0u) << "the label must not begin with UDF";
    const std::vector<std::uint8_t> bytes = kv::test::ReadImage(name);
    for (std::uint32_t size : {512u, 2048u, 4096u}) {
      RecordingDevice device(bytes, size);
      EXPECT_EQ(Analyse(&device, 0).type, size == r.sectorSize ? VT_UDF : VT_UNKNOWN) << size;
    }
  }
}

// A volume of 4096-byte sectors as fsstat and fatlabel describe it
// (larger_sectors.tsv, made with the images).
struct LargerSectorRecord {
  std::string name;
  std::uint32_t bytesPerSector = 0;
  std::uint32_t type = 0;
  std::uint64_t totalSectors = 0;
  std::uint32_t sectorsPerCluster = 0;
  std::uint32_t serial = 0;
  std::uint32_t firstDataSector = 0;
  std::string label;
};

std::vector<LargerSectorRecord> ReadLargerSectors() {
  std::ifstream in(kv::test::ImageFolder() + "/larger_sectors.tsv");
  EXPECT_TRUE(in) << "larger_sectors.tsv is missing";
  std::vector<LargerSectorRecord> rows;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    LargerSectorRecord r;
    std::string serial;
    fields >> r.name >> r.bytesPerSector >> r.type >> r.totalSectors >> r.sectorsPerCluster >>
        serial >> r.firstDataSector;
    std::getline(fields >> std::ws, r.label);
    r.serial = static_cast<std::uint32_t>(std::stoul(serial, nullptr, 16));
    rows.push_back(r);
  }
  EXPECT_FALSE(rows.empty());
  return rows;
}

// Volumes of 4096-byte sectors read through devices of 512 to 4096 bytes:
// the same results, counted in the volume's sectors as fsstat counts them,
// and every directory and FAT read asks for k device sectors per volume
// sector, in the device's sector size.
TEST_F(RealImageTest, LargerVolumeSectorsOnSmallerDevices) {
  for (const LargerSectorRecord& r : ReadLargerSectors()) {
    const std::vector<std::uint8_t> bytes = kv::test::ReadImage(r.name);
    for (std::uint32_t size : {512u, 1024u, 2048u, 4096u}) {
      SCOPED_TRACE(r.name + " on " + std::to_string(size) + "-byte sectors");
      RecordingDevice device(bytes, size);
      const kv::test::Analysis a = Analyse(&device, 0);
      EXPECT_EQ(static_cast<std::uint32_t>(a.type), r.type);
      EXPECT_EQ(a.totalSectors, r.totalSectors);
      EXPECT_EQ(a.sectorsPerCluster, r.sectorsPerCluster);
      EXPECT_EQ(a.serialNumber, r.serial);
      EXPECT_EQ(a.firstDataSector, r.firstDataSector);
      EXPECT_EQ(a.label, r.label);
      const std::uint32_t k = r.bytesPerSector / size;
      ASSERT_GT(device.reads.size(), 2u);
      for (std::size_t i = 2; i < device.reads.size(); ++i) {
        const ReadCall& call = device.reads[i];
        EXPECT_EQ(call.sectorSize, size);
        EXPECT_EQ(call.sectorCount, static_cast<std::uint64_t>(r.sectorsPerCluster) * k);
        EXPECT_EQ(call.firstSector % k, 0u);
      }
    }
  }
}

}  // namespace
