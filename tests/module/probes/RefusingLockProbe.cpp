// A Thread module whose global lock is never granted: Lock answers -1 at
// once, whatever the wait limit. It counts the refused Locks and every call
// of Unlock, so that a host can see whether a caller that did not get the
// lock gave it back anyway. Staged as Thread.dll.
#include <atomic>
#include <cstdint>
#include <span>

#include "ModuleEntry.h"
#include "SiblingCounters.h"
#include "SiblingModule.h"

namespace {

class CRefusingLock : public ICountedLock {
 public:
  static constexpr const char* kClassName = "CRefusingLock";
  static std::span<const kv::InterfaceNameFn> InterfaceNames() noexcept {
    return kv::InterfaceNames<ILockObject, ICountedLock>();
  }

  std::int32_t Lock(std::int32_t) override {
    refusals_.fetch_add(1, std::memory_order_relaxed);
    return -1;
  }
  // The lock is never held, so every call is a caller's slip.
  void Unlock() override { unlocks_.fetch_add(1, std::memory_order_relaxed); }

  std::uint32_t GetLockCount() override { return 0; }
  std::uint32_t GetUnlockCount() override { return unlocks_.load(std::memory_order_relaxed); }
  std::uint32_t GetTimeoutCount() override { return refusals_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint32_t> refusals_{0};
  std::atomic<std::uint32_t> unlocks_{0};
};

CSiblingPart<CRefusingLock> refusingLock;

class CRefusingThreadBase : public IThreadBase {
 public:
  static constexpr const char* kClassName = "CRefusingThreadBase";
  static std::span<const kv::InterfaceNameFn> InterfaceNames() noexcept {
    return kv::InterfaceNames<IThreadBase>();
  }

  ILockObject* GetGlobalLock() override { return &refusingLock; }
};

CSiblingPart<CRefusingThreadBase> threadBase;

class CRefusingThreadModule : public IModule, public kv::SiblingModuleBase {
 public:
  static constexpr const char* kClassName = "CRefusingThreadModule";
  static std::span<const kv::InterfaceNameFn> InterfaceNames() noexcept {
    return kv::InterfaceNames<IModule>();
  }

  const char* GetModuleName() override { return "Thread"; }
  LibraryHandle GetLibraryHandle() override { return LoadedHandle(); }

  IObject* QueryPart(const char* name) noexcept { return threadBase.QueryInterface(name); }
};

CSiblingModule<CRefusingThreadModule> threadModule;

}  // namespace

KV_MODULE_EXPORT IModule* GetModule(LibraryHandle handle) {
  threadModule.StoreHandle(handle);
  return &threadModule;
}
