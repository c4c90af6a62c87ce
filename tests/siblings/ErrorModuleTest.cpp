// The sibling modules as the analyser module reaches them: loaded by name,
// the object contract of their module objects, and the Error module's log.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ErrorObject.h"
#include "ModuleLoader.h"
#include "SiblingContracts.h"
#include "SiblingCounters.h"

namespace {

struct SiblingRow {
  const char* module;
  const char* className;
  std::vector<const char*> answered;     // names that give some object
  std::vector<const char*> notAnswered;  // names that give null
};

class SiblingModule : public testing::TestWithParam<SiblingRow> {};

// Runs once per row. The two loads must give the same pointer, and the names "1" and "IModule"
// must lead back to the module object itself.
TEST_P(SiblingModule, FollowsTheObjectContract) {
  const SiblingRow& row = GetParam();
  IModule* module = kv::LoadModule(row.module);
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(kv::LoadModule(row.module), module) << "one module object per process";
  EXPECT_STREQ(module->GetModuleName(), row.module);
  EXPECT_STREQ(module->GetClassName(), row.className);
  EXPECT_NE(module->GetLibraryHandle(), nullptr);
  EXPECT_EQ(module->QueryInterface("1"), module);
  EXPECT_EQ(module->QueryInterface("IModule"), module);
  for (const char* name : row.answered) EXPECT_NE(module->QueryInterface(name), nullptr) << name;
  for (const char* name : row.notAnswered) EXPECT_EQ(module->QueryInterface(name), nullptr) << name;
  EXPECT_EQ(module->QueryInterface(nullptr), nullptr);
  // The module object is not reference counted towards its callers: both calls answer 0, and the
  // object is still used on the next line.
  EXPECT_EQ(module->AddRef(), 0);
  EXPECT_EQ(module->Release(), 0);
  EXPECT_EQ(module->Clone(nullptr), nullptr);
}

// The refused names include near misses that a loose comparison would let through: one letter too
// many or too few, another case, a trailing space. The lambda names each test after its module, so
// a failure reads as KvCommon and not as an index.
INSTANTIATE_TEST_SUITE_P(
    Siblings, SiblingModule,
    testing::Values(
        SiblingRow{"Error", "CErrorModule", {"IErrorBase", "*IErrorBase", "IErrorRecords"},
                   {"IErrorLog", "IErrorBaseX", "ierrorbase", "IObject", "IThreadBase"}},
        SiblingRow{"Thread", "CThreadModule", {"IThreadBase", "*IThreadBase"},
                   {"ILockObject", "IThreadBas", "IErrorBase", "IObject"}},
        SiblingRow{"KvCommon", "CCommonModule", {"ICommonModule", "ICountedCommonModule"},
                   {"IErrorBase", "ICommonModule ", "IObject"}}),
    [](const testing::TestParamInfo<SiblingRow>& info) { return std::string(info.param.module); });

class ErrorLog : public testing::Test {
 protected:
  // The log outlives each test, so it is emptied here to let every test count from zero.
  void SetUp() override {
    IModule* module = kv::LoadModule("Error");
    ASSERT_NE(module, nullptr);
    base = static_cast<IErrorBase*>(module->QueryInterface("IErrorBase"));
    records = static_cast<IErrorRecords*>(module->QueryInterface("IErrorRecords"));
    ASSERT_NE(base, nullptr);
    ASSERT_NE(records, nullptr);
    log = base->GetErrorLog();
    ASSERT_NE(log, nullptr);
    records->ClearRecords();
  }
  // TearDown also runs when an assertion in SetUp has failed, so records may still be null.
  void TearDown() override {
    if (records != nullptr) records->ClearRecords();
  }

  // A record built in the log's memory, as the reporting path builds one.
  IErrorObject* NewRecord(std::int32_t code, const char* message) {
    using Posted = CMomObject<CDefaultErrorObject>;
    // The size is that of the wrapping CMomObject type, which is what gets constructed in the
    // block, not that of CDefaultErrorObject.
    void* memory = log->AllocateRecord(sizeof(Posted));
    if (memory == nullptr) return nullptr;
    // Placement new: the memory came from the log, so a test must not delete the record.
    return new (memory) Posted(code, message);
  }

