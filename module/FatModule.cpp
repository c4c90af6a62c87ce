#include "FatModule.h"

#include <atomic>
#include <cstring>

#include "FatVolumeAnalyser.h"
#include "ModuleLoader.h"
#include "MomNew.h"
#include "SiblingContracts.h"

namespace kv {

IModule* selfModule = nullptr;

namespace {

std::atomic<LibraryHandle> libraryHandle{nullptr};
// Set only during the library's own initialisation (BeginLibraryStartup).
std::atomic<bool> libraryStarting{false};
// Set only once the module object is completely constructed; read without a
// lock, so stored with release and read with acquire.
std::atomic<IModule*> moduleObject{nullptr};

IModule* CreateModuleObject() {
  // One-time, thread-safe initialisation; if construction throws it stays
  // undone and a later call tries again. Destroyed at library unload.
  static CFatModuleObject instance;
  IModule* created = &instance;
  moduleObject.store(created, std::memory_order_release);
  return created;
}

// The Thread module's global lock, or null when the module is absent or
// breaks its contract (no IThreadBase, no lock): then creation goes on
// without the lock, as with no Thread module at all.
ILockObject* GlobalLock() {
  static IModule* const threadModule = LoadModule("Thread");
  if (threadModule == nullptr) return nullptr;
  auto* base = static_cast<IThreadBase*>(threadModule->QueryInterface(InterfaceName<IThreadBase>()));
  return base != nullptr ? base->GetGlobalLock() : nullptr;
}

}  // namespace

IModule* GetModuleObject() {
  if (IModule* existing = moduleObject.load(std::memory_order_acquire)) return existing;
  ILockObject* lock = GlobalLock();
  // Inside the loader, waiting for the lock could wait for ever on a host
  // thread that holds it and itself waits for the loader.
  if (lock == nullptr || libraryStarting.load(std::memory_order_acquire))
    return CreateModuleObject();

  const std::int32_t locked = lock->Lock(-1);
  struct Unlocker {
    ILockObject* lock;
    bool held;
    ~Unlocker() {
      if (held) lock->Unlock();
    }
  } unlocker{lock, locked >= 0};
  if (IModule* existing = moduleObject.load(std::memory_order_acquire)) return existing;
  return CreateModuleObject();
}

void BeginLibraryStartup() noexcept { libraryStarting.store(true, std::memory_order_release); }

void EndLibraryStartup() noexcept { libraryStarting.store(false, std::memory_order_release); }

void StoreLibraryHandle(LibraryHandle handle) noexcept {
  libraryHandle.store(handle, std::memory_order_relaxed);
}

IFATFileSystemAnalyserModule* ModuleObjectForOptions() noexcept {
  try {
    return static_cast<IFATFileSystemAnalyserModule*>(GetModuleObject());
  } catch (...) {
    return nullptr;  // no module object: the checks stay off
  }
}

const FatAnalyserOptions* CurrentAnalyserOptions() noexcept {
  IFATFileSystemAnalyserModule* module = SelfModuleForOptions();
  return module != nullptr ? module->GetOptions() : nullptr;
}

}  // namespace kv

LibraryHandle CFATFileSystemAnalyserModule::GetLibraryHandle() {
  return kv::libraryHandle.load(std::memory_order_relaxed);
}

void CFATFileSystemAnalyserModule::SetOptions(const FatAnalyserOptions* newOptions) {
  if (newOptions != nullptr) std::memcpy(&options, newOptions, sizeof options);
}

std::int32_t CFATFileSystemAnalyserModule::CreateVolumeAnalyser(IStorageDevice* device,
                                                                std::uint64_t start,
                                                                IVolumeAnalyser** out) {
  // A null out-parameter or device is a caller's slip: nothing is built and
  // nothing is reported.
  if (out == nullptr) return -1;
  *out = nullptr;
  if (device == nullptr) return -1;
  try {
    *out = kv::BuildObject<CMomCloneObject<CFatVolumeAnalyser>*>(device, start);
  } catch (...) {
    // Allocating the functors themselves failed; no exception may cross the
    // library boundary into the host.
    *out = nullptr;
  }
  return *out != nullptr ? 0 : -1;
}
