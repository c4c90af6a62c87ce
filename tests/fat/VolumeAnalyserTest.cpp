// The analyser over a recording device: which sectors it reads in which
// order, the UDF probe, the fields it fills for each type, and devices whose
// sector size it must not trust.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <ostream>
#include <vector>

#include "Analyse.h"
#include "FatImageBuilder.h"
#include "RecordingDevice.h"
#include "TestDevices.h"

namespace {

using kv::test::Analyse;
using kv::test::BootSector;
using kv::test::FatImageBuilder;
using kv::test::FillsThenFailsDevice;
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

void PutBoot(Bytes& image, std::uint64_t sector, const BootSector& boot,
             std::uint32_t sectorSize = 512) {
  Put(image, sector, 0, boot.data(), 512, sectorSize);
}

// An anchor at start + 256 naming `location` at offset 20.
void PutAnchor(Bytes& image, std::uint64_t start, std::uint32_t location,
               std::uint32_t sectorSize = 512) {
  std::uint8_t field[4];
  kv::test::Put32(field, location);
  Put(image, start + 256, 20, field, 4, sectorSize);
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

// The reads after the two of the boot sector.
std::vector<ReadCall> DirectoryReadsOf(const RecordingDevice& device) {
  return std::vector<ReadCall>(device.reads.begin() + 2, device.reads.end());
}

std::vector<std::uint64_t> SectorsRead(const RecordingDevice& device) {
  std::vector<std::uint64_t> sectors;
  for (const ReadCall& call : device.reads) sectors.push_back(call.firstSector);
  return sectors;
}

BootSector BitLockerAt(std::uint8_t jump0) {
  return BootSector().Jump(jump0, 0x58, 0x90).Text(3, "-FVE-FS-").Signature(0x55, 0xAA);
}

// The images of the read sequences, laid out in sectors of `size` bytes.
struct ReadCase {
  const char* name;
  std::function<Bytes(std::uint32_t size)> image;
  std::vector<std::size_t> failingReads;
  std::vector<std::uint64_t> reads;  // first sectors, relative to kStart
  VolumeType type;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

// Each sequence on devices of 512 and 2048 bytes per sector (every read of
// one sector in the device's own size), and with failed reads that leave the
// buffer untouched or fill it first: the bytes of a failed read are never
// used.
class ReadSequenceTest
    : public testing::TestWithParam<std::tuple<ReadCase, std::uint32_t, bool>> {};

TEST_P(ReadSequenceTest, ReadsInOrder) {
  const auto& [c, size, fillBeforeFailing] = GetParam();
  FillsThenFailsDevice device(c.image(size), size);
  for (std::size_t n : c.failingReads) {
    if (fillBeforeFailing) device.FillThenFailRead(n);
    else device.FailRead(n);
  }
  const kv::test::Analysis result = Analyse(&device, kStart);
  std::vector<std::uint64_t> expected;
  for (std::uint64_t s : c.reads) expected.push_back(kStart + s);
  EXPECT_EQ(SectorsRead(device), expected);
  for (const ReadCall& call : device.reads) {
    EXPECT_EQ(call.sectorCount, 1u);
    EXPECT_EQ(call.sectorSize, size);
  }
  EXPECT_EQ(result.type, c.type);
}

const ReadCase kReadCases[] = {
    {"first_read_fails_nothing_more",
     [](std::uint32_t size) {
       Bytes image;
       PutBoot(image, kStart, BootSector::Fat12(), size);
       return image;
     },
     {0}, {0}, VT_UNKNOWN},
    {"non_zero_jump_bytes_skip_probe",
     [](std::uint32_t size) {
       Bytes image;
       PutBoot(image, kStart, BitLockerAt(0xEB), size);
       return image;
     },
     {}, {0, 0}, VT_BITLOCKER},
    {"udf_marker_at_named_sector",
     [](std::uint32_t size) {
       Bytes image;
       PutAnchor(image, kStart, 32, size);
       Put(image, kStart + 32, 25, "UDF", 3, size);
       return image;
     },
     {}, {0, 0, 256, 32}, VT_UDF},
    {"all_zero_no_udf",
     [](std::uint32_t size) {
       Bytes image;
       PutAnchor(image, kStart, 77, size);
       image.resize((kStart + 300) * size);
       return image;
     },
     {}, {0, 0, 256, 77}, VT_UNKNOWN},
    {"zero_third_jump_byte_probes",
     [](std::uint32_t size) {
       Bytes image;
       PutBoot(image, kStart, BootSector::Fat12().Jump(0xEB, 0x3C, 0x00), size);
       PutAnchor(image, kStart, 5, size);
       return image;
     },
     {}, {0, 0, 256, 5}, VT_UNKNOWN},
    {"failed_second_read_classifies_boot",
     [](std::uint32_t size) {
       Bytes image;
       PutBoot(image, kStart, BitLockerAt(0x00), size);
       return image;
     },
     {1}, {0, 0}, VT_BITLOCKER},
    {"failed_anchor_read_classifies_boot",
     [](std::uint32_t size) {
       Bytes image;
       PutBoot(image, kStart, BitLockerAt(0x00), size);
       PutAnchor(image, kStart, 9, size);
       Put(image, kStart + 9, 25, "UDF", 3, size);
       return image;
     },
     {2}, {0, 0, 256}, VT_BITLOCKER},
    {"failed_descriptor_read_classifies_boot",
     [](std::uint32_t size) {
       Bytes image;
       PutBoot(image, kStart, BitLockerAt(0x00), size);
       PutAnchor(image, kStart, 9, size);
       Put(image, kStart + 9, 25, "UDF", 3, size);
       return image;
     },
     {3}, {0, 0, 256, 9}, VT_BITLOCKER},
};

INSTANTIATE_TEST_SUITE_P(
    Analyser, ReadSequenceTest,
    testing::Combine(testing::ValuesIn(kReadCases), testing::Values(512u, 2048u), testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" +
             std::to_string(std::get<1>(info.param)) +
             (std::get<2>(info.param) ? "_filled_before_failing" : "");
    });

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
    {"bitlocker_ignores_reserved_and_fat_terms",
     BitLockerAt(0xEB).BytesPerSector(512).ReservedSectors(6).Fats(2).FatSize16(100).FatSize32(
         7).RootEntries(64),
     512, VT_BITLOCKER, 0, 0, 0, 4},
    // 520 entries fill 32.5 sectors: the root term is rounded down.
    {"root_term_rounded_down", BootSector::Fat12().RootEntries(520), 512, VT_FAT12, 2880, 1,
     0x1234ABCD, 1 + 16 + 32},
};

INSTANTIATE_TEST_SUITE_P(Analyser, FieldsTest, testing::ValuesIn(kFieldsCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AnalyserTest, SerialBytesReadLittleEndianWithZeroUpperHalf) {
  BootSector boot = BootSector::Fat12();
  boot.U8(39, 0x78).U8(40, 0x56).U8(41, 0x34).U8(42, 0x12);
  RecordingDevice device(FatImageBuilder(boot).Build());
  EXPECT_EQ(Analyse(&device, 0).serialNumber, 0x0000000012345678u);
}

// The serial is read only behind an extended boot signature (0x28 or 0x29,
// at 38 for FAT12 and FAT16, at 66 for FAT32); the other type's signature
// byte is not looked at.
struct SerialCase {
  const char* name;
  BootSector boot;
  std::uint64_t serial;
};

void PrintTo(const SerialCase& c, std::ostream* os) { *os << c.name; }

class SerialTest : public testing::TestWithParam<SerialCase> {};

TEST_P(SerialTest, ReadsSerialBehindSignature) {
  RecordingDevice device(FatImageBuilder(GetParam().boot).Build());
  const kv::test::Analysis r = Analyse(&device, 0);
  ASSERT_NE(r.type, VT_UNKNOWN);
  EXPECT_EQ(r.serialNumber, GetParam().serial);
}

const SerialCase kSerialCases[] = {
    {"fat12_signature_29", BootSector::Fat12().U8(38, 0x29), 0x1234ABCD},
    {"fat12_signature_28", BootSector::Fat12().U8(38, 0x28), 0x1234ABCD},
    {"fat12_no_signature", BootSector::Fat12().U8(38, 0x00), 0},
    {"fat12_signature_27", BootSector::Fat12().U8(38, 0x27), 0},
    {"fat12_signature_2a", BootSector::Fat12().U8(38, 0x2A), 0},
    {"fat16_fat32_signature_only", BootSector::Fat16().U8(38, 0x00).U8(66, 0x29), 0},
    {"fat16_signature_29", BootSector::Fat16().U8(66, 0x00), 0x1234ABCD},
    {"fat32_signature_29", BootSector::Fat32().U8(66, 0x29), 0x3232ABCD},
    {"fat32_signature_28", BootSector::Fat32().U8(66, 0x28), 0x3232ABCD},
    {"fat32_no_signature", BootSector::Fat32().U8(66, 0x00), 0},
};

INSTANTIATE_TEST_SUITE_P(Analyser, SerialTest, testing::ValuesIn(kSerialCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A FAT16 partition as a DOS 3.3 formatter leaves it: the BPB ends at byte
// 30 (16-bit hidden sectors), no extended boot record, and the jump lands on
// the boot code at byte 42, whose first instruction (FA, cli) lies where a
// later formatter puts the serial's top byte. No serial; the rest as usual.
TEST(AnalyserTest, DosThreeBootSectorHasNoSerial) {
  constexpr std::uint64_t start = 17;
  BootSector boot;
  boot.Jump(0xEB, 0x28, 0x90).Text(3, "IBM  3.3");
  boot.BytesPerSector(512).SectorsPerCluster(4).ReservedSectors(1).Fats(2).RootEntries(512);
  boot.TotalSectors16(65000).U8(21, 0xF8).FatSize16(64).U16(24, 17).U16(26, 4).U16(28, 17);
  const std::uint8_t code[] = {0xFA, 0x33, 0xC0, 0x8E, 0xD0, 0xBC, 0x00, 0x7C, 0x16, 0x07, 0xBB};
  for (std::size_t i = 0; i < sizeof code; ++i) boot.U8(42 + i, code[i]);
  boot.Signature(0x55, 0xAA);
  FatImageBuilder builder(boot, start);
  builder.RootEntry(0, kv::test::DirEntry::Label("DOS33"));
  RecordingDevice device(builder.Build());
  const kv::test::Analysis r = Analyse(&device, start);
  EXPECT_EQ(r.type, VT_FAT16);
  EXPECT_EQ(r.serialNumber, 0u);
  EXPECT_EQ(r.totalSectors, 65000u);
  EXPECT_EQ(r.sectorsPerCluster, 4u);
  EXPECT_EQ(r.firstDataSector, 1u + 128u + 32u);
  EXPECT_EQ(r.label, "DOS33");
}

// The sector size is asked anew for each use: for the boot sector, for the
// second copy (and so for the probe), for each directory block and for the
// root term.
TEST(DeviceContractTest, SectorSizeAskedAnewForEachRead) {
  {
    SCOPED_TRACE("fat16");
    FatImageBuilder builder(Fat16DataAt548());
    builder.RootEntry(0, kv::test::DirEntry::Label("SIZES"));
    // Boot 512, second copy 2048, directory block 512, root term 4096.
    kv::test::SizeChangingDevice device(builder.Build(), {512, 2048, 512, 4096});
    const kv::test::Analysis r = Analyse(&device, 0);
    EXPECT_EQ(r.label, "SIZES");
    EXPECT_EQ(device.reads, (std::vector<ReadCall>{
                                {0, 1, 512}, {0, 1, 2048}, {builder.RootBlockSector(0), 4, 512}}));
    EXPECT_EQ(r.firstDataSector, 4u + 512u + 4u);
  }
  {
    SCOPED_TRACE("udf");
    Bytes image;
    PutAnchor(image, 0, 32, 2048);
    Put(image, 32, 25, "UDF", 3, 2048);
    kv::test::SizeChangingDevice device(image, {512, 2048});
    EXPECT_EQ(Analyse(&device, 0).type, VT_UDF);
    EXPECT_EQ(device.reads, (std::vector<ReadCall>{
                                {0, 1, 512}, {0, 1, 2048}, {256, 1, 2048}, {32, 1, 2048}}));
  }
  {
    SCOPED_TRACE("fat32");
    FatImageBuilder builder(BootSector::Fat32());
    builder.Reach(builder.ClusterSector(2));
    // The directory block and the walk's FAT window are read in the
    // device's sectors of the size asked for each (1024, twice the
    // volume's 512): the block in the sector that covers it, the window
    // (1024 bytes after the 32 reserved sectors) in sector 16.
    kv::test::SizeChangingDevice device(builder.Build(), {512, 512, 1024});
    Analyse(&device, 0);
    EXPECT_EQ(device.reads, (std::vector<ReadCall>{{0, 1, 512},
                                                   {0, 1, 512},
                                                   {builder.ClusterSector(2) / 2, 1, 1024},
                                                   {16, 1, 1024}}));
  }
}

// The probe's sectors are unsigned 64-bit: a start at or above 2^32, and an
// anchor's sector number whose sum with the start carries into the upper
// half.
TEST(DeviceContractTest, UdfProbeAtSectorsPast32Bits) {
  for (const auto& [start, named] :
       {std::pair<std::uint64_t, std::uint32_t>{0x100000007ull, 32},
        std::pair<std::uint64_t, std::uint32_t>{0xFFFFFFF0ull, 0x20},
        std::pair<std::uint64_t, std::uint32_t>{0x123456789ABull, 0xFFFFFF00u}}) {
    SCOPED_TRACE(start);
    kv::test::SparseDevice device;
    std::uint8_t field[4];
    kv::test::Put32(field, named);
    device.Put(start + 256, 20, field, 4);
    device.Put(start + named, 25, "UDF", 3);
    IStorageDevice* const dev = &device;
    const kv::test::Analysis r = Analyse(dev, start);
    EXPECT_EQ(r.type, VT_UDF);
    EXPECT_EQ(device.reads, (std::vector<ReadCall>{{start, 1, 512},
                                                   {start, 1, 512},
                                                   {start + 256, 1, 512},
                                                   {start + named, 1, 512}}));
  }
}

// A FAT volume of 4096-byte sectors on a device of 512: every directory read
// is in the device's sectors, 8 per volume sector counted from the start,
// and the first data sector counts the volume's sectors (1 reserved + 2 FATs
// of 1 + 4 root sectors = 7, not 1 + 2 + 32).
TEST(AnalyserTest, VolumeSectorsOfSeveralDeviceSectors) {
  constexpr std::uint64_t start = 3;
  const BootSector boot = BootSector::Fat12()
                              .BytesPerSector(4096)
                              .ReservedSectors(1)
                              .FatSize16(1)
                              .RootEntries(512)
                              .TotalSectors16(1024);
  Bytes image((start + 16 * 8) * 512);
  std::memcpy(image.data() + start * 512, boot.data(), 512);
  // The label is the first entry of the root's second sector (volume sector 4).
  const kv::test::DirEntry label = kv::test::DirEntry::Label("BIGSECTOR");
  std::memcpy(image.data() + (start + 4 * 8) * 512, label.bytes().data(), 32);
  for (std::uint32_t size : {512u, 1024u, 2048u}) {
    SCOPED_TRACE(size);
    const std::uint32_t k = 4096 / size;
    // On the larger devices the volume starts at device sector 0.
    const std::uint64_t deviceStart = size == 512 ? start : 0;
    Bytes bytes = size == 512 ? image : Bytes(image.begin() + start * 512, image.end());
    RecordingDevice device(bytes, size);
    const kv::test::Analysis r = Analyse(&device, deviceStart);
    EXPECT_EQ(r.type, VT_FAT12);
    EXPECT_EQ(r.firstDataSector, 7u);
    EXPECT_EQ(r.label, "BIGSECTOR");
    EXPECT_EQ(DirectoryReadsOf(device),
              (std::vector<ReadCall>{{deviceStart + 3 * k, k, size}, {deviceStart + 4 * k, k, size}}));
  }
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

// A sector of more than 64 KiB is beyond any real device: the device is
// never read and the volume stays unknown, as for 0. 64 KiB itself is read.
TEST(AnalyserTest, SectorSizesAbove64KiBReadNothing) {
  const Bytes image = FatImageBuilder(BootSector::Fat12()).Build();
  for (std::uint32_t size : {65536u, 65537u, 0x10000000u, 0xFFFFFFF0u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(size);
    RecordingDevice device(image, size);
    const kv::test::Analysis r = Analyse(&device, 0);
    if (size == 65536) {
      ASSERT_FALSE(device.reads.empty());
      EXPECT_EQ(device.reads.front(), (ReadCall{0, 1, 65536}));
      continue;
    }
    EXPECT_TRUE(device.reads.empty());
    EXPECT_EQ(r.type, VT_UNKNOWN);
    EXPECT_EQ(r.totalSectors, 0u);
    EXPECT_EQ(r.firstDataSector, 0u);
    EXPECT_EQ(r.label, "");
  }
}

// The size is asked anew before each read: a device that answers 512 for the
// boot sector and then more than 64 KiB is read, and analysed, exactly as
// one that answers 0 after the boot sector (the UDF probe, the label search
// and the FAT32 walk ask again).
TEST(DeviceContractTest, LaterSectorSizesAbove64KiBCountAsZero) {
  FatImageBuilder fat16(Fat16DataAt548());
  fat16.RootEntry(0, kv::test::DirEntry::Label("SIXTEEN"));
  FatImageBuilder fat32(BootSector::Fat32());
  fat32.Reach(fat32.ClusterSector(2));
  Bytes udf;
  PutAnchor(udf, 0, 32, 512);
  Put(udf, 32, 25, "UDF", 3, 512);
  const std::pair<const char*, Bytes> volumes[] = {
      {"fat16", fat16.Build()}, {"fat32", fat32.Build()}, {"udf", udf}};
  for (const auto& [name, image] : volumes) {
    kv::test::SizeChangingDevice zero(image, {512, 0});
    const kv::test::Analysis expected = Analyse(&zero, 0);
    for (std::uint32_t size : {65537u, 0x10000000u, 0xFFFFFFF0u}) {
      SCOPED_TRACE(std::string(name) + " " + std::to_string(size));
      kv::test::SizeChangingDevice device(image, {512, size});
      const kv::test::Analysis r = Analyse(&device, 0);
      EXPECT_EQ(device.reads, zero.reads);
      EXPECT_EQ(r.type, expected.type);
      EXPECT_EQ(r.label, expected.label);
      EXPECT_EQ(r.firstDataSector, expected.firstDataSector);
    }
  }
}

// Frees blocks of one boot sector's size that hold `boot`, where the heap
// hands out the next blocks of that size: a sector buffer that is not
// cleared before a short read then holds the rest of a FAT boot sector.
void LeaveFreedBlocksHolding(const BootSector& boot) {
  std::vector<std::unique_ptr<std::uint8_t[]>> blocks;
  for (int i = 0; i < 16; ++i) {
    blocks.emplace_back(new std::uint8_t[512]);
    std::memcpy(blocks.back().get(), boot.data(), 512);
    // Keeps the compiler from dropping the stores to memory it frees.
    asm volatile("" : : "r"(blocks.back().get()) : "memory");
  }
}

// Sectors below 512 bytes: every read is one device sector, the buffers are
// long enough for the boot-sector fields, and a boot sector that arrives cut
// short is not recognised, whatever the heap held before. Run under valgrind
// or a sanitiser, this also shows that nothing reads past a buffer.
TEST(AnalyserTest, SmallSectorSizesStayInsideBuffers) {
  for (std::uint32_t size : {1u, 3u, 256u, 511u}) {
    SCOPED_TRACE(size);
    for (std::uint8_t jump0 : {std::uint8_t{0xEB}, std::uint8_t{0x00}}) {
      const BootSector boot = BootSector::Fat12().Jump(jump0, 0x3C, 0x90);
      Bytes image = FatImageBuilder(boot).Build();
      image.resize(300 * 512);
      RecordingDevice device(image, size);
      LeaveFreedBlocksHolding(BootSector::Fat12());
      EXPECT_EQ(Analyse(&device, 0).type, VT_UNKNOWN);
      for (const ReadCall& call : device.reads) {
        EXPECT_EQ(call.sectorCount, 1u);
        EXPECT_EQ(call.sectorSize, size);
      }
    }
  }
}

}  // namespace

namespace {

// A device that answers every read with success and writes nothing.
class SilentDevice : public kv::test::MemoryDevice {
 public:
  SilentDevice(const Bytes& image, std::uint32_t sectorSize)
      : kv::test::MemoryDevice(image, sectorSize) {}
  std::int32_t ReadSectors(std::uint8_t*, std::uint64_t, std::uint64_t, std::uint32_t) override {
    return 0;
  }
};

// A read claimed but not made leaves the analysis zeros: never the bytes
// that the analysis before it, on the same thread, read into the same
// room. 512 bytes are held in place, 8 KiB on the heap.
TEST(DeviceContractTest, ReadsClaimedButNotMadeGiveZeros) {
  const Bytes image = FatImageBuilder(BootSector::Fat16()).Build();
  for (std::uint32_t size : {512u, 8192u}) {
    SCOPED_TRACE(size);
    RecordingDevice real(image, size);
    SilentDevice silent(image, size);
    for (int round = 0; round < 2; ++round) {
      // The room the silent analysis reads into held a FAT16 boot sector.
      const kv::test::Analysis before = Analyse(&real, 0);
      if (size == 512) {
        EXPECT_EQ(before.type, VT_FAT16);
      }
      const kv::test::Analysis r = Analyse(&silent, 0);
      EXPECT_EQ(r.type, VT_UNKNOWN);
      EXPECT_EQ(r.totalSectors, 0u);
      EXPECT_EQ(r.label, "");
    }
  }
}

}  // namespace
