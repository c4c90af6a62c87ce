// The analyser module object as a host sees it: the object contract, then
// GetModuleName, GetLibraryHandle, CreateVolumeAnalyser, GetOptions,
// SetOptions, AddEventSink, GetEventSinks, in that order.
#pragma once

#include <cstdint>

#include "FatAnalyserOptions.h"
#include "IModule.h"
#include "IStorageDevice.h"
#include "IVolumeAnalyser.h"

struct IFileSystemModule : IModule {
  // Creates the analyser of the volume expected at `start` on `device`.
  // 0 with a new analyser (count 0, owned by the caller) in *out, or -1 with
  // null. An unreadable or unknown volume still gives 0 and VT_UNKNOWN.
  virtual std::int32_t CreateVolumeAnalyser(IStorageDevice* device, std::uint64_t start,
                                            IVolumeAnalyser** out) = 0;
};

struct IFATFileSystemAnalyserModule : IFileSystemModule {
  // The record inside the module object, not a copy.
  virtual FatAnalyserOptions* GetOptions() = 0;
  // Copies all eight bytes; callers serialise it against running analyses.
  virtual void SetOptions(const FatAnalyserOptions* options) = 0;
};

// The last two slots of the module object's table: a registry of named lists
// of event sinks. No interface name stands for them; a host reaches them
// through the module pointer seen as this view.
struct IFATFileSystemAnalyserModuleTable : IFATFileSystemAnalyserModule {
  virtual void AddEventSink(const char* name, IObject* sink) = 0;
  virtual IObject** GetEventSinks(const char* name, std::uint32_t* count) = 0;
};
