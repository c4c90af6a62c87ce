#include "VolumeCopies.h"

#include <algorithm>
#include <deque>
#include <map>
#include <tuple>
#include <utility>

namespace fatprobe {

namespace {

bool IsFat(VolumeType type) {
  return type == VolumeType::VT_FAT12 || type == VolumeType::VT_FAT16 ||
         type == VolumeType::VT_FAT32;
}

// The device sectors one sector of the volume takes (1 when they are the
// device's own or smaller).
std::uint64_t DeviceSectorsPerVolumeSector(const VolumeFacts& f) {
  if (f.deviceSectorSize == 0 || f.bytesPerSector <= f.deviceSectorSize) return 1;
  return f.bytesPerSector / f.deviceSectorSize;
}

// What two boot sectors of one FAT volume have alike: its type, serial and
// geometry.
using FatVolumeKey = std::tuple<VolumeType, std::uint64_t, std::uint64_t, std::uint32_t,
                                std::uint32_t, std::uint32_t, std::uint64_t>;

FatVolumeKey KeyOf(const VolumeFacts& f) {
  return {f.type, f.serialNumber, f.totalSectors, f.sectorsPerCluster, f.bytesPerSector,
          f.reservedSectors, f.firstDataSector};
}

// The device sectors after `volume`'s start that belong to it.
std::uint64_t FatExtent(const VolumeFacts& volume) {
  const std::uint64_t own = std::max<std::uint64_t>(volume.totalSectors, volume.reservedSectors);
  return own * DeviceSectorsPerVolumeSector(volume);
}

// A volume that later hits may be copies of: those after `start` and
// before `end` (exclusive; for FAT, `end - start` is its extent).
struct Reach {
  std::uint64_t start;
  std::uint64_t end;
  std::size_t row;  // in the rows marked
  bool Covers(std::uint64_t s) const noexcept { return s - start < end - start; }
};

// The volumes still in reach, in order of their rows. Hits come in order of
// their start, so a volume that ends before one hit ends before every
// later one and is dropped for good: each is looked at a bounded number
// of times, and the first one left is the first row that covers the hit.
class Reaches {
 public:
  void Add(const Reach& r) { live_.push_back(r); }
  const Reach* FirstCovering(std::uint64_t s) {
    while (!live_.empty() && !live_.front().Covers(s)) live_.pop_front();
    return live_.empty() ? nullptr : &live_.front();
  }

 private:
  std::deque<Reach> live_;
};

}  // namespace

void MarkCopies(std::vector<VolumeRow>& rows, std::uint64_t deviceSectors) {
  // Where each UDF volume ends: at the next volume of another kind found
  // after it, at the end of its partition, or at the end of the device.
  std::vector<std::uint64_t> otherAfter(rows.size(), UINT64_MAX);
  for (std::size_t k = rows.size(); k-- > 1;) {
    const VolumeFacts& f = rows[k].facts;
    otherAfter[k - 1] = f.Found() && f.type != VolumeType::VT_UDF ? f.start : otherAfter[k];
  }
  const auto udfEnd = [&](std::size_t v, const VolumeRow& volume) {
    std::uint64_t end = deviceSectors;
    if (volume.partition)
      end = volume.partition->sectors > UINT64_MAX - volume.partition->start
                ? UINT64_MAX
                : volume.partition->start + volume.partition->sectors;
    return std::min(end, otherAfter[v]);
  };

  std::map<FatVolumeKey, Reaches> fat;
  Reaches udf;
  std::vector<VolumeRow> marked;
  marked.reserve(rows.size());
  // Volumes that start where the current row starts: a copy lies after its
  // volume, so they come into reach with the first row after them.
  std::vector<std::pair<std::size_t, std::size_t>> pending;  // (row given, row marked)
  for (std::size_t c = 0; c < rows.size(); ++c) {
    VolumeRow& copy = rows[c];
    const VolumeFacts& hit = copy.facts;
    if (!pending.empty() && marked[pending.front().second].facts.start < hit.start) {
      for (const auto& [given, at] : pending) {
        const VolumeFacts& f = marked[at].facts;
        if (IsFat(f.type)) {
          const std::uint64_t extent = FatExtent(f);
          const std::uint64_t end = extent > UINT64_MAX - f.start ? UINT64_MAX : f.start + extent;
          fat[KeyOf(f)].Add({f.start, end, at});
        } else if (f.type == VolumeType::VT_UDF) {
          udf.Add({f.start, std::max(f.start, udfEnd(given, marked[at])), at});
        }
      }
      pending.clear();
    }
    if (copy.origin == Origin::kScan && hit.Found()) {
      const Reach* of = nullptr;
      if (IsFat(hit.type)) {
        const auto it = fat.find(KeyOf(hit));
        if (it != fat.end()) of = it->second.FirstCovering(hit.start);
      } else if (hit.type == VolumeType::VT_UDF) {
        of = udf.FirstCovering(hit.start);
      }
      if (of != nullptr) {
        const VolumeFacts& f = marked[of->row].facts;
        copy.copyOf = f.start;
        if (f.type == VolumeType::VT_FAT32 && f.backupBootSector != 0 &&
            hit.start - f.start == f.backupBootSector * DeviceSectorsPerVolumeSector(f))
          copy.backupOf = f.start;
        marked.push_back(std::move(copy));
        continue;
      }
    }
    const bool volume = hit.Found() && !copy.copyOf;
    if (volume) pending.emplace_back(c, marked.size());
    // A volume's boot sector or descriptors repeated at every sector after
    // it lie inside it: they become one row of copies.
    if (volume && copy.repeats != 0 && (IsFat(hit.type) || hit.type == VolumeType::VT_UDF)) {
      VolumeRow copies = copy;
      copies.facts.start = hit.start + 1;
      copies.repeats = copy.repeats - 1;
      copies.copyOf = hit.start;
      copies.warnings.clear();
      copy.repeats = 0;
      marked.push_back(std::move(copy));
      marked.push_back(std::move(copies));
      continue;
    }
    marked.push_back(std::move(copy));
  }
  rows = std::move(marked);
}

}  // namespace fatprobe