  IErrorBase* base = nullptr;
  IErrorRecords* records = nullptr;
  IErrorLog* log = nullptr;
};

TEST_F(ErrorLog, IsOneLogForEveryCaller) {
  EXPECT_EQ(base->GetErrorLog(), log);
  std::thread other([&] { EXPECT_EQ(base->GetErrorLog(), log); });
  other.join();
}

// Sizes 1 and 7 are no multiple of the alignment, so they show whether the block after them is
// still aligned. Filling each block to its full size checks that all of it is writable.
TEST_F(ErrorLog, HandsOutAlignedWritableMemory) {
  std::set<void*> blocks;
  for (std::uint32_t size : {1u, 7u, 16u, 600u, 4096u}) {
    auto* block = static_cast<unsigned char*>(log->AllocateRecord(size));
    ASSERT_NE(block, nullptr) << size;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % alignof(std::max_align_t), 0u) << size;
    std::memset(block, 0xA5, size);
    blocks.insert(block);
  }
  // The set drops equal addresses, so five entries mean that no block was handed out twice.
  EXPECT_EQ(blocks.size(), 5u);
  EXPECT_EQ(log->AllocateRecord(0), nullptr);
}

TEST_F(ErrorLog, KeepsRecordsInTheOrderAdded) {
  IErrorObject* first = NewRecord(-10, "first");
  IErrorObject* second = NewRecord(-11, "second");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(log->AddError(first), 0);
  EXPECT_EQ(log->AddError(second), 0);
  // A null record is refused with -1 and not stored, so the counts below stay at 2.
  EXPECT_EQ(log->AddError(nullptr), -1);
  ASSERT_EQ(records->GetRecordCount(), 2u);
  EXPECT_EQ(log->GetErrorCount(), 2u);
  EXPECT_EQ(records->GetRecord(0), first);
  EXPECT_EQ(records->GetRecord(1), second);
  EXPECT_EQ(records->GetRecord(2), nullptr);
  // The largest index would wrap to 0 in a bounds check written as index + 1 <= count.
  EXPECT_EQ(records->GetRecord(0xFFFFFFFFu), nullptr);
  EXPECT_STREQ(records->GetRecord(1)->GetMessageText(), "second");

  records->ClearRecords();
  EXPECT_EQ(records->GetRecordCount(), 0u);
  EXPECT_EQ(records->GetRecord(0), nullptr);
}

TEST_F(ErrorLog, ReceivesWhatTheReportingPathPosts) {
  // The analyser's own reporting code, finding the Error module by name.
  int anchor = 0;
  // Only the address serves, as an identity to find again in the record. There is no module object
  // behind it, so nothing may call through it.
  auto* reporter = reinterpret_cast<IModule*>(&anchor);
  // PostError hands back the code it was given, so a caller can report and return in one
  // statement.
  EXPECT_EQ(kv::PostError(-11, "EUE_UNKNOWNEXCEPT", 61, reporter), -11);
  ASSERT_EQ(records->GetRecordCount(), 1u);
  IErrorObject* record = records->GetRecord(0);
  EXPECT_EQ(record->GetCode(), -11);
  EXPECT_STREQ(record->GetMessageText(), "EUE_UNKNOWNEXCEPT");
  EXPECT_EQ(record->GetLine(), 61u);
  EXPECT_EQ(record->GetReportingModule(), reporter);
  // Releasing a record does not take it out of the log; the count is still 1 afterwards.
  EXPECT_EQ(record->Release(), 0);
  EXPECT_EQ(records->GetRecordCount(), 1u);
}

TEST_F(ErrorLog, TakesRecordsFromManyThreadsAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 250;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Each code names its thread and its turn: thread 3 at turn 7 posts 3 * 250 + 7 = 757. The
        // codes therefore run from 0 to 1999 without repeats.
        IErrorObject* record = NewRecord(t * kPerThread + i, nullptr);
        // A failed ASSERT returns from this lambda only, so it ends one thread's loop; the total
        // checked after the join then falls short.
        ASSERT_NE(record, nullptr);
        log->AddError(record);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_EQ(records->GetRecordCount(), static_cast<std::uint32_t>(kThreads * kPerThread));
  // Each thread's records keep their order; none is lost or doubled.
  std::vector<int> lastOf(kThreads, -1);
  std::set<std::int32_t> codes;
  for (std::uint32_t i = 0; i < records->GetRecordCount(); ++i) {
    const std::int32_t code = records->GetRecord(i)->GetCode();
    // Undoes the packing: 757 / 250 gives thread 3 and 757 % 250 gives turn 7.
    const int thread = code / kPerThread;
    // Threads may interleave freely, but within one thread the turn must rise strictly. The start
    // value -1 lets turn 0 pass.
    EXPECT_GT(code % kPerThread, lastOf[thread]);
    lastOf[thread] = code % kPerThread;
    codes.insert(code);
  }
  EXPECT_EQ(codes.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
