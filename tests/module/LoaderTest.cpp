// The loader, given the small probe libraries beside the test: each way a
// module library can fail behind its name, the name-length limit, and
// repeated loads.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Library.h"
#include "ModuleLoader.h"
#include "Process.h"
#include "ProbeModule.h"
#include "StagedFolder.h"

namespace {

#if defined(_WIN32)
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

std::string BinFile(const std::string& name) {
  return (kv::test::ExecutableFolder() / name).string();
}

// The counting probe's module object, loaded once by file name by the test
// itself, to read the entry's call count.
ICountingProbe* CountingProbe() {
  IModule* module = kv::test::LoadModuleFile(BinFile("CountingProbe.dll"));
  return module != nullptr
             ? static_cast<ICountingProbe*>(module->QueryInterface("ICountingProbe"))
             : nullptr;
}

// A path to CountingProbe in the test's folder that is exactly `length`
// characters long without its ".dll", padded with "./" steps.
std::string CountingProbeNameOfLength(std::size_t length) {
  const std::string folder = kv::test::ExecutableFolder().string() + kSeparator;
  const std::string tail = "CountingProbe";
  std::string padding;
  while (folder.size() + padding.size() + tail.size() + 2 <= length) {
    padding += '.';
    padding += kSeparator;
  }
  // An odd remainder takes a doubled separator, which names the same folder.
  if (folder.size() + padding.size() + tail.size() < length) padding += kSeparator;
  return folder + padding + tail;
}

TEST(LoadModule, NullNameGivesNull) { EXPECT_EQ(kv::LoadModule(nullptr), nullptr); }

struct FailingLibrary {
  const char* name;
  // Whether the library is still loaded after the loader gave null.
  bool staysLoaded;
  bool throws = false;
};

class LoadModuleFailure : public testing::TestWithParam<FailingLibrary> {};

TEST_P(LoadModuleFailure, GivesNullAndKeepsOrReturnsTheLoad) {
  const FailingLibrary& row = GetParam();
#if defined(_WIN32)
  // Every library of the Windows build carries its own static copy of the
  // DWARF unwinder, which cannot unwind into another library's frames: an
  // exception leaving a foreign entry ends the process before any handler
  // of the loader is reached.
  if (row.throws) GTEST_SKIP() << "exceptions do not cross libraries in this build";
#endif
  const std::string file = std::string(row.name) + ".dll";
  ASSERT_FALSE(kv::test::IsLibraryLoaded(file)) << "loaded before the test";
  EXPECT_EQ(kv::LoadModule(row.name), nullptr);
  EXPECT_EQ(kv::test::IsLibraryLoaded(file), row.staysLoaded);
}

INSTANTIATE_TEST_SUITE_P(
    Libraries, LoadModuleFailure,
    testing::Values(FailingLibrary{"NoEntryProbe", false},       // given back
                    FailingLibrary{"ThrowingEntryProbe", true, true},  // exception caught
                    FailingLibrary{"NullEntryProbe", true},
                    FailingLibrary{"NoSuchModuleAnywhere", false}),
    [](const testing::TestParamInfo<FailingLibrary>& info) { return std::string(info.param.name); });

TEST(LoadModule, TwoLoadsGiveTheSameObjectAndCallTheEntryTwice) {
  ICountingProbe* probe = CountingProbe();
  ASSERT_NE(probe, nullptr);
  const std::uint32_t before = probe->GetEntryCalls();
  IModule* first = kv::LoadModule("CountingProbe");
  IModule* second = kv::LoadModule("CountingProbe");
  EXPECT_EQ(first, probe);
  EXPECT_EQ(second, probe);
  EXPECT_EQ(probe->GetEntryCalls(), before + 2);
  EXPECT_STREQ(second->GetModuleName(), "CountingProbe");
}

TEST(LoadModule, EachLoadIsCountedByThePlatform) {
  // A copy of the probe in a folder of its own, so that this test owns all of
  // its loads: after two loads it takes two give-backs to unload it.
  kv::test::StagedFolder folder;
  folder.Copy(BinFile("CountingProbe.dll"), "TwiceLoaded.dll");
  const std::string name = (folder.path() / "TwiceLoaded").string();
  const std::string file = name + ".dll";
  IModule* first = kv::LoadModule(name.c_str());
  IModule* second = kv::LoadModule(name.c_str());
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(first, second);
  auto* probe = static_cast<ICountingProbe*>(first->QueryInterface("ICountingProbe"));
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(probe->GetEntryCalls(), 2u);
  LibraryHandle handle = first->GetLibraryHandle();
  kv::test::CloseLibrary(handle);
  EXPECT_TRUE(kv::test::IsLibraryLoaded(file));
  kv::test::CloseLibrary(handle);
  EXPECT_FALSE(kv::test::IsLibraryLoaded(file));
}

TEST(LoadModule, NameOf256CharactersIsLoaded) {
  ICountingProbe* probe = CountingProbe();
  ASSERT_NE(probe, nullptr);
  const std::string name = CountingProbeNameOfLength(256);
  ASSERT_EQ(name.size(), 256u);
  const std::uint32_t before = probe->GetEntryCalls();
  EXPECT_EQ(kv::LoadModule(name.c_str()), probe);
  EXPECT_EQ(probe->GetEntryCalls(), before + 1);
}

TEST(LoadModule, NameOf257CharactersIsNotTried) {
  ICountingProbe* probe = CountingProbe();
  ASSERT_NE(probe, nullptr);
  // The same file behind one more padding character: it exists, but the
  // loader gives up before asking the platform.
  const std::string name = CountingProbeNameOfLength(257);
  ASSERT_EQ(name.size(), 257u);
  ASSERT_TRUE(std::filesystem::exists(name + ".dll")) << "the file must exist";
  const std::uint32_t before = probe->GetEntryCalls();
  EXPECT_EQ(kv::LoadModule(name.c_str()), nullptr);
  EXPECT_EQ(probe->GetEntryCalls(), before);
}

}  // namespace
