// The Thread module's global lock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ModuleLoader.h"
#include "SiblingContracts.h"
#include "SiblingCounters.h"

namespace {

class GlobalLock : public testing::Test {
 protected:
  void SetUp() override {
    IModule* module = kv::LoadModule("Thread");
    ASSERT_NE(module, nullptr);
    base = static_cast<IThreadBase*>(module->QueryInterface("IThreadBase"));
    ASSERT_NE(base, nullptr);
    ILockObject* plain = base->GetGlobalLock();
    ASSERT_NE(plain, nullptr);
    lock = static_cast<ICountedLock*>(plain->QueryInterface("ICountedLock"));
    // The counted interface must be a view of the same lock object, or the counters would describe
    // another lock.
    ASSERT_EQ(static_cast<ILockObject*>(lock), plain);
    ASSERT_EQ(plain->QueryInterface("ILockObject"), plain);
  }

  IThreadBase* base = nullptr;
  ICountedLock* lock = nullptr;
};

TEST_F(GlobalLock, IsOneLockForEveryCallerAndThread) {
  ILockObject* seen = nullptr;
  std::thread other([&] { seen = base->GetGlobalLock(); });
  // The join must come before seen is read, as it orders the other thread's write before the
  // comparison.
  other.join();
  EXPECT_EQ(seen, base->GetGlobalLock());
  EXPECT_EQ(seen, static_cast<ILockObject*>(lock));
}

TEST_F(GlobalLock, HeldLockMakesOthersWaitOrGiveUp) {
  const std::uint32_t locks = lock->GetLockCount();
  const std::uint32_t timeouts = lock->GetTimeoutCount();
  ASSERT_EQ(lock->Lock(-1), 0);
  // The lock is not recursive: even the thread that holds it is refused.
  EXPECT_LT(lock->Lock(0), 0);
  std::int32_t other = 0;
  std::thread gaveUp([&] { other = lock->Lock(20); });
  gaveUp.join();
  EXPECT_LT(other, 0);
  // Two attempts gave up: Lock(0) on this thread and Lock(20) on the other.
  EXPECT_EQ(lock->GetTimeoutCount(), timeouts + 2);

  // A waiter with a limit long enough gets the lock once it is given back.
  std::atomic<std::int32_t> waited{-5};
  std::thread waiter([&] { waited = lock->Lock(60000); });
  lock->Unlock();
  waiter.join();
  EXPECT_EQ(waited.load(), 0);
  // Only successes count here: the first Lock and the waiter's.
  EXPECT_EQ(lock->GetLockCount(), locks + 2);
  // The waiter took the lock and ended without giving it back, so this thread does, leaving it
  // free for the next test.
  lock->Unlock();
}

TEST_F(GlobalLock, UnlockWhileFreeChangesNothing) {
  const std::uint32_t unlocks = lock->GetUnlockCount();
  lock->Unlock();
  EXPECT_EQ(lock->GetUnlockCount(), unlocks);
  ASSERT_EQ(lock->Lock(0), 0);
  lock->Unlock();
  EXPECT_EQ(lock->GetUnlockCount(), unlocks + 1);
  // Free again: the next Lock succeeds at once.
  EXPECT_EQ(lock->Lock(0), 0);
  lock->Unlock();
}

TEST_F(GlobalLock, SerialisesManyThreads) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 500;
  int shared = 0;  // changed only under the lock
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        // A failed Lock skips its increment, so the final total falls short and the test fails.
        if (lock->Lock(-1) < 0) continue;
        const int seen = shared;
        // Yielding between the read and the write invites another thread in; without the lock,
        // increments would be lost.
        std::this_thread::yield();
        shared = seen + 1;
        lock->Unlock();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // 8 threads times 500 rounds gives 4000.
  EXPECT_EQ(shared, kThreads * kRounds);
}

}  // namespace
