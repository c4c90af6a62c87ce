// The module object of the real library, loaded by its file name as a host
// loads it: its twelve operations in table order.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "IFATFileSystemAnalyserModule.h"
#include "KvFatAnalyserVersion.h"
#include "Library.h"
#include "MemoryDevice.h"
#include "Process.h"

namespace {

using Entry = IModule* (*)(LibraryHandle);

class ModuleObject : public testing::Test {
 protected:
  void SetUp() override {
    const std::string file = (kv::test::ExecutableFolder() / "KvFATFileSystemAnalyser.dll").string();
    library = kv::test::OpenLibrary(file);
    ASSERT_NE(library, nullptr);
    entry = reinterpret_cast<Entry>(kv::test::FindExport(library, "GetModule"));
    ASSERT_NE(entry, nullptr);
    module = static_cast<IFATFileSystemAnalyserModuleTable*>(entry(library));
    ASSERT_NE(module, nullptr);
  }
  void TearDown() override {
    if (entry != nullptr) entry(library);  // the real handle again
  }

  LibraryHandle library = nullptr;
  Entry entry = nullptr;
  IFATFileSystemAnalyserModuleTable* module = nullptr;
};

TEST_F(ModuleObject, AnswersItsThreeInterfaceNamesAndIdentity) {
  struct Row {
    const char* name;
    bool answers;
  };
  const Row rows[] = {
      {"IFATFileSystemAnalyserModule", true}, {"IModule", true},  {"IFileSystemModule", true},
      {"*IModule", true},                      {"1", true},        {"1anything", true},
      {"IObject", false},                      {"imodule", false}, {"IModuleX", false},
      {"IModul", false},                       {"**IModule", false}, {"", false},
      {"IVolumeAnalyser", false},              {"IAggObject", false},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(module->QueryInterface(row.name), row.answers ? module : nullptr) << row.name;
  }
  EXPECT_EQ(module->QueryInterface(nullptr), nullptr);
}

TEST_F(ModuleObject, IsUncountedAndCannotBeCloned) {
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(module->AddRef(), 0);
    EXPECT_EQ(module->Release(), 0);
  }
  EXPECT_EQ(module->Release(), 0);
  EXPECT_EQ(module->Clone(nullptr), nullptr);
  EXPECT_EQ(module->Clone(module), nullptr);
  // Still the same working object after all of that.
  EXPECT_STREQ(module->GetModuleName(), "FATFileSystemAnalyser");
}

TEST_F(ModuleObject, NamesItsClassAndModule) {
  EXPECT_STREQ(module->GetClassName(), "CFATFileSystemAnalyserModule");
  EXPECT_STREQ(module->GetModuleName(), "FATFileSystemAnalyser");
  // Constants with static storage: the same text every time.
  EXPECT_EQ(module->GetClassName(), module->GetClassName());
  EXPECT_EQ(module->GetModuleName(), module->GetModuleName());
}

TEST_F(ModuleObject, GetModuleKeepsTheLastHandle) {
  auto* const first = reinterpret_cast<LibraryHandle>(0x1000);
  auto* const second = reinterpret_cast<LibraryHandle>(0x2000);
  IModule* a = entry(first);
  IModule* b = entry(second);
  EXPECT_EQ(a, module);
  EXPECT_EQ(b, module);
  EXPECT_EQ(module->GetLibraryHandle(), second);
  entry(library);
  EXPECT_EQ(module->GetLibraryHandle(), library);
}

// The version export a host checks before GetModule: the library's number is
// the header's, which is the project's (KvFatAnalyserVersion.h, also written
// by CMake from project()).
TEST_F(ModuleObject, GetModuleVersionAnswersTheHeadersVersion) {
  const auto version = reinterpret_cast<GetModuleVersionEntry>(
      kv::test::FindExport(library, KVFAT_GET_MODULE_VERSION_EXPORT));
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version(), KVFAT_VERSION);
  EXPECT_EQ(version(), KVFAT_MAKE_VERSION(KV_FAT_ANALYSER_VERSION_MAJOR,
                                          KV_FAT_ANALYSER_VERSION_MINOR,
                                          KV_FAT_ANALYSER_VERSION_PATCH));
  EXPECT_STREQ(KVFAT_VERSION_STRING, KV_FAT_ANALYSER_VERSION);
  EXPECT_EQ(KVFAT_VERSION_MAJOR_OF(version()), static_cast<std::uint32_t>(KVFAT_VERSION_MAJOR));
}

TEST_F(ModuleObject, OptionsAreTheRecordInsideTheObject) {
  FatAnalyserOptions* record = module->GetOptions();
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(module->GetOptions(), record) << "the address, not a copy";
  const FatAnalyserOptions saved = *record;

  FatAnalyserOptions set{};
  set.checkDates = 1;
  set.checkTimes = 0;
  const std::uint8_t tail[6] = {0x00, 0x7F, 0x80, 0xFF, 0x01, 0xA5};
  std::memcpy(set.unused, tail, sizeof tail);
  module->SetOptions(&set);
  EXPECT_EQ(module->GetOptions(), record);
  EXPECT_EQ(std::memcmp(record, &set, sizeof set), 0);

  // A null record changes nothing.
  module->SetOptions(nullptr);
  EXPECT_EQ(record->checkDates, 1);
  EXPECT_EQ(std::memcmp(record, &set, sizeof set), 0);

  // Any eight bytes are taken as they are.
  FatAnalyserOptions odd{};
  std::memset(&odd, 0xFE, sizeof odd);
  module->SetOptions(&odd);
  EXPECT_EQ(std::memcmp(record, &odd, sizeof odd), 0);

  module->SetOptions(&saved);
}

TEST_F(ModuleObject, CreatesAnalysersThroughItsEighthOperation) {
  // The whole of the creation is tested elsewhere; here only that slot 8 is
  // the creation: an empty device gives an unknown volume, still result 0.
  kv::test::MemoryDevice device(std::vector<std::uint8_t>{});
  IVolumeAnalyser* analyser = reinterpret_cast<IVolumeAnalyser*>(0xdeadbeef);
  ASSERT_EQ(module->CreateVolumeAnalyser(&device, 0, &analyser), 0);
  ASSERT_NE(analyser, nullptr);
  EXPECT_STREQ(analyser->GetClassName(), "CFatVolumeAnalyser");
  EXPECT_EQ(analyser->Release(), 0);
}

}  // namespace
