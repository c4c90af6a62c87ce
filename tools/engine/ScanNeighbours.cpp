#include "ScanNeighbours.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "BackupBootSectors.h"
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

namespace {

// Whether the structure a hit's volume keeps `anchorBytes` in begins at
// byte `at`: an MFT record ("FILE") for NTFS, the first two FAT entries
// (media F8, then all ones) for exFAT.
bool AnchorAt(HostDevice& device, SignatureKind kind, std::uint64_t at) {
  std::uint8_t head[8];
  if (at > device.SizeBytes() || device.SizeBytes() - at < sizeof head ||
      !device.ReadBytes(at, sizeof head, head))
    return false;
  if (kind == SignatureKind::kNtfs) return std::memcmp(head, "FILE", 4) == 0;
  static constexpr std::uint8_t kFatStart[8] = {0xF8, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  return std::memcmp(head, kFatStart, sizeof head) == 0;
}

// What the boot record at a volume's start holds, for a backup hit whose
// fields place the volume there: nothing it can read as one (damaged), the
// same volume whole (intact: the hit is only its backup), or another file
// system's boot record.
enum class Primary : std::uint8_t { kDamaged, kIntact, kOther };

Primary ReadPrimary(HostDevice& device, const SignatureHit& backup, std::uint64_t at,
                    SignatureHit& found) {
  const std::uint64_t bytes =
      std::max<std::uint64_t>({backup.bootRecordBytes, device.SectorSize(), 512});
  if (at > device.SizeBytes() || device.SizeBytes() - at < bytes) return Primary::kDamaged;
  std::vector<std::uint8_t> record(static_cast<std::size_t>(bytes));
  if (!device.ReadBytes(at, record.size(), record.data())) return Primary::kDamaged;
  std::optional<SignatureHit> hit = FindSignature(record.data(), 0, bytes / 512, 512, 0);
  if (!hit) return Primary::kDamaged;
  if (hit->kind != backup.kind || hit->serial != backup.serial ||
      hit->sizeBytes != backup.sizeBytes)
    return Primary::kOther;
  // An exFAT boot region is whole only where its checksum holds.
  if (backup.kind == SignatureKind::kExfat &&
      (backup.bootRecordBytes % 12 != 0 ||
       !ExfatBootChecksumHolds(record.data(),
                               static_cast<std::uint32_t>(backup.bootRecordBytes / 12))))
    return Primary::kDamaged;
  found = std::move(*hit);
  return Primary::kIntact;
}

}  // namespace

void PlaceSignatureBackups(HostDevice& device, std::vector<VolumeRow>& rows) {
  const std::uint32_t size = device.SectorSize();
  if (size == 0) return;
  // What stands at each start: something found (taken), or a row of the
  // table that found nothing (a hit moved there joins it).
  std::map<std::uint64_t, std::size_t> empty;
  std::set<std::uint64_t> taken;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const VolumeRow& row = rows[k];
    if (row.facts.Found() || row.signature || row.neighbour) taken.insert(row.facts.start);
    else if (row.origin != Origin::kScan) empty.emplace(row.facts.start, k);
  }
  std::vector<bool> drop(rows.size(), false);
  bool moved = false;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    VolumeRow& row = rows[k];
    if (!row.signature || row.copyOf || row.origin != Origin::kScan || row.facts.Found()) continue;
    const SignatureHit& sig = *row.signature;
    if (sig.kind == SignatureKind::kExt || sig.anchorBytes == 0 || sig.backupBytes % size != 0)
      continue;
    const std::uint64_t hit = row.facts.start;
    const std::uint64_t back = sig.backupBytes / size;
    if (hit < back || taken.count(hit - back) != 0) continue;
    const std::uint64_t start = hit - back;
    if (AnchorAt(device, sig.kind, hit * size + sig.anchorBytes) ||
        !AnchorAt(device, sig.kind, start * size + sig.anchorBytes))
      continue;
    // The backup is read only where the primary is damaged.
    SignatureHit primary;
    const Primary state = ReadPrimary(device, sig, start * size, primary);
    if (state == Primary::kOther) continue;
    taken.insert(start);
    if (state == Primary::kIntact) {
      if (const auto it = empty.find(start); it != empty.end()) {
        rows[it->second].signature = std::move(primary);
        empty.erase(it);
        row.copyOf = start;
        row.backupOf = start;
      } else {
        // The scan did not reach the start: the volume stands there, read
        // from its own boot record.
        row.signature = std::move(primary);
        row.facts.start = start;
        moved = true;
      }
      continue;
    }
    std::string warning = ReadFromBackupWarning(BootRecordName(sig.kind), start, hit);
    VolumeRow* target = &row;
    if (const auto it = empty.find(start); it != empty.end()) {
      target = &rows[it->second];
      target->signature = row.signature;
      target->warnings.insert(target->warnings.end(), row.warnings.begin(), row.warnings.end());
      empty.erase(it);
      drop[k] = true;
    } else {
      row.facts.start = start;
      moved = true;
    }
    target->bootSectorReadAt = hit;
    target->warnings.push_back(std::move(warning));
  }
  std::vector<VolumeRow> kept;
  kept.reserve(rows.size());
  for (std::size_t k = 0; k < rows.size(); ++k)
    if (!drop[k]) kept.push_back(std::move(rows[k]));
  if (moved)
    std::stable_sort(kept.begin(), kept.end(), [](const VolumeRow& a, const VolumeRow& b) {
      return a.facts.start < b.facts.start;
    });
  rows = std::move(kept);
}

void ConfirmSignatures(DiskReport& report, NeighbourNamer& namer, HostDevice& device) {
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
    bool named = false;
    if (row.bootSectorReadAt) {
      // Asked with the backup put back where the boot record was.
      BackupRestoredView view(device, offset, *row.bootSectorReadAt * size,
                              row.signature->bootRecordBytes);
      named = NameNeighbour(view, offset, std::min(want, room), neighbour);
    } else {
      named = namer.Name(offset, std::min(want, room), neighbour);
    }
    if (named)
      row.neighbour = std::move(neighbour);
    else
      rejected.insert(start);
  }
  if (rejected.empty()) return;
  // A row of the table keeps its place and loses only the signature moved
  // into it; the scan's own rows go.
  for (VolumeRow& row : report.rows) {
    if (row.origin == Origin::kScan || !row.signature || row.neighbour) continue;
    if (rejected.count(row.facts.start) == 0) continue;
    if (row.bootSectorReadAt)
      std::erase(row.warnings, ReadFromBackupWarning(BootRecordName(row.signature->kind),
                                                     row.facts.start, *row.bootSectorReadAt));
    row.signature.reset();
    row.bootSectorReadAt.reset();
  }
  std::erase_if(report.rows, [&](const VolumeRow& row) {
    if (!row.signature || row.neighbour) return false;
    return rejected.count(row.copyOf ? *row.copyOf : row.facts.start) != 0;
  });
}

}  // namespace fatprobe
