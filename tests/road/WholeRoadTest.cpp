// The whole road as a host walks it: load KvFATFileSystemAnalyser.dll by
// its file name, take the module from its GetModule export, set the options,
// analyse a real FAT32 volume, read every result, clone, release the source,
// read the clone and release it. Only the interface headers and the export
// are used; the expected values are what minfo and blkid said of the image.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <map>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "IFATFileSystemAnalyserModule.h"
#include "Library.h"
#include "RecordingDevice.h"
#include "TestImages.h"

namespace {

constexpr const char* kLibrary = "KvFATFileSystemAnalyser.dll";

// One row of the image fixture's manifest, by column name.
std::map<std::string, std::string> ManifestRow(const std::string& image) {
  std::ifstream manifest(kv::test::ImageFolder() + "/manifest.tsv");
  std::map<std::string, std::string> row;
  std::vector<std::string> columns;
  std::string line;
  const auto split = [](const std::string& text) {
    std::vector<std::string> fields;
    std::stringstream stream(text);
    std::string field;
    while (std::getline(stream, field, '\t')) fields.push_back(field);
    if (!text.empty() && text.back() == '\t') fields.emplace_back();
    return fields;
  };
  if (std::getline(manifest, line)) columns = split(line);
  while (std::getline(manifest, line)) {
    const std::vector<std::string> fields = split(line);
    if (fields.empty() || fields[0] != image) continue;
    for (std::size_t i = 0; i < columns.size() && i < fields.size(); ++i) row[columns[i]] = fields[i];
  }
  return row;
}

struct Expected {
  VolumeType type;
  std::uint64_t totalSectors;
  std::string label;
  std::uint32_t sectorsPerCluster;
  std::uint64_t serialNumber;
  std::uint32_t firstDataSector;
};

// Every operation of the analyser's table after the object contract, in
// order; the reserved ones answer their fixed values.
void ExpectResults(IVolumeAnalyser* analyser, const Expected& expected) {
  EXPECT_EQ(analyser->GetVolumeType(), expected.type);
  EXPECT_EQ(analyser->GetTotalSectors(), expected.totalSectors);
  EXPECT_STREQ(analyser->GetVolumeLabel(), expected.label.c_str());
  EXPECT_EQ(analyser->GetSectorsPerCluster(), expected.sectorsPerCluster);
  EXPECT_EQ(analyser->GetSerialNumber(), expected.serialNumber);
  EXPECT_FALSE(analyser->Reserved1());
  EXPECT_FALSE(analyser->Reserved2());
  EXPECT_EQ(analyser->Reserved3(), 0u);
  EXPECT_EQ(analyser->Reserved4(), 0u);
  EXPECT_TRUE(analyser->Reserved5());
  EXPECT_EQ(analyser->GetFirstDataSector(), expected.firstDataSector);
  analyser->Reserved6(0xffffffffu);
  EXPECT_EQ(analyser->Reserved7(0xffffffffu), 0u);
  EXPECT_STREQ(analyser->GetClassName(), "CFatVolumeAnalyser");
}

class WholeRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    library = kv::test::OpenLibrary(kLibrary);
    ASSERT_NE(library, nullptr) << kLibrary << ": " << kv::test::LastLoadError();
    const GetModuleEntry entry = kv::test::FindGetModule(library);
    ASSERT_NE(entry, nullptr) << "no GetModule export";
    IModule* module = entry(library);
    ASSERT_NE(module, nullptr);
    fat = static_cast<IFATFileSystemAnalyserModule*>(module->QueryInterface("IFATFileSystemAnalyserModule"));
    ASSERT_EQ(static_cast<IObject*>(fat), static_cast<IObject*>(module));
    EXPECT_EQ(entry(library), module);  // one module object per process
    EXPECT_EQ(module->GetLibraryHandle(), library);
  }
  void TearDown() override {
    // The module lives until the process ends; leave its options as found.
    if (fat != nullptr) {
      const FatAnalyserOptions off{};
      fat->SetOptions(&off);
    }
  }

  LibraryHandle library = nullptr;
  IFATFileSystemAnalyserModule* fat = nullptr;
};

