// The analyser module object: one per process, in static storage, uncounted.
#pragma once

#include <span>

#include "IFATFileSystemAnalyserModule.h"
#include "MomEventObject.h"
#include "MomStackObject.h"

class CFATFileSystemAnalyserModule : public IFATFileSystemAnalyserModule {
 public:
  static constexpr const char* kClassName = "CFATFileSystemAnalyserModule";
  static constexpr const char* kModuleName = "FATFileSystemAnalyser";

  CFATFileSystemAnalyserModule() noexcept : options{} {}

  const char* GetModuleName() override { return kModuleName; }
  LibraryHandle GetLibraryHandle() override;
  std::int32_t CreateVolumeAnalyser(IStorageDevice* device, std::uint64_t start,
                                    IVolumeAnalyser** out) override;
  FatAnalyserOptions* GetOptions() override { return &options; }
  void SetOptions(const FatAnalyserOptions* newOptions) override;

 private:
  FatAnalyserOptions options;
};

// Answers the three module interface names for module class T.
template <class T>
class CModuleImpl : public T {
 public:
  static std::span<const kv::InterfaceNameFn> InterfaceNames() noexcept {
    return kv::InterfaceNames<IFATFileSystemAnalyserModule, IModule, IFileSystemModule>();
  }
};

// The module object lives in static storage and, as the library is never
// unloaded, is destroyed only as the process ends. By then the host's event
// sinks may be gone, and a library ending with its process calls into no
// host code: the registry is emptied without releasing a sink. The sinks'
// memory stays the host's.
class CFatModuleObject final
    : public CMomStackObject<CMomEventObject<CModuleImpl<CFATFileSystemAnalyserModule>>> {
 public:
  CFatModuleObject() = default;
  CFatModuleObject(const CFatModuleObject&) = delete;
  CFatModuleObject& operator=(const CFatModuleObject&) = delete;
  ~CFatModuleObject() { AbandonSinks(); }
};

namespace kv {

// The module object kept from the start-up self-load; null until then, and
// for good when the self-load failed.
extern IModule* selfModule;

// Marks the start and the end of the library's own initialisation. The
// platform's loader runs it on one thread, and no other thread can reach
// GetModule before it ends; while it runs GetModuleObject creates the module
// object without the Thread module's global lock, which a host thread may
// hold while it waits for the loader.
void BeginLibraryStartup() noexcept;
void EndLibraryStartup() noexcept;

// Stores the handle passed to GetModule, replacing any earlier one.
void StoreLibraryHandle(LibraryHandle handle) noexcept;

// The module object itself, or null when it cannot be created.
IFATFileSystemAnalyserModule* ModuleObjectForOptions() noexcept;

// The module whose options the label search reads (CurrentAnalyserOptions):
// selfModule, or the module object itself when the self-load did not give
// one. Inline: the label search asks for every directory entry it tests.
inline IFATFileSystemAnalyserModule* SelfModuleForOptions() noexcept {
  IModule* kept = selfModule;
  return kept != nullptr ? static_cast<IFATFileSystemAnalyserModule*>(kept)
                         : ModuleObjectForOptions();
}

}  // namespace kv
