// Memory running out at each allocation of one creation in turn. This
// executable replaces the global allocation functions with counting ones
// that can fail the n-th allocation after being armed. For n = 1, 2, ...
// one creation (or one clone) runs with the n-th allocation failing, until
// one runs without reaching it. Every run must end in the documented result
// (-1 or null, with a record for a failure inside the construction and none
// for a failure of the functors themselves), and the count of live
// allocations must come back to where it was.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <vector>

#include "FatModule.h"
#include "MemoryDevice.h"
#include "ObjectProbes.h"
#include "TestImages.h"

namespace {

std::atomic<long> liveAllocations{0};
std::atomic<long> armedAllocations{0};
std::atomic<long> failAt{0};  // 0: disarmed
std::atomic<bool> failureHit{false};

bool FailThisOne() noexcept {
  if (failAt.load(std::memory_order_relaxed) == 0) return false;
  if (armedAllocations.fetch_add(1) + 1 != failAt.load()) return false;
  failureHit = true;
  return true;
}

void* Allocate(std::size_t size) noexcept {
  if (FailThisOne()) return nullptr;
  void* block = std::malloc(size != 0 ? size : 1);
  if (block != nullptr) ++liveAllocations;
  return block;
}

// The block handed out is aligned inside a larger malloc block whose address
// is kept just in front of it.
void* AllocateAligned(std::size_t size, std::align_val_t alignment) noexcept {
  if (FailThisOne()) return nullptr;
  const std::size_t align = static_cast<std::size_t>(alignment);
  void* raw = std::malloc(size + align + sizeof(void*));
  if (raw == nullptr) return nullptr;
  std::uintptr_t address = reinterpret_cast<std::uintptr_t>(raw) + sizeof(void*);
  address = (address + align - 1) & ~static_cast<std::uintptr_t>(align - 1);
  reinterpret_cast<void**>(address)[-1] = raw;
  ++liveAllocations;
  return reinterpret_cast<void*>(address);
}

void Free(void* block) noexcept {
  if (block == nullptr) return;
  --liveAllocations;
  std::free(block);
}

void FreeAligned(void* block) noexcept {
  if (block == nullptr) return;
  --liveAllocations;
  std::free(reinterpret_cast<void**>(block)[-1]);
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* block = Allocate(size)) return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* block = Allocate(size)) return block;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  if (void* block = AllocateAligned(size, alignment)) return block;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  if (void* block = AllocateAligned(size, alignment)) return block;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return AllocateAligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment,
                     const std::nothrow_t&) noexcept {
  return AllocateAligned(size, alignment);
}
void operator delete(void* block) noexcept { Free(block); }
void operator delete[](void* block) noexcept { Free(block); }
void operator delete(void* block, std::size_t) noexcept { Free(block); }
void operator delete[](void* block, std::size_t) noexcept { Free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { Free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { Free(block); }
void operator delete(void* block, std::align_val_t) noexcept { FreeAligned(block); }
void operator delete[](void* block, std::align_val_t) noexcept { FreeAligned(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { FreeAligned(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { FreeAligned(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  FreeAligned(block);
}
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept {
  FreeAligned(block);
}

namespace {

using kv::test::ResultsOf;

// A device over bytes in memory that allocates nothing itself, so that every
// counted allocation belongs to the module. It can throw at its first read,
// which the warm-up uses to post one record.
class MemoryDevice : public kv::test::MemoryDevice {
 public:
  explicit MemoryDevice(const std::vector<std::uint8_t>& bytes)
      : kv::test::MemoryDevice(bytes.data(), bytes.size()) {}
  std::int32_t ReadSectors(std::uint8_t* buffer, std::uint64_t first, std::uint64_t count,
                           std::uint32_t size) override {
    if (throwAtNextRead) {
      throwAtNextRead = false;
      throw std::bad_alloc();
    }
    return kv::test::MemoryDevice::ReadSectors(buffer, first, count, size);
  }

  bool throwAtNextRead = false;
};

// An outer object that allocates nothing.
class QuietOuter : public IObject {
 public:
  IObject* QueryInterface(const char* name) override {
    return name != nullptr && name[0] == '1' ? this : nullptr;
  }
  std::int32_t Release() override { return 1; }
  std::int32_t AddRef() override { return 1; }
  IObject* Clone(IObject*) override { return nullptr; }
  const char* GetClassName() override { return "QuietOuter"; }
};

// What one armed run left behind, gathered without allocating.
struct ArmedRun {
  long failAt;
  bool hit;
  bool succeeded;        // an object was made
  bool resultAsExpected; // -1/null on failure, 0/object on success
  long leaked;
  std::uint32_t records;
  std::int32_t code;
  std::uint32_t line;
  char message[32];
  const char* sourceFile;
  IModule* reportingModule;
};

class AllocationFailure : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    image = new std::vector<std::uint8_t>(kv::test::ReadImage("fat32_label.img"));
  }
  static void TearDownTestSuite() {
    delete image;
    image = nullptr;
  }

  void SetUp() override {
    records = kv::test::ErrorRecords();
    ASSERT_NE(records, nullptr) << "Error.dll must lie beside the test";
    fat = static_cast<IFATFileSystemAnalyserModule*>(kv::GetModuleObject());
    // Warm-up: one creation that posts a record, so that the Error module is
    // loaded and its lists have room before any count is taken.
    MemoryDevice throwing(*image);
    throwing.throwAtNextRead = true;
    IVolumeAnalyser* out = nullptr;
    fat->CreateVolumeAnalyser(&throwing, 0, &out);
    ASSERT_EQ(out, nullptr);
    ASSERT_EQ(records->GetRecordCount(), 1u);
    records->ClearRecords();
    runs.reserve(256);
  }
  void TearDown() override { records->ClearRecords(); }

  // Runs `attempt` with the n-th allocation failing for n = 1, 2, ... until a
  // run does not reach the failure. `attempt` gives the object made or null
  // and hands back a way to release it.
  void FailEachAllocation(const std::function<IObject*()>& attempt,
                          const std::function<void(IObject*)>& release) {
    for (long n = 1; n <= 200; ++n) {
      records->ClearRecords();
      ArmedRun run{};
      run.failAt = n;
      const long before = liveAllocations.load();
      armedAllocations = 0;
      failureHit = false;
      failAt = n;
      IObject* made = attempt();
      failAt = 0;
      run.hit = failureHit;
      run.succeeded = made != nullptr;
      run.records = records->GetRecordCount();
      if (run.records > 0) {
        IErrorObject* record = records->GetRecord(0);
        run.code = record->GetCode();
        run.line = record->GetLine();
        const char* text = record->GetMessageText();
        for (std::size_t i = 0; i + 1 < sizeof run.message && text[i] != '\0'; ++i)
          run.message[i] = text[i];
        run.sourceFile = record->GetSourceFile();
        run.reportingModule = record->GetReportingModule();
      }
      if (made != nullptr) {
        run.resultAsExpected = lastResult == 0;
        release(made);
      } else {
        run.resultAsExpected = lastResult == -1;
      }
      records->ClearRecords();
      run.leaked = liveAllocations.load() - before;
      runs.push_back(run);
      if (!run.hit) return;
    }
  }

  // The checks of every run, after the armed loop.
  void CheckRuns() {
    ASSERT_FALSE(runs.empty());
    ASSERT_FALSE(runs.back().hit) << "never ran without failing";
    ASSERT_GE(runs.size(), 2u);
    EXPECT_TRUE(runs.back().succeeded);
    bool recordSeen = false;
    for (const ArmedRun& run : runs) {
      SCOPED_TRACE(testing::Message() << "failing allocation " << run.failAt);
      EXPECT_TRUE(run.resultAsExpected);
      EXPECT_EQ(run.leaked, 0);
      if (!run.hit) continue;
      EXPECT_FALSE(run.succeeded);
      // The functors are allocated first and fail without a record; every
      // later failure lies inside the construction and leaves exactly one.
      ASSERT_LE(run.records, 1u);
      if (run.records == 0) {
        EXPECT_FALSE(recordSeen) << "a failure without a record after one with";
        continue;
      }
      recordSeen = true;
      EXPECT_EQ(run.code, -10);
      EXPECT_EQ(run.line, 53u);
      EXPECT_STREQ(run.message, "class std::bad_alloc");
      EXPECT_STREQ(run.sourceFile, "include/MomNew.h");
      EXPECT_EQ(run.reportingModule, kv::GetModuleObject());
    }
    EXPECT_TRUE(recordSeen) << "no failure reached the construction";
    EXPECT_EQ(runs.front().records, 0u) << "the first allocation is a functor's";
    RecordProperty("allocations", static_cast<int>(runs.size() - 1));
  }

  static inline std::vector<std::uint8_t>* image = nullptr;
  IErrorRecords* records = nullptr;
  IFATFileSystemAnalyserModule* fat = nullptr;
  std::vector<ArmedRun> runs;
  std::int32_t lastResult = 0;
};

TEST_F(AllocationFailure, EveryAllocationOfACreation) {
  MemoryDevice device(*image);
  IVolumeAnalyser* reference = nullptr;
  ASSERT_EQ(fat->CreateVolumeAnalyser(&device, 0, &reference), 0);
  const kv::test::AnalyserResults expected = ResultsOf(reference);
  reference->Release();
  ASSERT_EQ(expected.type, VT_FAT32);

  bool madeMatches = true;
  FailEachAllocation(
      [&]() -> IObject* {
        IVolumeAnalyser* out = reinterpret_cast<IVolumeAnalyser*>(0xdeadbeef);
        lastResult = fat->CreateVolumeAnalyser(&device, 0, &out);
        return out;
      },
      [&](IObject* made) {
        madeMatches = madeMatches && ResultsOf(static_cast<IVolumeAnalyser*>(made)) == expected;
        made->Release();
      });
  CheckRuns();
  EXPECT_TRUE(madeMatches);
  // A poisoned out-parameter that stayed poisoned would have shown as a
  // "made" object with the wrong results or a crash; none did.
}

struct CloneCase {
  const char* label;
  // Makes a copy of `source` (an analyser or a record); null on failure.
  IObject* (*copy)(IObject* source, IObject* outer, IObject* other);
  bool aggregated;  // the copy is released through its inner side
};

IObject* PlainCopy(IObject* source, IObject*, IObject*) { return source->Clone(nullptr); }
IObject* CopyIntoOuter(IObject* source, IObject* outer, IObject*) { return source->Clone(outer); }
IObject* AggCopyKeepingOuter(IObject*, IObject*, IObject* aggregate) {
  return kv::test::AggSideOf(aggregate)->AggClone(nullptr);
}
IObject* AggCopyIntoNewOuter(IObject* source, IObject*, IObject* aggregate) {
  return kv::test::AggSideOf(aggregate)->AggClone(source);  // any object can be the outer
}

const CloneCase kCloneCases[] = {
    {"Plain", &PlainCopy, false},
    {"IntoOuter", &CopyIntoOuter, true},
    {"AggregateKeepingOuter", &AggCopyKeepingOuter, true},
    {"AggregateIntoNewOuter", &AggCopyIntoNewOuter, true},
};

TEST_F(AllocationFailure, EveryAllocationOfAnAnalyserClone) {
  MemoryDevice device(*image);
  IVolumeAnalyser* source = nullptr;
  ASSERT_EQ(fat->CreateVolumeAnalyser(&device, 0, &source), 0);
  QuietOuter outer;
  IObject* aggregate = source->Clone(&outer);
  ASSERT_NE(aggregate, nullptr);
  const kv::test::AnalyserResults expected = ResultsOf(source);

  for (const CloneCase& c : kCloneCases) {
    SCOPED_TRACE(c.label);
    runs.clear();
    bool madeMatches = true;
    FailEachAllocation(
        [&]() -> IObject* {
          IObject* made = c.copy(source, &outer, aggregate);
          lastResult = made != nullptr ? 0 : -1;
          return made;
        },
        [&](IObject* made) {
          madeMatches = madeMatches && ResultsOf(static_cast<IVolumeAnalyser*>(made)) == expected;
          if (c.aggregated)
            kv::test::AggSideOf(made)->AggRelease();
          else
            made->Release();
        });
    CheckRuns();
    EXPECT_TRUE(madeMatches);
  }
  kv::test::AggSideOf(aggregate)->AggRelease();
  source->Release();
}

TEST_F(AllocationFailure, EveryAllocationOfARecordClone) {
  const std::int32_t code = -10;
  const char* const text = "class std::bad_alloc";
  CMomCloneObject<CDefaultErrorObject> source(code, text);
  source.SetOrigin(kv::kMomNewSourceFile, 53, kv::GetModuleObject());
  QuietOuter outer;
  IObject* aggregate = source.Clone(&outer);
  ASSERT_NE(aggregate, nullptr);
  const kv::test::RecordFields expected = kv::test::FieldsOf(&source);

  for (const CloneCase& c : kCloneCases) {
    SCOPED_TRACE(c.label);
    runs.clear();
    bool madeMatches = true;
    FailEachAllocation(
        [&]() -> IObject* {
          IObject* made = c.copy(&source, &outer, aggregate);
          lastResult = made != nullptr ? 0 : -1;
          return made;
        },
        [&](IObject* made) {
          madeMatches =
              madeMatches && kv::test::FieldsOf(static_cast<IErrorObject*>(made)) == expected;
          if (c.aggregated)
            kv::test::AggSideOf(made)->AggRelease();
          else
            made->Release();
        });
    CheckRuns();
    EXPECT_TRUE(madeMatches);
  }
  kv::test::AggSideOf(aggregate)->AggRelease();
}

}  // namespace
