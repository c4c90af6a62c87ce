// The sibling module "Thread": one process-wide lock, handed out by
// IThreadBase::GetGlobalLock.
//
// The lock is not bound to a thread: Unlock gives back one successful Lock
// whoever calls it, and an Unlock while the lock is free does nothing. It
// counts its successful Locks, Unlocks and give-ups (ICountedLock), so that a
// host can see when it was used.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>

#include "ModuleEntry.h"
#include "SiblingContracts.h"
#include "SiblingCounters.h"
#include "SiblingModule.h"

namespace {

class CGlobalLock : public ICountedLock {
 public:
  static constexpr const char* kClassName = "CGlobalLock";
  static std::span<const kv::InterfaceNameFn> InterfaceNames() noexcept {
    return kv::InterfaceNames<ILockObject, ICountedLock>();
  }

  // A negative wait limit waits until the lock is free; 0 or more waits at
  // most that many milliseconds. 0: held; -1: not held.
  std::int32_t Lock(std::int32_t waitLimit) override {
    try {
      std::unique_lock<std::mutex> guard(mutex_);
      const auto isFree = [this] { return !held_; };
      if (waitLimit < 0) {
        free_.wait(guard, isFree);
      } else if (!free_.wait_for(guard, std::chrono::milliseconds(waitLimit), isFree)) {
        timeouts_.fetch_add(1, std::memory_order_relaxed);
        return -1;
      }
      held_ = true;
    } catch (...) {
      // The platform could not wait: the caller does not hold the lock.
      timeouts_.fetch_add(1, std::memory_order_relaxed);
      return -1;
    }
    locks_.fetch_add(1, std::memory_order_relaxed);
    return 0;
  }

  void Unlock() override {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (!held_) return;
      held_ = false;
    }
    unlocks_.fetch_add(1, std::memory_order_relaxed);
    free_.notify_one();
  }

  std::uint32_t GetLockCount() override { return locks_.load(std::memory_order_relaxed); }
  std::uint32_t GetUnlockCount() override { return unlocks_.load(std::memory_order_relaxed); }
  std::uint32_t GetTimeoutCount() override { return timeouts_.load(std::memory_order_relaxed); }

 private:
  std::mutex mutex_;
  std::condition_variable free_;
  bool held_ = false;
  std::atomic<std::uint32_t> locks_{0};
  std::atomic<std::uint32_t> unlocks_{0};
  std::atomic<std::uint32_t> timeouts_{0};
};

CSiblingPart<CGlobalLock> globalLock;

class CThreadBase : public IThreadBase {
 public:
  static constexpr const char* kClassName = "CThreadBase";
  static std::span<const kv::InterfaceNameFn> InterfaceNames() noexcept {
    return kv::InterfaceNames<IThreadBase>();
  }

  ILockObject* GetGlobalLock() override { return &globalLock; }
};

CSiblingPart<CThreadBase> threadBase;

class CThreadModule : public IModule, public kv::SiblingModuleBase {
 public:
  static constexpr const char* kClassName = "CThreadModule";
  static std::span<const kv::InterfaceNameFn> InterfaceNames() noexcept {
    return kv::InterfaceNames<IModule>();
  }

  const char* GetModuleName() override { return "Thread"; }
  LibraryHandle GetLibraryHandle() override { return LoadedHandle(); }

  IObject* QueryPart(const char* name) noexcept { return threadBase.QueryInterface(name); }
};

CSiblingModule<CThreadModule> threadModule;

}  // namespace

KV_MODULE_EXPORT IModule* GetModule(LibraryHandle handle) {
  threadModule.StoreHandle(handle);
  return &threadModule;
}
