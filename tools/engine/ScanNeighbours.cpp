#include "ScanNeighbours.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "Neighbours.h"

namespace fatprobe {

void MarkSignatureCopies(std::vector<VolumeRow>& rows) {
  // The last NTFS or exFAT volume seen with each serial: a backup lies
  // after its volume, at a distance the volume's own boot sector gives.
  std::map<std::pair<SignatureKind, std::uint64_t>, const VolumeRow*> volumes;
  for (VolumeRow& row : rows) {
    if (!row.signature || row.copyOf || row.origin != Origin::kScan) continue;
    const SignatureHit& sig = *row.signature;
    const std::uint64_t start = row.facts.start;
    if (sig.kind == SignatureKind::kExt) {
      if (sig.backupDistance != 0) row.copyOf = start - sig.backupDistance;
      continue;
    }
    const auto key = std::make_pair(sig.kind, sig.serial);
    const auto it = volumes.find(key);
    if (it != volumes.end()) {
      const VolumeRow& volume = *it->second;
      const std::uint64_t bytes = volume.signature->backupBytes;
      const std::uint32_t size = row.facts.deviceSectorSize;
      if (size != 0 && bytes % size == 0 && start - volume.facts.start == bytes / size &&
          volume.signature->sizeBytes == sig.sizeBytes) {
        row.copyOf = volume.facts.start;
        row.backupOf = volume.facts.start;
        continue;
      }
    }
    volumes[key] = &row;
  }
}

void ConfirmSignatures(DiskReport& report, const std::string& path) {
  if (!CanNameNeighbours()) return;
  report.signaturesConfirmed = true;
  const std::uint64_t size = report.sectorSize;
  std::set<std::uint64_t> rejected;
  for (VolumeRow& row : report.rows) {
    if (!row.signature || row.copyOf || row.neighbour) continue;
    const std::uint64_t start = row.facts.start;
    if (size == 0 || start >= report.sizeBytes / size) {
      rejected.insert(start);
      continue;
    }
    // The file system as its own fields give its size, as far as the
    // device goes.
    const std::uint64_t offset = start * size;
    const std::uint64_t room = report.sizeBytes - offset;
    const std::uint64_t want = row.signature->sizeBytes != 0 ? row.signature->sizeBytes : room;
    Neighbour neighbour;
    if (NameNeighbour(path, offset, std::min(want, room), neighbour))
      row.neighbour = std::move(neighbour);
    else
      rejected.insert(start);
  }
  if (rejected.empty()) return;
  std::erase_if(report.rows, [&](const VolumeRow& row) {
    if (!row.signature || row.neighbour) return false;
    return rejected.count(row.copyOf ? *row.copyOf : row.facts.start) != 0;
  });
}

}  // namespace fatprobe
