// Reporting with no Error module: this executable lives in a folder of its
// own, without Error.dll beside it, so the first report of the process finds
// none. A later copy of the library into the folder must not be picked up:
// the load is tried once per process.
#include <gtest/gtest.h>

#include <filesystem>
#include <new>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "ErrorReport.h"
#include "FatModule.h"
#include "ObjectProbes.h"
#include "RecordingDevice.h"

namespace {

namespace fs = std::filesystem;

fs::path OwnFolder() {
#if defined(_WIN32)
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  return fs::path(std::string(path, length)).parent_path();
#else
  return fs::read_symlink("/proc/self/exe").parent_path();
#endif
}

struct NotAnException {};

// One test: the order of its steps is the point, and the load happens once.
TEST(ErrorModuleAbsent, ReportsAreDroppedAndTheLoadIsNeverRetried) {
  const fs::path here = OwnFolder();
  const fs::path copy = here / "Error.dll";
  const fs::path original = here.parent_path() / "Error.dll";
  std::error_code ignored;
  fs::remove(copy, ignored);  // a copy left by an earlier run
  ASSERT_FALSE(fs::exists(copy));
  ASSERT_TRUE(fs::exists(original)) << original;

  IModule* module = kv::GetModuleObject();
  EXPECT_EQ(kv::FindErrorLog(), nullptr);
  EXPECT_EQ(kv::PostError(-5, "dropped", 1, module), -5);
  EXPECT_EQ(kv::PostException(std::bad_alloc(), module), -10);

  // Failed creations still answer -1 and null.
  auto* fat = static_cast<IFATFileSystemAnalyserModule*>(module);
  for (int kind = 0; kind < 2; ++kind) {
    kv::test::RecordingDevice device({});
    device.onRead = [kind](const kv::test::ReadCall&) {
      if (kind == 0) throw std::bad_alloc();
      throw NotAnException{};
    };
    IVolumeAnalyser* out = reinterpret_cast<IVolumeAnalyser*>(0xdeadbeef);
    EXPECT_EQ(fat->CreateVolumeAnalyser(&device, 0, &out), -1) << kind;
    EXPECT_EQ(out, nullptr) << kind;
    EXPECT_EQ(device.reads.size(), 1u) << kind;
  }

  // Now the library can be found, but reporting has settled for none.
  fs::copy_file(original, copy, fs::copy_options::overwrite_existing);
  EXPECT_EQ(kv::PostError(-6, "still dropped", 2, module), -6);
  EXPECT_EQ(kv::FindErrorLog(), nullptr);
  IErrorRecords* records = kv::test::ErrorRecords();  // a fresh load finds the copy
  ASSERT_NE(records, nullptr);
  EXPECT_EQ(records->GetRecordCount(), 0u);

  // On Windows a loaded library cannot be removed; the next run removes it.
  fs::remove(copy, ignored);
}

}  // namespace
