// The library loader of the tests and benchmarks, on the platform's own
// loader: a full path beside the program opens, its GetModule answers, and a
// missing file says why.
#include <gtest/gtest.h>

#include "IFATFileSystemAnalyserModule.h"
#include "Library.h"

namespace {

TEST(Library, OpensTheModuleByItsFullPathAndFindsGetModule) {
  const std::string path = kv::test::BesideProgram("KvFATFileSystemAnalyser.dll");
  ASSERT_NE(path, "KvFATFileSystemAnalyser.dll") << "the program's folder is unknown";
  LibraryHandle library = kv::test::OpenLibrary(path);
  ASSERT_NE(library, nullptr) << path << ": " << kv::test::LastLoadError();
  const GetModuleEntry entry = kv::test::FindGetModule(library);
  ASSERT_NE(entry, nullptr);
  IModule* module = entry(library);
  ASSERT_NE(module, nullptr);
  EXPECT_NE(module->QueryInterface("IFATFileSystemAnalyserModule"), nullptr);
  EXPECT_EQ(module->GetLibraryHandle(), library);
  EXPECT_EQ(kv::test::FindExport(library, "NoSuchExport"), nullptr);
  kv::test::CloseLibrary(library);
}

TEST(Library, AMissingFileGivesNullAndAReason) {
  EXPECT_EQ(kv::test::OpenLibrary(kv::test::BesideProgram("NoSuchModule.dll")), nullptr);
  EXPECT_FALSE(kv::test::LastLoadError().empty());
  LibraryHandle handle = reinterpret_cast<LibraryHandle>(0x1);
  EXPECT_EQ(kv::test::LoadModuleFile("NoSuchModule.dll", &handle), nullptr);
  EXPECT_EQ(handle, nullptr);
}

}  // namespace
