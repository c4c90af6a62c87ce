// The analyser module as fatprobe uses it: loaded by its module name, the
// library file being that name followed by ".dll", found beside fatprobe
// (on Windows by the full path of fatprobe's own folder; never in the
// current directory or through PATH); then GetModule, SetOptions and one
// analyser per sector asked about, each read out and released.
#pragma once

#include <cstdint>
#include <string>

#include <KvFatAnalyser.h>

#include "VolumeFacts.h"

namespace fatprobe {

inline constexpr const char* kAnalyserModuleName = "KvFATFileSystemAnalyser";

class AnalyserHost {
 public:
  // Loads the module; false with `error` set ("cannot load C:\...\X.dll:
  // the system's reason"). With a `folder` (UTF-8), the module file is
  // loaded by its full path in that folder instead of fatprobe's own.
  bool Load(std::string& error, const std::string& folder = {});
  void SetChecks(bool checkDates, bool checkTimes);
  // Analyses the volume expected at `start`; thread-safe.
  VolumeFacts Analyse(IStorageDevice& device, std::uint64_t start);

 private:
  IFATFileSystemAnalyserModule* module_ = nullptr;
};

}  // namespace fatprobe
