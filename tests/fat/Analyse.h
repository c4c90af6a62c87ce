// Runs one analysis over a device and keeps what the analyser reported.
#pragma once

#include <cstdint>
#include <string>

#include "FatVolumeAnalyser.h"
#include "IStorageDevice.h"
#include "MomObject.h"

namespace kv::test {

struct Analysis {
  VolumeType type;
  std::uint64_t totalSectors;
  std::uint32_t sectorsPerCluster;
  std::uint64_t serialNumber;
  std::uint32_t firstDataSector;
  std::string label;
};

// The analyser is made as a counted object without the module's cloning and
// error reporting, which the analysis does not need.
inline Analysis Analyse(IStorageDevice* device, std::uint64_t start) {
  auto* analyser = new CMomObject<CFatVolumeAnalyser>(device, start);
  const Analysis result{analyser->GetVolumeType(),        analyser->GetTotalSectors(),
                        analyser->GetSectorsPerCluster(), analyser->GetSerialNumber(),
                        analyser->GetFirstDataSector(),   analyser->GetVolumeLabel()};
  analyser->Release();
  return result;
}

}  // namespace kv::test
