#include "VolumeCopies.h"

#include <algorithm>
#include <deque>
#include <map>
#include <tuple>
#include <utility>

namespace fatprobe {

namespace {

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

// Where each UDF volume ends: where its own size ends it, when its
// descriptors gave one; else at the next volume of another kind found
// after it, at the end of its partition, or at the end of the device.
class UdfEnds {
 public:
  UdfEnds(const std::vector<VolumeRow>& rows, std::uint64_t deviceSectors)
      : deviceSectors_(deviceSectors), otherAfter_(rows.size(), UINT64_MAX) {
    for (std::size_t k = rows.size(); k-- > 1;) {
      const VolumeFacts& f = rows[k].facts;
      otherAfter_[k - 1] = f.Found() && f.type != VolumeType::VT_UDF ? f.start : otherAfter_[k];
    }
  }
  // The end of the volume of row `v` (of the rows given), `volume`.
  std::uint64_t Of(std::size_t v, const VolumeRow& volume) const {
    std::uint64_t end = deviceSectors_;
    if (volume.partition)
      end = volume.partition->sectors > UINT64_MAX - volume.partition->start
                ? UINT64_MAX
                : volume.partition->start + volume.partition->sectors;
    end = std::min(end, otherAfter_[v]);
    // The size is in device sectors (the UDF placement measures it so).
    const VolumeFacts& f = volume.facts;
    if (f.totalSectors != 0 && f.totalSectors <= UINT64_MAX - f.start)
      end = std::min(end, f.start + f.totalSectors);
    return end;
  }

 private:
  std::uint64_t deviceSectors_;
  std::vector<std::uint64_t> otherAfter_;
};

// The volumes found so far that later hits may be copies of, by kind.
class VolumeReaches {
 public:
  // The volume of row `at` (of the rows marked), `given` of the rows given.
  void Add(const VolumeFacts& f, std::size_t given, std::size_t at, const UdfEnds& udfEnds,
           const VolumeRow& volume) {
    if (IsFatType(f.type)) {
      const std::uint64_t extent = FatExtent(f);
      const std::uint64_t end = extent > UINT64_MAX - f.start ? UINT64_MAX : f.start + extent;
      fat_[KeyOf(f)].Add({f.start, end, at});
    } else if (f.type == VolumeType::VT_UDF) {
      udf_.Add({f.start, std::max(f.start, udfEnds.Of(given, volume)), at});
    }
  }
  // The first volume in reach that `hit` is a copy of, or null.
  const Reach* CopyOf(const VolumeFacts& hit) {
    if (IsFatType(hit.type)) {
      const auto it = fat_.find(KeyOf(hit));
      return it != fat_.end() ? it->second.FirstCovering(hit.start) : nullptr;
    }
    return hit.type == VolumeType::VT_UDF ? udf_.FirstCovering(hit.start) : nullptr;
  }

 private:
  std::map<FatVolumeKey, Reaches> fat_;
  Reaches udf_;
};

// Marks `copy` as a copy of `volume` (and as its FAT32 backup boot sector
// where it lies there).
void MarkAsCopy(VolumeRow& copy, const VolumeFacts& volume) {
  copy.copyOf = volume.start;
  if (volume.type == VolumeType::VT_FAT32 && volume.backupBootSector != 0 &&
      copy.facts.start - volume.start ==
          volume.backupBootSector * DeviceSectorsPerVolumeSector(volume))
    copy.backupOf = volume.start;
}

}  // namespace

void MarkCopies(std::vector<VolumeRow>& rows, std::uint64_t deviceSectors) {
  const UdfEnds udfEnds(rows, deviceSectors);
  VolumeReaches reaches;
  std::vector<VolumeRow> marked;
  marked.reserve(rows.size());
  // Volumes that start where the current row starts: a copy lies after its
  // volume, so they come into reach with the first row after them.
  std::vector<std::pair<std::size_t, std::size_t>> pending;  // (row given, row marked)
  for (std::size_t c = 0; c < rows.size(); ++c) {
    VolumeRow& copy = rows[c];
    const VolumeFacts& hit = copy.facts;
    if (!pending.empty() && marked[pending.front().second].facts.start < hit.start) {
      for (const auto& [given, at] : pending)
        reaches.Add(marked[at].facts, given, at, udfEnds, marked[at]);
      pending.clear();
    }
    if (copy.origin == Origin::kScan && hit.Found()) {
      if (const Reach* of = reaches.CopyOf(hit)) {
        MarkAsCopy(copy, marked[of->row].facts);
        marked.push_back(std::move(copy));
        continue;
      }
    }
    const bool volume = hit.Found() && !copy.copyOf;
    if (volume) pending.emplace_back(c, marked.size());
    // A volume's boot sector or descriptors repeated at every sector after
    // it lie inside it: they become one row of copies.
    if (volume && copy.repeats != 0 && (IsFatType(hit.type) || hit.type == VolumeType::VT_UDF)) {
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
