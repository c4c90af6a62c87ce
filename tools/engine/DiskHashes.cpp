#include "DiskHashes.h"

#include <algorithm>

namespace fatprobe {

namespace {

// The volumes' digests take at most this many times the device's bytes:
// volumes that do not overlap take it once at most.
constexpr std::uint64_t kVolumeBudget = 4;

}  // namespace

DiskHashes::DiskHashes(const ProbeRequest& request, HostDevice& device, const DiskReport& report)
    : request_(request), device_(device), hasher_(request.hashes) {
  whole_ = hasher_.AddTarget(0, device.SizeBytes());
  if (!request.hashVolumes) return;
  budget_ = device.SizeBytes() > UINT64_MAX / kVolumeBudget ? UINT64_MAX
                                                           : device.SizeBytes() * kVolumeBudget;
  for (const VolumeRow& row : report.rows)
    if (const auto range = VolumeRange(row);
        range && !volumeTargets_.count(*range) && !refused_.count(*range) && Admit(*range))
      volumeTargets_[*range] = hasher_.AddTarget(range->first, range->second);
}

bool DiskHashes::Admit(const Range& range) {
  const std::uint64_t bytes = range.second - range.first;
  if (bytes > budget_) {
    refused_.insert(range);
    return false;
  }
  budget_ -= bytes;
  return true;
}

// The bytes of a volume (or of what libblkid named), cut to the device;
// none for copies and for sectors where nothing was found.
std::optional<DiskHashes::Range> DiskHashes::VolumeRange(const VolumeRow& row) const {
  if (row.copyOf || !(row.facts.Found() || row.neighbour)) return std::nullopt;
  const std::uint64_t sectorSize = device_.SectorSize();
  const std::uint64_t size = device_.SizeBytes();
  if (row.facts.start >= size / sectorSize) return std::nullopt;
  const std::uint64_t offset = row.facts.start * sectorSize;
  std::uint64_t bytes = 0;
  if (row.neighbour) {
    bytes = row.neighbour->sizeBytes;
  } else {
    const std::uint64_t unit = row.facts.bytesPerSector != 0 ? row.facts.bytesPerSector : sectorSize;
    bytes = row.facts.totalSectors > UINT64_MAX / unit ? UINT64_MAX : row.facts.totalSectors * unit;
  }
  return std::make_pair(offset, offset + std::min(bytes, size - offset));
}

std::function<void(std::uint64_t, std::uint64_t)> DiskHashes::Progress() const {
  if (!request_.progress) return {};
  return [this](std::uint64_t done, std::uint64_t total) {
    request_.progress(ScanProgress{done, total, 1, "hashing"});
  };
}

void DiskHashes::BeforeScan(ScanSettings& settings) {
  const std::uint64_t size = device_.SectorSize();
  hasher_.ReadOn(device_, settings.first * size, Progress());
  settings.inOrder = [this, size](std::uint64_t first, std::uint64_t end,
                                  const std::uint8_t* bytes) {
    // Once set it stays set: a chunk fed after a gap would enter the digests at the wrong place.
    if (bytes == nullptr) scanStopped_ = true;
    if (scanStopped_) return;  // the rest is read after the scan
    hasher_.FeedZeros(first * size);  // the holes the scan skipped
    hasher_.Feed(bytes, static_cast<std::size_t>((end - first) * size));
  };
}

void DiskHashes::Finish(DiskReport& report) {
  hasher_.ReadOn(device_, device_.SizeBytes(), Progress());
  report.hashed = true;
  report.hashError = hasher_.Error();
  report.hashes = hasher_.Results(whole_);
  if (!report.hashError.empty())
    report.warnings.push_back("the digests of the media could not be computed: " +
                              report.hashError);
  for (const auto& stored : report.stored.hashes) {
    const std::string& name = stored.first;
    const std::string& recorded = stored.second;
    const auto computed = std::find_if(report.hashes.begin(), report.hashes.end(),
                                       [&](const auto& h) { return h.first == name; });
    if (computed == report.hashes.end() || computed->second == recorded) continue;
    report.hashMismatches.push_back(name);
    report.warnings.push_back("the media's " + name + " is " + computed->second +
                              ", but the image records " + recorded);
  }
  if (!request_.hashVolumes) return;
  std::map<Range, DigestValues> done;
  for (const auto& [range, index] : volumeTargets_) done[range] = hasher_.Results(index);
  std::string scanError;
  done.merge(HashScanVolumes(report, scanError));
  for (VolumeRow& row : report.rows) {
    const auto range = VolumeRange(row);
    if (!range) continue;
    if (refused_.count(*range)) {
      row.hashError = "not computed: the volumes overlap, and digesting them all would take " +
                      std::string("more than ") + std::to_string(kVolumeBudget) +
                      " times the bytes of the device";
      continue;
    }
    row.hashError = volumeTargets_.count(*range) ? hasher_.Error() : scanError;
    if (const auto found = done.find(*range); found != done.end()) row.hashes = found->second;
  }
  if (!refused_.empty())
    report.warnings.push_back(
        "the digests of " + std::to_string(refused_.size()) + " volume" +
        (refused_.size() == 1 ? " was" : "s were") + " not computed: the volumes overlap, and " +
        "digesting them all would take more than " + std::to_string(kVolumeBudget) +
        " times the bytes of the device");
}

std::map<DiskHashes::Range, DigestValues> DiskHashes::HashScanVolumes(const DiskReport& report,
                                                                      std::string& error) {
  MediaHasher volumes(request_.hashes);
  std::map<Range, std::size_t> targets;
  for (const VolumeRow& row : report.rows) {
    const auto range = VolumeRange(row);
    if (range && !volumeTargets_.count(*range) && !refused_.count(*range) &&
        !targets.count(*range) && Admit(*range))
      targets[*range] = volumes.AddTarget(range->first, range->second);
  }
  // The sectors the volumes cover, merged: each byte is read once. The
  // targets are in order of their first byte, as the map keeps them.
  std::vector<Range> cover;
  for (const auto& [range, index] : targets) {
    if (range.first == range.second) continue;
    if (!cover.empty() && range.first <= cover.back().second)
      cover.back().second = std::max(cover.back().second, range.second);
    else
      cover.push_back(range);
  }
  std::uint64_t total = 0, done = 0;
  for (const Range& r : cover) total += r.second - r.first;
  for (const Range& r : cover) {
    volumes.StartAt(r.first);
    std::function<void(std::uint64_t, std::uint64_t)> progress;
    if (request_.progress)
      progress = [this, done, total](std::uint64_t part, std::uint64_t) {
        request_.progress(ScanProgress{done + part, total, 1, "hashing"});
      };
    if (!volumes.ReadOn(device_, r.second, progress)) break;
    done += r.second - r.first;
  }
  error = volumes.Error();
  std::map<Range, DigestValues> results;
  for (const auto& [range, index] : targets) results[range] = volumes.Results(index);
  return results;
}

}  // namespace fatprobe
