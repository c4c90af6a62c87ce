// What two scans must agree on for each volume they find, as one
// comparable value.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "AnalyserHost.h"

namespace fatprobe {

using VolumeSummary = std::tuple<std::uint64_t, VolumeType, std::uint64_t, std::string,
                                 std::uint32_t, std::uint64_t, std::uint64_t>;

inline VolumeSummary Summarise(const VolumeFacts& f) {
  return {f.start,           f.type,         f.totalSectors,   f.label,
          f.sectorsPerCluster, f.serialNumber, f.firstDataSector};
}

}  // namespace fatprobe
