#include "BackupBootSectors.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "FatBootFields.h"

namespace fatprobe {

namespace {

constexpr std::size_t kSignatureAt = 510;  // 0x55 0xAA ends a boot sector

// The device sectors one sector of the volume takes; 0 when a volume
// sector is not a whole number of them (its backup then lies inside a
// device sector, where no scan hit can be).
std::uint64_t WholeDeviceSectorsPerVolumeSector(const VolumeFacts& f) {
  if (f.deviceSectorSize == 0 || f.bytesPerSector < f.deviceSectorSize ||
      f.bytesPerSector % f.deviceSectorSize != 0)
    return 0;
  return f.bytesPerSector / f.deviceSectorSize;
}

// A FAT32 volume, not a copy, whose boot sector names a backup.
bool HasBackup(const VolumeRow& row) {
  const VolumeFacts& f = row.facts;
  return f.Found() && f.type == VolumeType::VT_FAT32 && !row.copyOf && row.repeats == 0 &&
         f.backupBootSector != 0 && WholeDeviceSectorsPerVolumeSector(f) != 0;
}


// True when the FAT of a volume at `start`, of `f`'s reserved sectors and
// media byte `media`, would begin where a FAT begins: its first entry the
// media byte in the low byte of 0x?FFFFFFF. A boot sector and its backup
// are alike; this tells where the volume they describe starts.
bool FatBeginsFor(HostDevice& device, const VolumeFacts& f, std::uint64_t start,
                  std::uint8_t media) {
  const std::uint64_t at = f.reservedSectors * WholeDeviceSectorsPerVolumeSector(f);
  if (start > device.SectorCount() || at >= device.SectorCount() - start) return false;
  std::vector<std::uint8_t> sector(device.SectorSize());
  if (!device.ReadDeviceSectors(start + at, 1, sector.data())) return false;
  return sector[0] == media && sector[1] == 0xFF && sector[2] == 0xFF &&
         (sector[3] & 0x0F) == 0x0F;
}

// The media byte of the boot sector at `sector`, or nullopt when it reads not.
std::optional<std::uint8_t> MediaAt(HostDevice& device, std::uint64_t sector) {
  std::vector<std::uint8_t> bytes(device.SectorSize());
  if (bytes.size() <= fat::kMedia || !device.ReadDeviceSectors(sector, 1, bytes.data()))
    return std::nullopt;
  return bytes[fat::kMedia];
}

// The first row at `start` among rows sorted by start (end when none).
std::vector<VolumeRow>::iterator FirstAt(std::vector<VolumeRow>& rows, std::uint64_t start) {
  return std::lower_bound(rows.begin(), rows.end(), start,
                          [](const VolumeRow& row, std::uint64_t s) { return row.facts.start < s; });
}

struct Move {
  std::size_t hit;           // the row of the backup found by the scan
  std::uint64_t start;       // the volume's true start
  std::size_t into;          // the row at `start` that found nothing, or SIZE_MAX
  VolumeFacts facts;         // the volume, read with its backup put back
  bool labelFromBootSector;
};

}  // namespace

BackupRestoredView::BackupRestoredView(HostDevice& base, std::uint64_t primary,
                                       std::uint64_t backup, std::uint64_t length)
    : HostDevice(base.SizeBytes(), base.SectorSize()),
      base_(base), primary_(primary), backup_(backup), length_(length) {}

bool BackupRestoredView::ReadBytes(std::uint64_t offset, std::size_t length, std::uint8_t* out) {
  if (!base_.ReadBytes(offset, length, out)) return false;
  const std::uint64_t from = std::max(offset, primary_);
  const std::uint64_t to = std::min(offset + length, primary_ + length_);
  if (from >= to) return true;
  return base_.ReadBytes(backup_ + (from - primary_), static_cast<std::size_t>(to - from),
                         out + (from - offset));
}

std::string ReadFromBackupWarning(const std::string& record, std::uint64_t start,
                                  std::uint64_t readAt) {
  return "the " + record + " volume at sector " + std::to_string(start) +
         " is damaged; its backup at sector " + std::to_string(readAt) +
         " is intact and the volume is read from it";
}

void PlaceBackupBootSectors(HostDevice& device, AnalyserHost& host, DiskReport& report) {
  std::vector<VolumeRow>& rows = report.rows;
  std::vector<Move> moves;
  std::set<std::uint64_t> claimed;  // true starts given to a hit already
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const VolumeRow& hit = rows[i];
    const VolumeFacts& f = hit.facts;
    if (hit.origin != Origin::kScan || !HasBackup(hit)) continue;
    const std::uint64_t per = WholeDeviceSectorsPerVolumeSector(f);
    const std::uint64_t offset = f.backupBootSector * per;
    if (f.start < offset) continue;
    const std::uint64_t start = f.start - offset;
    // The hidden-sectors field is not asked: a volume made for one place and
    // put at another keeps a stale one, and the FATs alone tell a backup
    // from a copy.
    if (claimed.count(start) != 0) continue;
    // A boot sector is its own backup's twin: the hit is a backup only where
    // a FAT begins as counted from the true start and not from the hit.
    const std::optional<std::uint8_t> media = MediaAt(device, f.start);
    if (!media || !FatBeginsFor(device, f, start, *media) ||
        FatBeginsFor(device, f, f.start, *media))
      continue;
    std::size_t into = SIZE_MAX;
    bool taken = false;
    for (auto at = FirstAt(rows, start); at != rows.end() && at->facts.start == start; ++at) {
      if (at->facts.Found()) taken = true;
      else if (into == SIZE_MAX && at->origin != Origin::kScan)
        into = static_cast<std::size_t>(at - rows.begin());
    }
    if (taken) continue;
    const std::uint64_t sectorBytes = device.SectorSize();
    BackupRestoredView view(device, start * sectorBytes, f.start * sectorBytes, per * sectorBytes);
    VolumeFacts placed = host.Analyse(view, start);
    bool fromBootSector = false;
    if (!placed.Found() || placed.type != f.type || placed.serialNumber != f.serialNumber ||
        placed.totalSectors != f.totalSectors) {
      // The module read the backup where it lies; only its label, looked
      // for relative to the hit, is wrong: the boot sector's copy stands in.
      placed = f;
      placed.start = start;
      placed.label = f.bootSectorLabel;
      fromBootSector = true;
    }
    claimed.insert(start);
    moves.push_back({i, start, into, std::move(placed), fromBootSector});
  }
  if (moves.empty()) return;