TEST_F(WholeRoad, AnalyseCloneReleaseOverARealFat32Volume) {
  const auto row = ManifestRow("fat32_label.img");
  ASSERT_FALSE(row.empty()) << "fat32_label.img is not in the manifest";
  const Expected expected{static_cast<VolumeType>(std::stoul(row.at("type"))),
                          std::stoull(row.at("total_sectors")),
                          row.at("label"),
                          static_cast<std::uint32_t>(std::stoul(row.at("sectors_per_cluster"))),
                          std::stoull(row.at("serial"), nullptr, 16),
                          static_cast<std::uint32_t>(std::stoul(row.at("first_data_sector")))};
  ASSERT_EQ(expected.type, VT_FAT32);
  ASSERT_FALSE(expected.label.empty());

  // Both checks on, the six bytes behind them carried unchanged.
  const FatAnalyserOptions options{1, 1, {2, 3, 4, 5, 6, 7}};
  fat->SetOptions(&options);
  ASSERT_EQ(std::memcmp(fat->GetOptions(), &options, sizeof options), 0);

  kv::test::RecordingDevice device(kv::test::ReadImage("fat32_label.img"),
                                   static_cast<std::uint32_t>(std::stoul(row.at("sector_size"))));
  const std::uint64_t start = std::stoull(row.at("start_sector"));
  IVolumeAnalyser* source = reinterpret_cast<IVolumeAnalyser*>(0xdeadbeef);
  ASSERT_EQ(fat->CreateVolumeAnalyser(&device, start, &source), 0);
  ASSERT_NE(source, nullptr);
  ASSERT_FALSE(device.reads.empty());
  EXPECT_EQ(device.reads.front().firstSector, start);
  ExpectResults(source, expected);
  const std::size_t reads = device.reads.size();

  IObject* copy = source->Clone(nullptr);
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy, static_cast<IObject*>(source));
  auto* clone = static_cast<IVolumeAnalyser*>(copy->QueryInterface("IVolumeAnalyser"));
  ASSERT_EQ(static_cast<IObject*>(clone), copy);
  EXPECT_EQ(source->Release(), 0);
  ExpectResults(clone, expected);
  EXPECT_EQ(clone->AddRef(), 1);
  EXPECT_EQ(clone->Release(), 0);
  EXPECT_EQ(device.reads.size(), reads);  // neither the clone nor the reads touched the device
}

// A host that hands over no device gets -1 and a null analyser, as one that
// hands over no out-parameter gets -1.
TEST_F(WholeRoad, CreationWithoutADeviceGivesMinusOneAndNull) {
  for (const std::uint64_t start : {std::uint64_t{0}, std::uint64_t{63}}) {
    IVolumeAnalyser* analyser = reinterpret_cast<IVolumeAnalyser*>(0xdeadbeef);
    EXPECT_EQ(fat->CreateVolumeAnalyser(nullptr, start, &analyser), -1) << start;
    EXPECT_EQ(analyser, nullptr) << start;
  }
  EXPECT_EQ(fat->CreateVolumeAnalyser(nullptr, 0, nullptr), -1);
}

// The options a host sets reach the label search inside the library: a label
// entry whose write date names month 0 is refused only while checkDates is on.
TEST_F(WholeRoad, OptionsSetByTheHostReachTheLabelSearch) {
  const auto row = ManifestRow("fat32_label.img");
  ASSERT_FALSE(row.empty());
  const std::uint32_t sectorSize = static_cast<std::uint32_t>(std::stoul(row.at("sector_size")));
  kv::test::RecordingDevice device(kv::test::ReadImage("fat32_label.img"), sectorSize);
  // The root directory of this volume starts at its first data sector
  // (cluster 2); the label entry is the one with attribute 0x08.
  const std::span<std::uint8_t> bytes = device.bytes();
  const std::size_t root = std::stoul(row.at("first_data_sector")) * sectorSize;
  std::size_t entry = root;
  while (entry < root + sectorSize && bytes[entry + 11] != 0x08) entry += 32;
  ASSERT_LT(entry, root + sectorSize) << "no label entry in the first root sector";
  bytes[entry + 24] = 0x01;  // write date: day 1, month 0
  bytes[entry + 25] = 0x00;

  struct Case {
    FatAnalyserOptions options;
    bool labelFound;
  };
  const Case cases[] = {{{0, 0, {}}, true}, {{1, 0, {}}, false}, {{0, 1, {}}, true}};
  for (const Case& c : cases) {
    fat->SetOptions(&c.options);
    IVolumeAnalyser* analyser = reinterpret_cast<IVolumeAnalyser*>(0xdeadbeef);
    ASSERT_EQ(fat->CreateVolumeAnalyser(&device, 0, &analyser), 0);
    ASSERT_NE(analyser, nullptr);
    EXPECT_EQ(std::string(analyser->GetVolumeLabel()), c.labelFound ? row.at("label") : "")
        << "checkDates " << int{c.options.checkDates} << " checkTimes "
        << int{c.options.checkTimes};
    analyser->Release();
  }
}

}  // namespace
