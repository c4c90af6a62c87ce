// --hash in a run of the engine: the digests of the whole media, and of
// each volume with --hash-volumes, from one read of the disk. Without a
// scan DiskHashes reads the disk itself; with one, the scan's chunks feed
// it and it reads only what the scan did not (before and after the scan's
// range, where the scan stopped, the bytes past the last whole sector).
// Volumes the scan finds are read in one more pass over the sectors they
// cover, each byte read once whatever the volumes over it. Overlapping
// volumes are digested up to a budget of a few times the device's size,
// so that a disk of many volumes over one another costs linear work; the
// ones past it are left without digests, and a warning says so.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <optional>
#include <string>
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
  using Range = std::pair<std::uint64_t, std::uint64_t>;  // bytes [first, second)
  std::function<void(std::uint64_t, std::uint64_t)> Progress() const;
  std::optional<Range> VolumeRange(const VolumeRow& row) const;
  // Whether the digests of `range` fit in what is left of the budget,
  // taking its share when they do.
  bool Admit(const Range& range);
  // The digests of the volumes the scan found, in one pass over the
  // sectors they cover.
  std::map<Range, DigestValues> HashScanVolumes(const DiskReport& report, std::string& error);

  const ProbeRequest& request_;
  HostDevice& device_;
  MediaHasher hasher_;
  std::size_t whole_ = 0;
  std::map<Range, std::size_t> volumeTargets_;
  std::uint64_t budget_ = 0;  // bytes the volumes' digests may still take
  std::set<Range> refused_;  // over the budget
  bool scanStopped_ = false;
};

}  // namespace fatprobe
