// The analyser module as fatprobe uses it: loaded by its module name, the
// library file being that name followed by ".dll", found beside fatprobe
// (on Windows by the full path of fatprobe's own folder; never in the
// current directory or through PATH); then GetModule, SetOptions and one
// analyser per sector asked about, each read out and released.
#pragma once

#include <cstdint>
#include <string>

#include <KvFatAnalyser.h>

namespace fatprobe {

inline constexpr const char* kAnalyserModuleName = "KvFATFileSystemAnalyser";

// Everything one analyser reported, copied out before it was released.
struct VolumeFacts {
  std::uint64_t start = 0;
  bool created = false;          // CreateVolumeAnalyser gave an analyser
  VolumeType type = VolumeType::VT_UNKNOWN;
  std::uint64_t totalSectors = 0;
  std::string label;
  std::uint32_t sectorsPerCluster = 0;
  std::uint64_t serialNumber = 0;
  std::uint32_t firstDataSector = 0;
  // The size of the sectors the counts above are in: the boot sector's
  // bytes per sector for FAT volumes, the device's sector size otherwise.
  std::uint32_t bytesPerSector = 0;

  bool Found() const noexcept { return created && type != VolumeType::VT_UNKNOWN; }
};

class AnalyserHost {
 public:
  // Loads the module; false with `error` set ("cannot load C:\...\X.dll:
  // the system's reason").
  bool Load(std::string& error);
  void SetChecks(bool checkDates, bool checkTimes);
  // Analyses the volume expected at `start`; thread-safe.
  VolumeFacts Analyse(IStorageDevice& device, std::uint64_t start);

 private:
  IFATFileSystemAnalyserModule* module_ = nullptr;
};

const char* VolumeTypeName(VolumeType type) noexcept;  // "FAT12", ..., "unknown"

}  // namespace fatprobe
