/*
 * Computes the digests in one forward pass where it can. The constructor registers the whole media
 * and the known volumes' byte ranges with one MediaHasher, BeforeScan lets the scan's chunks feed
 * it, and Finish reads on to the end and hands the results out. The bytes go in by rising offset,
 * so BeforeScan belongs before the scan and Finish after it. VolumeRange gives the key under which
 * a row finds its digests again. The request and the device are held by reference and must outlive
 * the object.
 */
#include "DiskHashes.h"

#include <algorithm>

namespace fatprobe {

DiskHashes::DiskHashes(const ProbeRequest& request, HostDevice& device, const DiskReport& report)
    : request_(request), device_(device), hasher_(request.hashes) {
  whole_ = hasher_.AddTarget(0, device.SizeBytes());
  if (!request.hashVolumes) return;
  // Rows with the same byte range share one target, so their bytes are hashed once.
  for (const VolumeRow& row : report.rows)
    if (const auto range = VolumeRange(row); range && !volumeTargets_.count(*range))
      volumeTargets_[*range] = hasher_.AddTarget(range->first, range->second);
}

// The bytes of a volume (or of what libblkid named), cut to the device;
// none for copies and for sectors where nothing was found.
std::optional<std::pair<std::uint64_t, std::uint64_t>> DiskHashes::VolumeRange(
    const VolumeRow& row) const {
  if (row.copyOf || !(row.facts.Found() || row.neighbour)) return std::nullopt;
  const std::uint64_t sectorSize = device_.SectorSize();
  const std::uint64_t size = device_.SizeBytes();
  // Checked before the multiplication: a start within the device's whole sectors can neither
  // overflow the product nor make size - offset wrap.
  if (row.facts.start >= size / sectorSize) return std::nullopt;
  const std::uint64_t offset = row.facts.start * sectorSize;
  std::uint64_t bytes = 0;
  if (row.neighbour) {
    bytes = row.neighbour->sizeBytes;
  } else {
    const std::uint64_t unit = row.facts.bytesPerSector != 0 ? row.facts.bytesPerSector : sectorSize;
    // A product that would overflow becomes UINT64_MAX and is then cut to the device. With
    // 512-byte sectors, start 2048 and 204800 sectors give the range 1048576 to 105906176; on a
    // device of 104857600 bytes it ends at 104857600.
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
  for (const auto& [name, recorded] : report.stored.hashes) {
    // An init-capture: older clang cannot capture a structured binding.
    const auto computed =
        std::find_if(report.hashes.begin(), report.hashes.end(),
                     [&wanted = name](const auto& h) { return h.first == wanted; });
    // A recorded digest that was not computed in this run has nothing to be compared with.
    if (computed == report.hashes.end() || computed->second == recorded) continue;
    report.hashMismatches.push_back(name);
    report.warnings.push_back("the media's " + name + " is " + computed->second +
                              ", but the image records " + recorded);
  }
  if (!request_.hashVolumes) return;
  std::map<std::pair<std::uint64_t, std::uint64_t>, DigestValues> done;
  for (const auto& [range, index] : volumeTargets_) done[range] = hasher_.Results(index);
  for (VolumeRow& row : report.rows) {
    const auto range = VolumeRange(row);
    if (!range) continue;
    auto found = done.find(*range);
    if (found == done.end()) {
      // Found by the scan: read over its own range.
      MediaHasher volume(request_.hashes);
      const std::size_t index = volume.AddTarget(range->first, range->second);
      volume.StartAt(range->first);
      volume.ReadOn(device_, range->second, Progress());
      if (!volume.Error().empty()) row.hashError = volume.Error();
      // Kept under its range, so that a later row with the same range is not read again.
      found = done.emplace(*range, volume.Results(index)).first;
    } else if (!hasher_.Error().empty()) {
      row.hashError = hasher_.Error();
    }
    row.hashes = found->second;
  }
}

}  // namespace fatprobe
