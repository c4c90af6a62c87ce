// --hash in a run of the engine: the digests of the whole media, and of
// each volume with --hash-volumes, from one read of the disk. Without a
// scan DiskHashes reads the disk itself; with one, the scan's chunks feed
// it and it reads only what the scan did not (before and after the scan's
// range, where the scan stopped, the bytes past the last whole sector).
// Volumes the scan finds are read once more, each over its own range.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>

#include "DiskReport.h"
#include "MediaHash.h"
#include "Probe.h"
#include "VolumeScan.h"

namespace fatprobe {

class DiskHashes {
 public:
  // For the rows already in `report` (the table's volumes).
  DiskHashes(const ProbeRequest& request, HostDevice& device, const DiskReport& report);

  // Before a scan of `settings`: reads what lies before its range, and
  // has the scan feed the rest.
  void BeforeScan(ScanSettings& settings);
  // After the scan, or in place of one: reads the rest, sets the report's
  // digests, compares them with what the container recorded.
  void Finish(DiskReport& report);

 private:
  std::function<void(std::uint64_t, std::uint64_t)> Progress() const;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> VolumeRange(const VolumeRow& row) const;

  const ProbeRequest& request_;
  HostDevice& device_;
  MediaHasher hasher_;
  std::size_t whole_ = 0;
  std::map<std::pair<std::uint64_t, std::uint64_t>, std::size_t> volumeTargets_;
  bool scanStopped_ = false;
};

}  // namespace fatprobe