  std::vector<bool> drop(rows.size(), false);
  for (Move& m : moves) {
    VolumeRow& hit = rows[m.hit];
    const std::uint64_t readAt = hit.facts.start;
    VolumeRow& row = m.into != SIZE_MAX ? rows[m.into] : hit;
    std::vector<std::string> warnings = std::move(hit.warnings);
    row.facts = std::move(m.facts);
    row.bootSectorReadAt = readAt;
    row.labelFromBootSector = m.labelFromBootSector;
    row.warnings = std::move(warnings);
    row.warnings.push_back(ReadFromBackupWarning("boot sector of the FAT32", m.start, readAt));
    if (m.into != SIZE_MAX) drop[m.hit] = true;
  }
  std::vector<VolumeRow> kept;
  kept.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (!drop[i]) kept.push_back(std::move(rows[i]));
  std::stable_sort(kept.begin(), kept.end(), [](const VolumeRow& a, const VolumeRow& b) {
    return a.facts.start < b.facts.start;
  });
  rows = std::move(kept);
}

void CompareBackupBootSectors(HostDevice& device, DiskReport& report) {
  for (const VolumeRow& row : report.rows) {
    const VolumeFacts& f = row.facts;
    if (!HasBackup(row) || row.bootSectorReadAt) continue;
    const std::uint64_t per = WholeDeviceSectorsPerVolumeSector(f);
    const std::uint64_t offset = f.backupBootSector * per;
    if (f.start > device.SectorCount() || offset + per > device.SectorCount() - f.start) continue;
    const std::uint64_t at = f.start + offset;
    // One volume sector each: the volume's sector size was checked by the
    // module (at most 4096 bytes).
    std::vector<std::uint8_t> primary(per * device.SectorSize()), backup(primary.size());
    if (primary.size() < kSignatureAt + 2 ||
        !device.ReadDeviceSectors(f.start, per, primary.data()) ||
        !device.ReadDeviceSectors(at, per, backup.data()))
      continue;
    if (backup[kSignatureAt] != 0x55 || backup[kSignatureAt + 1] != 0xAA) continue;
    if (primary == backup) continue;
    std::size_t first = primary.size(), differing = 0;
    for (std::size_t k = 0; k < primary.size(); ++k)
      if (primary[k] != backup[k]) {
        first = std::min(first, k);
        ++differing;
      }
    report.warnings.push_back(
        "the FAT32 volume at sector " + std::to_string(f.start) + ": its backup boot sector at " +
        "sector " + std::to_string(at) + " differs from its boot sector in " +
        std::to_string(differing) + " of " + std::to_string(primary.size()) +
        " bytes, the first at byte " + std::to_string(first) +
        " (a boot sector changed after it was made, or a backup of another volume)");
  }
}

}  // namespace fatprobe
