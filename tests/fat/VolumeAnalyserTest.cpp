// The analyser over a recording device: which sectors it reads in which
// order, the UDF probe, the fields it fills for each type, and devices whose
// sector size it must not trust.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <vector>

#include "Analyse.h"
#include "FatImageBuilder.h"
#include "RecordingDevice.h"

namespace {

using kv::test::Analyse;
using kv::test::BootSector;
using kv::test::FatImageBuilder;
using kv::test::ReadCall;
using kv::test::RecordingDevice;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kStart = 40;

// Writes `length` bytes at byte `offset` of sector `sector`, growing the image.
void Put(Bytes& image, std::uint64_t sector, std::size_t offset, const void* data,
         std::size_t length, std::uint32_t sectorSize = 512) {
  const std::uint64_t at = sector * sectorSize + offset;
  if (image.size() < (sector + 1) * sectorSize) image.resize((sector + 1) * sectorSize);
  std::memcpy(image.data() + at, data, length);
}

void PutBoot(Bytes& image, std::uint64_t sector, const BootSector& boot) {
  Put(image, sector, 0, boot.data(), 512);
}

// An anchor at start + 256 naming `location` at offset 20.
void PutAnchor(Bytes& image, std::uint64_t start, std::uint32_t location) {
  std::uint8_t field[4];
  kv::test::Put32(field, location);
  Put(image, start + 256, 20, field, 4);
}

// A 16-byte ECMA-167 descriptor tag; `checksumError` is added to its checksum.
void PutTag(Bytes& image, std::uint64_t sector, std::uint16_t id, std::uint32_t location,
            int checksumError = 0, std::uint32_t sectorSize = 512) {
  std::uint8_t tag[16] = {};
  kv::test::Put16(tag, id);
  kv::test::Put16(tag + 2, 3);  // descriptor version
  kv::test::Put16(tag + 6, 1);  // serial number
  kv::test::Put32(tag + 12, location);
  std::uint8_t sum = 0;
  for (int i = 0; i < 16; ++i)
    if (i != 4) sum = static_cast<std::uint8_t>(sum + tag[i]);
  tag[4] = static_cast<std::uint8_t>(sum + checksumError);
  Put(image, sector, 0, tag, 16, sectorSize);
}

std::vector<std::uint64_t> SectorsRead(const RecordingDevice& device) {
  std::vector<std::uint64_t> sectors;
  for (const ReadCall& call : device.reads) sectors.push_back(call.firstSector);
  return sectors;
}

BootSector BitLockerAt(std::uint8_t jump0) {
  return BootSector().Jump(jump0, 0x58, 0x90).Text(3, "-FVE-FS-").Signature(0x55, 0xAA);
}

struct ReadCase {
  const char* name;
  std::function<Bytes()> image;
  std::vector<std::size_t> failingReads;
  std::vector<std::uint64_t> reads;  // first sectors, relative to kStart
  VolumeType type;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReadSequenceTest : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadSequenceTest, ReadsInOrder) {
  RecordingDevice device(GetParam().image());
  for (std::size_t n : GetParam().failingReads) device.FailRead(n);
  const kv::test::Analysis result = Analyse(&device, kStart);
  std::vector<std::uint64_t> expected;
  for (std::uint64_t s : GetParam().reads) expected.push_back(kStart + s);
  EXPECT_EQ(SectorsRead(device), expected);
  for (const ReadCall& call : device.reads) {
    EXPECT_EQ(call.sectorCount, 1u);
    EXPECT_EQ(call.sectorSize, 512u);
  }
  EXPECT_EQ(result.type, GetParam().type);
}

const ReadCase kReadCases[] = {
    {"first_read_fails_nothing_more",
     [] { return FatImageBuilder(BootSector::Fat12(), kStart).Build(); }, {0}, {0}, VT_UNKNOWN},
    {"non_zero_jump_bytes_skip_probe",
     [] {
       Bytes image;
       PutBoot(image, kStart, BitLockerAt(0xEB));
       return image;
     },
     {}, {0, 0}, VT_BITLOCKER},
    {"udf_marker_at_named_sector",
     [] {
       Bytes image;
       PutAnchor(image, kStart, 32);
       Put(image, kStart + 32, 25, "UDF", 3);
       return image;
     },
     {}, {0, 0, 256, 32}, VT_UDF},
    {"all_zero_no_udf",
     [] {
       Bytes image;
       PutAnchor(image, kStart, 77);
       image.resize((kStart + 300) * 512);
       return image;
     },
     {}, {0, 0, 256, 77}, VT_UNKNOWN},
    {"zero_third_jump_byte_probes",
     [] {
       Bytes image;
       PutBoot(image, kStart, BootSector::Fat12().Jump(0xEB, 0x3C, 0x00));
       PutAnchor(image, kStart, 5);
       return image;
     },
     {}, {0, 0, 256, 5}, VT_UNKNOWN},
    {"failed_second_read_classifies_boot",
     [] {
       Bytes image;
       PutBoot(image, kStart, BitLockerAt(0x00));
       return image;
     },
     {1}, {0, 0}, VT_BITLOCKER},
    {"failed_anchor_read_classifies_boot",
     [] {
       Bytes image;
       PutBoot(image, kStart, BitLockerAt(0x00));
       PutAnchor(image, kStart, 9);
       Put(image, kStart + 9, 25, "UDF", 3);
       return image;
     },
     {2}, {0, 0, 256}, VT_BITLOCKER},
    {"failed_descriptor_read_classifies_boot",
     [] {
       Bytes image;
       PutBoot(image, kStart, BitLockerAt(0x00));
       PutAnchor(image, kStart, 9);
       Put(image, kStart + 9, 25, "UDF", 3);
       return image;
     },
     {3}, {0, 0, 256, 9}, VT_BITLOCKER},
};

INSTANTIATE_TEST_SUITE_P(Analyser, ReadSequenceTest, testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AnalyserTest, UnreadableBootSectorKeepsInitialValues) {
  RecordingDevice device(FatImageBuilder(BootSector::Fat12(), kStart).Build());
  device.FailRead(0);
  const kv::test::Analysis r = Analyse(&device, kStart);
  EXPECT_EQ(r.type, VT_UNKNOWN);
  EXPECT_EQ(r.totalSectors, 0u);
  EXPECT_EQ(r.sectorsPerCluster, 0u);
  EXPECT_EQ(r.serialNumber, 0u);
  EXPECT_EQ(r.firstDataSector, 0u);
  EXPECT_EQ(r.label, "");
}

TEST(AnalyserTest, FatBootSectorIsReadTwiceThenRootSearched) {
  const FatImageBuilder builder(BootSector::Fat12(), kStart);
  RecordingDevice device(builder.Build());
  ASSERT_EQ(Analyse(&device, kStart).type, VT_FAT12);
  ASSERT_GE(device.reads.size(), 3u);
  EXPECT_EQ(device.reads[0], (ReadCall{kStart, 1, 512}));
  EXPECT_EQ(device.reads[1], (ReadCall{kStart, 1, 512}));
  EXPECT_EQ(device.reads[2].firstSector, builder.RootBlockSector(0));
}

TEST(AnalyserTest, UdfResultsAndProbeSectorsCountFromStart) {
  Bytes image;
  PutAnchor(image, kStart, 32);
  Put(image, kStart + 32, 25, "UDF", 3);
  RecordingDevice device(image);
  const kv::test::Analysis r = Analyse(&device, kStart);
  EXPECT_EQ(r.type, VT_UDF);
  EXPECT_EQ(r.totalSectors, 0u);
  EXPECT_EQ(r.sectorsPerCluster, 1u);
  EXPECT_EQ(r.serialNumber, 0u);
  EXPECT_EQ(r.firstDataSector, 0u);
  EXPECT_EQ(r.label, "");
}

// UDF volumes are also recognised by the descriptor tags that the anchor and
// the sector it names carry; tag locations count from the start sector.
struct UdfTagCase {
  const char* name;
  std::uint16_t anchorId;
  std::uint32_t anchorLocation;
  int anchorChecksumError;
  std::uint16_t descriptorId;
  std::uint32_t descriptorLocation;  // the anchor names sector 64
  int descriptorChecksumError;
  bool udfText;  // "UDF" at bytes 25-27 of the named sector
  VolumeType type;
};

void PrintTo(const UdfTagCase& c, std::ostream* os) { *os << c.name; }

class UdfTagTest : public testing::TestWithParam<UdfTagCase> {};

TEST_P(UdfTagTest, RecognisesUdf) {
  const UdfTagCase& c = GetParam();
  Bytes image;
  PutTag(image, kStart + 256, c.anchorId, c.anchorLocation, c.anchorChecksumError);
  PutAnchor(image, kStart, 64);
  PutTag(image, kStart + 64, c.descriptorId, c.descriptorLocation, c.descriptorChecksumError);
  if (c.udfText) Put(image, kStart + 64, 25, "UDF", 3);
  RecordingDevice device(image);
  EXPECT_EQ(Analyse(&device, kStart).type, c.type);
}

const UdfTagCase kUdfTagCases[] = {
    {"tags_primary_descriptor", 2, 256, 0, 1, 64, 0, false, VT_UDF},
    {"tags_terminating_descriptor", 2, 256, 0, 8, 64, 0, false, VT_UDF},
    {"descriptor_id_0", 2, 256, 0, 0, 64, 0, false, VT_UNKNOWN},
    {"descriptor_id_9", 2, 256, 0, 9, 64, 0, false, VT_UNKNOWN},
    {"anchor_id_1", 1, 256, 0, 1, 64, 0, false, VT_UNKNOWN},
    {"anchor_location_counted_from_device_start", 2, kStart + 256, 0, 1, 64, 0, false,
     VT_UNKNOWN},
    {"descriptor_location_off_by_one", 2, 256, 0, 1, 65, 0, false, VT_UNKNOWN},
    {"anchor_checksum_wrong", 2, 256, 1, 1, 64, 0, false, VT_UNKNOWN},
    {"descriptor_checksum_wrong", 2, 256, 0, 1, 64, -1, false, VT_UNKNOWN},
    {"udf_text_without_valid_tags", 1, 7, 1, 0, 0, 1, true, VT_UDF},
};

INSTANTIATE_TEST_SUITE_P(Analyser, UdfTagTest, testing::ValuesIn(kUdfTagCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The checksum covers the tag's bytes that nothing else checks (5 to 11).
TEST(AnalyserTest, UdfTagChecksumCoversUncheckedBytes) {
  for (std::size_t byte : {5u, 8u, 11u}) {
    SCOPED_TRACE(byte);
    Bytes image;
    PutTag(image, kStart + 256, 2, 256);
    PutAnchor(image, kStart, 64);
    PutTag(image, kStart + 64, 1, 64);
    image[(kStart + 64) * 512 + byte] ^= 0x01;
    RecordingDevice device(image);
    EXPECT_EQ(Analyse(&device, kStart).type, VT_UNKNOWN);
  }
}

struct FieldsCase {
  const char* name;
  BootSector boot;
  std::uint32_t deviceSectorSize;
  VolumeType type;
  std::uint64_t totalSectors;
  std::uint32_t sectorsPerCluster;
  std::uint64_t serial;
  std::uint32_t firstDataSector;
};

void PrintTo(const FieldsCase& c, std::ostream* os) { *os << c.name; }

class FieldsTest : public testing::TestWithParam<FieldsCase> {};

TEST_P(FieldsTest, FillsFields) {
  const FieldsCase& c = GetParam();
  RecordingDevice device(FatImageBuilder(c.boot, 0).Reach(64).Build(), c.deviceSectorSize);
  const kv::test::Analysis r = Analyse(&device, 0);
  EXPECT_EQ(r.type, c.type);
  EXPECT_EQ(r.totalSectors, c.totalSectors);
  EXPECT_EQ(r.sectorsPerCluster, c.sectorsPerCluster);
  EXPECT_EQ(r.serialNumber, c.serial);
  EXPECT_EQ(r.firstDataSector, c.firstDataSector);
  EXPECT_EQ(r.label, "");
}

// 2 sectors per cluster, 1 reserved, 2 FATs of 8, 512 root entries.
BootSector SmallFat12(std::uint16_t bytesPerSector) {
  return BootSector::Fat12()
      .BytesPerSector(bytesPerSector)
      .SectorsPerCluster(2)
      .TotalSectors16(0)
      .TotalSectors32(8000)
      .Serial16(0x12345678);
}

BootSector Fat16DataAt548() {
  return BootSector::Fat16().ReservedSectors(4).Fats(2).FatSize16(256).RootEntries(512).Serial16(
      0x16161616);
}

const FieldsCase kFieldsCases[] = {
    // The 16-bit total if set, else the 32-bit total, whatever the sector size.
    {"fat12_512_total_in_32_bit_field", SmallFat12(512), 512, VT_FAT12, 8000, 2, 0x12345678,
     1 + 16 + 32},
    {"fat12_1024_total_in_32_bit_field", SmallFat12(1024), 1024, VT_FAT12, 8000, 2, 0x12345678,
     1 + 16 + 16},
    {"fat12_16_bit_total", BootSector::Fat12().Serial16(0x12345678), 512, VT_FAT12, 2880, 1,
     0x12345678, 49},
    {"fat16_total_in_32_bit_field", Fat16DataAt548().TotalSectors16(0).TotalSectors32(65000), 512,
     VT_FAT16, 65000, 4, 0x16161616, 548},
    // The root term divides by the device's sector size, not the volume's.
    {"fat16_root_term_on_4096_device", Fat16DataAt548(), 4096, VT_FAT16, 65000, 4, 0x16161616,
     520},
    {"fat32_ignores_16_bit_total_and_root_entries",
     BootSector::Fat32().TotalSectors16(1234).RootEntries(512).FatSize32(1000).Serial32(
         0x12345678),
     512, VT_FAT32, 70000, 1, 0x12345678, 32 + 2000},
    {"bitlocker_reports_root_term_only",
     BitLockerAt(0xEB).BytesPerSector(512).SectorsPerCluster(8).RootEntries(64).Serial16(0x1111),
     512, VT_BITLOCKER, 0, 0, 0, 4},
};

INSTANTIATE_TEST_SUITE_P(Analyser, FieldsTest, testing::ValuesIn(kFieldsCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AnalyserTest, SerialBytesReadLittleEndianWithZeroUpperHalf) {
  BootSector boot = BootSector::Fat12();
  boot.U8(39, 0x78).U8(40, 0x56).U8(41, 0x34).U8(42, 0x12);
  RecordingDevice device(FatImageBuilder(boot).Build());
  EXPECT_EQ(Analyse(&device, 0).serialNumber, 0x0000000012345678u);
}

TEST(AnalyserTest, ImplausibleLayoutKeepsInitialValuesAndSearchesNothing) {
  RecordingDevice device(FatImageBuilder(BootSector::Fat12().Fats(3)).Build());
  const kv::test::Analysis r = Analyse(&device, 0);
  EXPECT_EQ(r.type, VT_UNKNOWN);
  EXPECT_EQ(r.totalSectors, 0u);
  EXPECT_EQ(r.serialNumber, 0u);
  EXPECT_EQ(device.reads.size(), 2u);
}

// A device that claims 0 bytes per sector is never read or divided by.
TEST(AnalyserTest, ZeroSectorSizeReadsNothing) {
  RecordingDevice device(FatImageBuilder(BootSector::Fat12()).Build(), 0);
  const kv::test::Analysis r = Analyse(&device, 0);
  EXPECT_EQ(r.type, VT_UNKNOWN);
  EXPECT_EQ(r.firstDataSector, 0u);
  EXPECT_TRUE(device.reads.empty());
}

// Sectors below 512 bytes: every read is one device sector, the buffers are
// long enough for the boot-sector fields, and a boot sector that arrives cut
// short is not recognised. Run under valgrind or a sanitiser, this also
// shows that nothing reads past a buffer.
TEST(AnalyserTest, SmallSectorSizesStayInsideBuffers) {
  for (std::uint32_t size : {1u, 3u, 256u, 511u}) {
    SCOPED_TRACE(size);
    for (std::uint8_t jump0 : {std::uint8_t{0xEB}, std::uint8_t{0x00}}) {
      Bytes image = FatImageBuilder(BootSector::Fat12().Jump(jump0, 0x3C, 0x90)).Build();
      image.resize(300 * 512);
      RecordingDevice device(image, size);
      EXPECT_EQ(Analyse(&device, 0).type, VT_UNKNOWN);
      for (const ReadCall& call : device.reads) {
        EXPECT_EQ(call.sectorCount, 1u);
        EXPECT_EQ(call.sectorSize, size);
      }
    }
  }
}

}  // namespace
