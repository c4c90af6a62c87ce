#include "RestoreProposal.h"

#include "HumanSize.h"
#include "Report.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <queue>
#include <set>
#include <utility>

namespace fatprobe {

namespace {

// A GPT made by sfdisk holds 128 entries of 128 bytes after its header,
// in both of its copies.
constexpr std::uint64_t kGptArrayBytes = 128 * 128;

std::string Number(std::uint64_t value) { return std::to_string(value); }

std::string Span(std::uint64_t start, std::uint64_t sectors) {
  return "sectors " + Number(start) + "-" + Number(start + sectors - 1);
}

// A file system the module does not know, found by its signature:
// "ext4 volume at sector 90000: label DATA, UUID ..., 8.0 MiB", with
// libblkid's name where it confirmed it.
std::string DescribeNeighbour(const VolumeRow& row) {
  const std::string type = row.neighbour ? row.neighbour->type : row.signature->guess;
  std::string text = type + " volume at sector " + Number(row.facts.start);
  std::vector<std::string> facts;
  if (row.neighbour && !row.neighbour->label.empty()) facts.push_back("label " + row.neighbour->label);
  if (row.neighbour && !row.neighbour->uuid.empty()) facts.push_back("UUID " + row.neighbour->uuid);
  if (row.signature->sizeBytes != 0) facts.push_back(HumanSize(row.signature->sizeBytes));
  for (std::size_t i = 0; i < facts.size(); ++i) text += (i == 0 ? ": " : ", ") + facts[i];
  return text;
}

// "FAT32 volume at sector 40001: label LOST32, serial DEAD-0032, 40.0 MiB"
std::string DescribeVolume(const VolumeRow& row) {
  if (row.signature && !row.facts.Found()) return DescribeNeighbour(row);
  const VolumeFacts& f = row.facts;
  std::string text = std::string(VolumeTypeName(f.type)) + " volume at sector " + Number(f.start);
  std::vector<std::string> facts;
  if (!row.label.empty()) facts.push_back("label " + row.label);
  else if (IsFatType(f.type)) facts.push_back("no label");
  if (IsFatType(f.type) || f.serialNumber != 0) facts.push_back("serial " + SerialText(f.serialNumber));
  if (IsFatType(f.type))
    facts.push_back(HumanSize(f.totalSectors * f.bytesPerSector) + " (" + Number(f.totalSectors) +
                    " sectors of " + Number(f.bytesPerSector) + " bytes)");
  for (std::size_t i = 0; i < facts.size(); ++i) text += (i == 0 ? ": " : ", ") + facts[i];
  return text;
}

// The device sectors a FAT volume takes, from its own count of its own
// sectors, or a UDF volume where its anchors sized it; 0 when nothing gives
// a size (BitLocker, a UDF volume not sized).
std::uint64_t VolumeSectors(const VolumeFacts& f, std::uint32_t sectorSize) {
  if ((!IsFatType(f.type) && f.type != VolumeType::VT_UDF) || f.totalSectors == 0 || sectorSize == 0) return 0;
  const std::uint64_t bytes = f.totalSectors * std::max<std::uint32_t>(f.bytesPerSector, 1);
  return (bytes + sectorSize - 1) / sectorSize;
}

// The copy that repairs `row`'s boot sector, when it was read from its backup.
std::optional<BootSectorCopy> CopyFor(const VolumeRow& row, std::uint32_t sectorSize) {
  if (!row.bootSectorReadAt || sectorSize == 0) return std::nullopt;
  // A FAT32 boot sector is one of its sectors; an NTFS or exFAT boot record
  // is what its signature says.
  const std::uint64_t bytes = row.signature ? row.signature->bootRecordBytes : row.facts.bytesPerSector;
  const std::uint64_t count = std::max<std::uint64_t>((bytes + sectorSize - 1) / sectorSize, 1);
  const char* volume = row.signature ? SignatureKindName(row.signature->kind) : "FAT32";
  return BootSectorCopy{*row.bootSectorReadAt, row.facts.start, count, volume};
}

struct Candidate {
  const VolumeRow* row;
  std::uint64_t start;
  std::uint64_t sectors;  // 0 until sized
  bool sizeGuessed;       // the module gives no size: up to the next volume
};


// The first row at `start` that is not a copy, among rows sorted by start.
const VolumeRow* RowAt(const std::vector<const VolumeRow*>& rows, std::uint64_t start) {
  auto it = std::lower_bound(rows.begin(), rows.end(), start,
                             [](const VolumeRow* row, std::uint64_t s) { return row->facts.start < s; });
  for (; it != rows.end() && (*it)->facts.start == start; ++it)
    if (!(*it)->copyOf) return *it;
  return nullptr;
}

// " and the N hits alike at every sector to X" for a row that stands for a
// run of identical hits.
std::string RepeatsText(const VolumeRow& row) {
  if (row.repeats == 0) return "";
  return " (and the " + Number(row.repeats) + " alike at every sector to " +
         Number(row.facts.start + row.repeats) + ")";
}

// The partitions kept from the disk's table, which may overlap one another
// and come in any order, asked about by sector: which partition, first in
// the table, holds a sector or starts within a span. Each question costs a
// logarithm of the partitions, so that many hits cost linear work.
class KeptPartitions {
 public:
  explicit KeptPartitions(const std::vector<ProposedPartition>& kept) : kept_(kept) {
    for (std::size_t i = 0; i < kept.size(); ++i) byStart_.push_back(i);
    std::stable_sort(byStart_.begin(), byStart_.end(),
                     [&](std::size_t a, std::size_t b) { return kept[a].start < kept[b].start; });
    for (std::size_t i : byStart_) starts_.push_back(kept[i].start);
    // firstOf_[level][i]: the first in the table of byStart_[i .. i + 2^level).
    firstOf_.push_back(byStart_);
    for (std::size_t width = 1; 2 * width <= byStart_.size(); width *= 2) {
      const std::vector<std::size_t>& below = firstOf_.back();
      std::vector<std::size_t> level(byStart_.size() - 2 * width + 1);
      for (std::size_t i = 0; i < level.size(); ++i)
        level[i] = std::min(below[i], below[i + width]);
      firstOf_.push_back(std::move(level));
    }
  }

  // The first partition in the table that holds sector `s`, for `s` that
  // never decrease from one call to the next.
  const ProposedPartition* Holding(std::uint64_t s) {
    for (; next_ < byStart_.size() && starts_[next_] <= s; ++next_) {
      active_.insert(byStart_[next_]);
      ends_.push({End(kept_[byStart_[next_]]), byStart_[next_]});
    }
    // Those that end before `s` end before every later sector as well.
    while (!ends_.empty() && ends_.top().first <= s) {
      active_.erase(ends_.top().second);
      ends_.pop();
    }
    return active_.empty() ? nullptr : &kept_[*active_.begin()];
  }

  // The first partition in the table that starts in (after, before).
  const ProposedPartition* StartingBetween(std::uint64_t after, std::uint64_t before) const {
    const std::size_t from =
        static_cast<std::size_t>(std::upper_bound(starts_.begin(), starts_.end(), after) -
                                 starts_.begin());
    const std::size_t to =
        static_cast<std::size_t>(std::lower_bound(starts_.begin(), starts_.end(), before) -
                                 starts_.begin());
    if (from >= to) return nullptr;
    std::size_t level = 0;
    while ((std::size_t{2} << level) <= to - from) ++level;
    const std::size_t width = std::size_t{1} << level;
    return &kept_[std::min(firstOf_[level][from], firstOf_[level][to - width])];
  }

  // The first start after `s`, or `none`.
  std::uint64_t StartAfter(std::uint64_t s, std::uint64_t none) const {
    const auto it = std::upper_bound(starts_.begin(), starts_.end(), s);
    return it == starts_.end() ? none : *it;
  }

 private:
  static std::uint64_t End(const ProposedPartition& p) {
    return p.sectors > UINT64_MAX - p.start ? UINT64_MAX : p.start + p.sectors;
  }

  const std::vector<ProposedPartition>& kept_;
  std::vector<std::size_t> byStart_;  // indices into kept_, by start
  std::vector<std::uint64_t> starts_;  // their starts
  std::vector<std::vector<std::size_t>> firstOf_;
  std::size_t next_ = 0;
  std::set<std::size_t> active_;  // those holding the last sector asked about
  std::priority_queue<std::pair<std::uint64_t, std::size_t>,
                      std::vector<std::pair<std::uint64_t, std::size_t>>, std::greater<>>
      ends_;
};

// A neighbour found by its signature, as a candidate when libblkid
// confirmed it; sized by the file system's own fields (which count an NTFS
// volume's backup boot sector), else by libblkid's FSSIZE. A backup, or a
// neighbour left unconfirmed, is named in a note and takes no partition.
std::optional<Candidate> NeighbourCandidate(const VolumeRow& row, RestorePlan& plan) {
  const std::string what = DescribeNeighbour(row) + RepeatsText(row);
  if (row.copyOf) {
    plan.notes.push_back("left out: the " + what + ", a backup of the volume at sector " +
                         Number(*row.copyOf));
    return std::nullopt;
  }
  if (!row.neighbour) {
    plan.notes.push_back("not restored: the " + what +
                         ", unconfirmed (found by its signature only)");
    return std::nullopt;
  }
  if (row.facts.start == 0) {
    plan.notes.push_back("left out: the " + what + ", at sector 0, where the table lies");
    return std::nullopt;
  }
  std::uint64_t bytes = row.signature->sizeBytes;
  if (bytes == 0 && row.neighbour->sizeFromFileSystem) bytes = row.neighbour->sizeBytes;
  const std::uint64_t sectors = (bytes + plan.sectorSize - 1) / plan.sectorSize;
  return Candidate{&row, row.facts.start, sectors, bytes == 0};
}

// The partition types of a neighbour: Linux for ext, basic data (as
// Windows gives NTFS and exFAT) otherwise.
bool IsExtNeighbour(const VolumeRow& row) {
  return row.signature && !row.facts.Found() && row.signature->kind == SignatureKind::kExt;
}

bool Overlaps(std::uint64_t aStart, std::uint64_t aSectors, std::uint64_t bStart,
              std::uint64_t bSectors) {
  return aStart < bStart + bSectors && bStart < aStart + aSectors;
}

void SetGptGeometry(RestorePlan& plan) {
  const std::uint64_t arraySectors = (kGptArrayBytes + plan.sectorSize - 1) / plan.sectorSize;
  plan.firstLba = 2 + arraySectors;
  plan.lastLba = plan.deviceSectors > 2 * (2 + arraySectors) ? plan.deviceSectors - 2 - arraySectors
                                                             : 0;
}

bool FitsGpt(const RestorePlan& plan) {
  if (plan.lastLba < plan.firstLba) return false;
  for (const ProposedPartition& p : plan.partitions)
    if (p.start < plan.firstLba || p.start + p.sectors > plan.lastLba + 1) return false;
  return true;
}

// Assigns the MBR roles: all primary when four or fewer partitions and none
// was logical; else the first (up to three) primary and the rest logical in
// one extended partition, each logical one with a free sector before it for
// its extended boot record. A new partition without that sector is left
// out; false when that happened and a GPT would hold them all.
bool AssignMbrRoles(RestorePlan& plan, bool tryGptFirst) {
  std::vector<ProposedPartition>& parts = plan.partitions;
  const bool keptLogical =
      std::any_of(parts.begin(), parts.end(), [](const ProposedPartition& p) { return p.logical; });
  if (parts.size() <= 4 && !keptLogical) return true;
  std::size_t primaries = 3;
  for (std::size_t i = 0; i < parts.size(); ++i)
    if (parts[i].logical) {
      primaries = std::min(primaries, i);
      break;
    }
  primaries = std::min(primaries, parts.size());
  std::vector<ProposedPartition> placed(parts.begin(), parts.begin() + primaries);
  std::vector<std::string> leftOut;
  for (std::size_t i = primaries; i < parts.size(); ++i) {
    ProposedPartition p = parts[i];
    // Sector 0 holds the MBR; each extended boot record lies in the sector
    // before its logical partition.
    const std::uint64_t usedEnd = placed.empty() ? 1 : placed.back().start + placed.back().sectors;
    if (p.start <= usedEnd && !p.kept) {
      leftOut.push_back("left out: the " + p.comments.front() +
                        ": a fifth or later partition on an MBR must be logical, and no free "
                        "sector lies before it for the extended boot record it needs");
      continue;
    }
    p.logical = true;
    placed.push_back(std::move(p));
  }
  if (!leftOut.empty() && tryGptFirst) return false;
  parts = std::move(placed);
  for (std::string& note : leftOut) plan.notes.push_back(std::move(note));
  for (const ProposedPartition& p : parts) {
    if (!p.logical) continue;
    if (!plan.extendedStart) plan.extendedStart = p.start - 1;
    plan.extendedSectors = p.start + p.sectors - *plan.extendedStart;
  }
  return true;
}


std::uint64_t EndOf(const ProposedPartition& p) {
  return p.sectors > UINT64_MAX - p.start ? UINT64_MAX : p.start + p.sectors;
}

void SortByStart(std::vector<ProposedPartition>& parts) {
  std::stable_sort(parts.begin(), parts.end(),
                   [](const ProposedPartition& a, const ProposedPartition& b) {
                     return a.start < b.start;
                   });
}

void LeaveOut(RestorePlan& plan, const ProposedPartition& p, const std::string& why) {
  plan.notes.push_back("left out: the " + p.comments.front() + ": " + why);
}

// The kept MBR as it was read, and the volumes found placed around it: a
// logical partition only inside the extended partition, after its kept
// logical ones (a logical partition before them would renumber them) and
// with room before it for the extended boot record sfdisk writes there (a
// megabyte, as sfdisk aligns it); a primary one only in a free slot.
void PlaceInKeptMbr(RestorePlan& plan, const PartitionLayout& layout,
                    std::vector<ProposedPartition> kept, std::vector<ProposedPartition> added) {
  plan.labelId = DiskSignatureText(layout.diskSignature);
  bool slotUsed[5] = {};
  for (const ProposedPartition& k : kept)
    if (!k.logical && k.number >= 1 && k.number <= 4) slotUsed[k.number] = true;
  std::uint64_t extStart = 0, extEnd = 0;
  std::uint64_t usedInExtended = 0;  // the end of the last logical partition or EBR
  int nextLogical = 5;
  bool anyLogical = false;
  const ExtendedPartition* const extended = FirstExtended(layout);
  const bool hasExtended = extended != nullptr;
  if (hasExtended) {
    const ExtendedPartition& e = *extended;
    plan.extendedStart = e.start;
    plan.extendedSectors = e.sectors;
    plan.extendedNumber = e.slot;
    plan.extendedType = e.mbrType;
    plan.extendedKept = true;
    slotUsed[e.slot] = true;
    extStart = e.start;
    extEnd = e.sectors > UINT64_MAX - e.start ? UINT64_MAX : e.start + e.sectors;
    usedInExtended = extStart + 1;
    for (std::uint64_t ebr : layout.ebrSectors) usedInExtended = std::max(usedInExtended, ebr + 1);
    for (const ProposedPartition& k : kept) {
      if (!k.logical) continue;
      anyLogical = true;
      nextLogical = std::max(nextLogical, k.number + 1);
      usedInExtended = std::max(usedInExtended, EndOf(k));
    }
  }
  const std::uint64_t grain = std::max<std::uint64_t>((1u << 20) / plan.sectorSize, 1);
  std::size_t count = kept.size();
  plan.partitions = std::move(kept);
  for (ProposedPartition& p : added) {
    const std::uint64_t end = EndOf(p);
    if (hasExtended && p.start >= extStart && p.start < extEnd) {
      if (end > extEnd) {
        LeaveOut(plan, p, "it reaches past the end of the extended partition it starts in");
        continue;
      }
      if (p.start < usedInExtended) {
        LeaveOut(plan, p,
                 "it lies before a kept logical partition or extended boot record; a logical "
                 "partition there would renumber the kept ones");
        continue;
      }
      if (anyLogical && p.start - usedInExtended < grain) {
        LeaveOut(plan, p, "no room lies before it for the extended boot record sfdisk writes");
        continue;
      }
      if (count >= kMaxDosPartitions) {
        LeaveOut(plan, p, "sfdisk writes at most " + Number(kMaxDosPartitions) +
                              " partitions on a dos label");
        continue;
      }
      p.logical = true;
      p.number = nextLogical++;
      anyLogical = true;
      usedInExtended = end;
    } else if (hasExtended && p.start < extStart && end > extStart) {
      LeaveOut(plan, p, "it overlaps the extended partition kept");
      continue;
    } else {
      int slot = 1;
      while (slot <= 4 && slotUsed[slot]) ++slot;
      if (slot > 4) {
        LeaveOut(plan, p,
                 "the four primary slots of the disk's MBR are taken by partitions that are kept "
                 "as they were; only a new table (another label) would hold it");
        continue;
      }
      slotUsed[slot] = true;
      p.number = slot;
    }
    ++count;
    plan.partitions.push_back(std::move(p));
  }
  SortByStart(plan.partitions);
}

// The kept GPT's entries keep their numbers; the volumes found take the
// numbers after the last kept one, then any free one.
void NumberInKeptGpt(RestorePlan& plan, const PartitionLayout& layout,
                     std::vector<ProposedPartition> kept, std::vector<ProposedPartition> added) {
  plan.labelId = layout.diskGuid;
  std::set<int> used;
  int next = 1;
  for (const ProposedPartition& k : kept) {
    used.insert(k.number);
    next = std::max(next, k.number + 1);
  }
  int lowest = 1;
  plan.partitions = std::move(kept);
  for (ProposedPartition& p : added) {
    int number = next <= kGptEntries ? next++ : 0;
    if (number == 0) {
      while (lowest <= kGptEntries && used.count(lowest) != 0) ++lowest;
      if (lowest > kGptEntries) {
        LeaveOut(plan, p, "the " + Number(kGptEntries) + " entries of the GPT are taken");
        continue;
      }
      number = lowest;
    }
    used.insert(number);
    p.number = number;
    plan.partitions.push_back(std::move(p));
  }
  SortByStart(plan.partitions);
}

// A new table's numbers by start: primaries from 1, the extended
// partition in the next slot, logical partitions from 5; GPT entries from 1.
void NumberByStart(RestorePlan& plan) {
  int primary = 1, logical = 5, entry = 1;
  for (ProposedPartition& p : plan.partitions) {
    if (plan.label == TableKind::kGpt) {
      p.number = entry++;
    } else if (p.logical) {
      p.number = logical++;
    } else {
      p.number = primary++;
    }
  }
  if (plan.extendedStart) plan.extendedNumber = primary;
}

// What sfdisk would refuse, marked so that the script writes it as a
// comment: a start at sector 0, a partition past the end of the disk or
// outside a GPT's usable sectors, fields wider than a dos entry's 32 bits,
// numbers the label has no entry for, overlaps (logical partitions among
// themselves, inside the extended partition, each after a sector for its
// extended boot record).
void CheckAsSfdisk(RestorePlan& plan) {
  const bool gpt = plan.label == TableKind::kGpt;
  const auto problem = [&](std::uint64_t start, std::uint64_t sectors) -> std::string {
    const std::uint64_t end = sectors > UINT64_MAX - start ? UINT64_MAX : start + sectors;
    if (sectors == 0) return "it has no sectors";
    if (start == 0) return "it starts at sector 0, where the table lies";
    if (end > plan.deviceSectors) return "it reaches past the end of the disk";
    if (gpt && (start < plan.firstLba || end > plan.lastLba + 1))
      return "it lies outside the sectors a GPT gives to partitions (" + Number(plan.firstLba) +
             "-" + Number(plan.lastLba) + ")";
    if (!gpt && (start >= kMbrLimitSectors || sectors >= kMbrLimitSectors))
      return "its start or size does not fit the 32 bits of an MBR entry";
    return {};
  };
  std::uint64_t extStart = 0, extEnd = 0;
  bool extendedOk = false;
  if (!gpt && plan.extendedStart) {
    extStart = *plan.extendedStart;
    extEnd = extStart + std::min(plan.extendedSectors, UINT64_MAX - extStart);
    extendedOk = problem(extStart, plan.extendedSectors).empty();
  }
  std::uint64_t primaryEnd = 0, logicalEnd = extStart + 1;
  bool extendedPassed = false, firstLogical = true;
  std::set<int> numbers;
  for (ProposedPartition& p : plan.partitions) {
    // The extended partition takes its place among the primaries by start.
    if (!gpt && extendedOk && !extendedPassed && extStart < p.start + (p.logical ? 1 : 0)) {
      extendedPassed = true;
      if (extStart < primaryEnd) extendedOk = false;
      else primaryEnd = extEnd;
    }
    std::string why = problem(p.start, p.sectors);
    if (why.empty() && !numbers.insert(p.number).second) why = "its number is taken";
    if (why.empty() && gpt && (p.number < 1 || p.number > kGptEntries))
      why = "a GPT that sfdisk makes has " + Number(kGptEntries) + " entries";
    if (why.empty() && !gpt && p.logical) {
      if (!extendedOk) why = "the extended partition that would hold it cannot be written";
      else if (p.start <= extStart || EndOf(p) > extEnd)
        why = "it does not lie inside the extended partition";
      else if (p.start < logicalEnd + (firstLogical ? 0 : 1))
        why = "it overlaps another partition or the extended boot record before it";
      if (why.empty()) {
        logicalEnd = EndOf(p);
        firstLogical = false;
      }
    } else if (why.empty() && !gpt) {
      if (p.number < 1 || p.number > 4) why = "an MBR has four primary entries";
      else if (p.start < primaryEnd) why = "it overlaps another partition";
      if (why.empty()) primaryEnd = EndOf(p);
    } else if (why.empty()) {
      if (p.start < primaryEnd) why = "it overlaps another partition";
      else primaryEnd = EndOf(p);
    }
    if (!why.empty()) {
      p.omitted = why;
      numbers.erase(p.number);
    }
  }
  if (!gpt && plan.extendedStart && !extendedOk) plan.extendedStart.reset();
}

}  // namespace

std::uint8_t MbrTypeFor(VolumeType type, std::uint64_t start, std::uint64_t sectors,
                        std::uint32_t sectorSize) noexcept {
  const bool beyondChs = start + sectors > kChsLimitSectors;
  switch (type) {
    case VolumeType::VT_FAT12:
      return 0x01;
    case VolumeType::VT_FAT16:
      if (beyondChs) return 0x0E;
      return sectors * sectorSize < kSmallFat16Bytes ? 0x04 : 0x06;
    case VolumeType::VT_FAT32:
      return beyondChs ? 0x0C : 0x0B;
    default:
      // BitLocker and UDF volumes: the type Windows gives them on MBR disks.
      return 0x07;
  }
}

RestorePlan PlanRestore(const PartitionLayout& read, const std::vector<VolumeRow>& rows,
                        std::uint64_t deviceSectors, std::uint32_t sectorSize,
                        const RestoreOptions& options) {
  const PartitionLayout none;
  const PartitionLayout& layout = options.ignoreTable ? none : read;
  RestorePlan plan;
  plan.sectorSize = sectorSize == 0 ? 512 : sectorSize;
  plan.deviceSectors = deviceSectors;
  SetGptGeometry(plan);

  // The rows by start, as fatprobe gives them (sorting keeps that order).
  std::vector<const VolumeRow*> byStart;
  byStart.reserve(rows.size());
  for (const VolumeRow& row : rows) byStart.push_back(&row);
  std::stable_sort(byStart.begin(), byStart.end(), [](const VolumeRow* a, const VolumeRow* b) {
    return a->facts.start < b->facts.start;
  });

  // The table read from the disk, kept as it is.
  std::vector<ProposedPartition> kept;
  for (const Partition& p : layout.partitions) {
    ProposedPartition k;
    k.number = p.number;
    k.uuid = p.uniqueGuid;
    k.attributes = p.attributes;
    k.bootable = p.bootable;
    k.start = p.start;
    k.sectors = p.sectors;
    k.mbrType = p.mbrType;
    k.gptType = layout.kind == TableKind::kGpt ? p.typeGuid : kGptBasicData;
    k.gptName = p.name;
    k.kept = true;
    k.logical = p.logical;
    const VolumeRow* row = RowAt(byStart, p.start);
    k.comments.push_back("partition " + Number(p.number) + " of the disk's table, kept: " +
                         (row != nullptr && row->facts.Found() ? DescribeVolume(*row)
                                                               : "no volume fatprobe knows"));
    if (row != nullptr) k.bootSectorCopy = CopyFor(*row, plan.sectorSize);
    kept.push_back(std::move(k));
  }

  // The volumes found outside it, and the hits left out.
  KeptPartitions keptIndex(kept);
  std::vector<Candidate> found;
  for (const VolumeRow* given : byStart) {
    const VolumeRow& row = *given;
    const VolumeFacts& f = row.facts;
    if (!f.Found() && row.signature && row.origin == Origin::kScan) {
      const std::optional<Candidate> c = NeighbourCandidate(row, plan);
      if (!c) continue;
      if (const ProposedPartition* inside = keptIndex.Holding(c->start)) {
        plan.notes.push_back("left out: the " + DescribeVolume(row) +
                             ", which lies inside a partition kept (" +
                             Span(inside->start, inside->sectors) + ")");
        if (auto copy = CopyFor(row, plan.sectorSize)) plan.bootSectorCopies.push_back(*copy);
      } else {
        found.push_back(*c);
      }
      continue;
    }
    if (!f.Found()) {
      // A neighbour filling the disk, read from its backup: no partition,
      // but its repair.
      if (row.signature && row.origin == Origin::kDisk && row.bootSectorReadAt) {
        plan.notes.push_back("left out: the " + DescribeNeighbour(row) +
                             ", which fills the disk from its first sector, where a table "
                             "would lie: it needs none");
        if (auto copy = CopyFor(row, plan.sectorSize)) plan.bootSectorCopies.push_back(*copy);
      }
      continue;
    }
    if (row.copyOf) {
      plan.notes.push_back(
          "left out: the " + std::string(VolumeTypeName(f.type)) + " hit at sector " +
          Number(f.start) + RepeatsText(row) + ", " +
          (row.backupOf ? "the backup boot sector" : "a copy of the descriptors") +
          " of the volume at sector " + Number(*row.copyOf));
      continue;
    }
    if (row.origin == Origin::kDisk) {
      plan.notes.push_back("left out: the " + DescribeVolume(row) +
                           ", which fills the disk from its first sector, where a table "
                           "would lie: it needs none");
      if (auto copy = CopyFor(row, plan.sectorSize)) plan.bootSectorCopies.push_back(*copy);
      continue;
    }
    // Without the table, the volumes at its partitions' starts are found
    // volumes like the rest.
    if (row.origin != Origin::kScan && !(options.ignoreTable && row.origin == Origin::kPartition))
      continue;
    if (!found.empty() && found.back().start == f.start) continue;
    const ProposedPartition* inside = keptIndex.Holding(f.start);
    if (inside != nullptr) {
      plan.notes.push_back("left out: the " + DescribeVolume(row) + RepeatsText(row) +
                           ", which lies inside a partition kept (" +
                           Span(inside->start, inside->sectors) + ")");
      if (auto copy = CopyFor(row, plan.sectorSize)) plan.bootSectorCopies.push_back(*copy);
      continue;
    }
    if (f.start == 0) {
      plan.notes.push_back("left out: the " + DescribeVolume(row) +
                           ", at sector 0, where the table lies");
      if (auto copy = CopyFor(row, plan.sectorSize)) plan.bootSectorCopies.push_back(*copy);
      continue;
    }
    const std::uint64_t sectors = VolumeSectors(f, plan.sectorSize);
    found.push_back({&row, f.start, sectors, sectors == 0});
  }

  // A volume without a size of its own reaches to the next volume or
  // partition, or to the end of the device.
  for (std::size_t i = 0; i < found.size(); ++i) {
    if (!found[i].sizeGuessed) continue;
    std::uint64_t end = keptIndex.StartAfter(found[i].start, deviceSectors);
    end = std::min(end, deviceSectors);
    if (i + 1 < found.size()) end = std::min(end, found[i + 1].start);
    found[i].sectors = end - found[i].start;
  }

  // The label: GPT where the disk had one, where sector 0 still says it had
  // one (a protective MBR whose GPT is lost is never made a DOS disk), or
  // where the MBR cannot address a volume; or the label asked for.
  plan.label = layout.kind == TableKind::kGpt || layout.protectiveMbr ? TableKind::kGpt
                                                                      : TableKind::kMbr;
  const bool forced = options.label == TableKind::kMbr || options.label == TableKind::kGpt;
  if (forced) {
    plan.label = options.label;
    plan.notes.push_back(std::string("label ") + (plan.label == TableKind::kGpt ? "gpt" : "dos") +
                         ": asked for with --sfdisk-label");
  }
  if (!forced && layout.kind == TableKind::kGpt)
    plan.notes.insert(plan.notes.begin(),
                      std::string("label gpt: the disk has a GPT") +
                          (layout.gptBackupUsed ? " (read from its backup copy)" : ""));
  else if (!forced && layout.protectiveMbr)
    plan.notes.insert(plan.notes.begin(),
                      "label gpt: sector 0 holds a protective MBR (a type EE entry), so the disk "
                      "is a GPT disk, though no GPT on it could be read");
  for (const Candidate& c : found) {
    if (!forced && plan.label == TableKind::kMbr &&
        c.start + std::min(c.sectors, deviceSectors) > kMbrLimitSectors) {
      plan.label = TableKind::kGpt;
      plan.notes.insert(plan.notes.begin(),
                        "label gpt: the " + DescribeVolume(*c.row) + " ends beyond sector " +
                            Number(kMbrLimitSectors) + ", past what an MBR entry addresses");
    }
  }

  // Sized against the usable sectors, and overlaps left out (the volume
  // found first keeps its place).
  std::vector<ProposedPartition> added;
  // The candidates ascend and those added do not overlap: an added
  // partition that ends before one candidate ends before all later ones.
  std::size_t firstLive = 0;
  for (const Candidate& c : found) {
    const VolumeRow& row = *c.row;
    const std::uint64_t limit = plan.label == TableKind::kGpt ? plan.lastLba + 1 : deviceSectors;
    if (plan.label == TableKind::kGpt && (c.start < plan.firstLba || c.start >= limit)) {
      plan.notes.push_back("left out: the " + DescribeVolume(row) +
                           ", which lies where the GPT keeps its own sectors");
      continue;
    }
    if (c.start >= deviceSectors) continue;
    ProposedPartition p;
    p.start = c.start;
    p.sectors = std::min(c.sectors, limit - c.start);
    p.comments.push_back(DescribeVolume(row) + ", found by the scan");
    p.bootSectorCopy = CopyFor(row, plan.sectorSize);
    if (row.repeats != 0)
      p.comments.push_back("the same hit repeats at every sector to " +
                           Number(row.facts.start + row.repeats) + ", inside it");
    if (c.sizeGuessed)
      p.comments.push_back("its size is not recorded where fatprobe reads: the partition "
                           "reaches to the next volume or the end of the usable sectors");
    else if (p.sectors < c.sectors)
      p.comments.push_back("cut to " + Number(p.sectors) + " sectors: the volume's " +
                           Number(c.sectors) + " reach past the end of the usable sectors");
    while (firstLive < added.size() &&
           added[firstLive].start + added[firstLive].sectors <= p.start)
      ++firstLive;
    const ProposedPartition* overlap =
        firstLive < added.size() && Overlaps(added[firstLive].start, added[firstLive].sectors,
                                             p.start, p.sectors)
            ? &added[firstLive]
            : nullptr;
    // No partition kept holds the candidate's start, so one it overlaps
    // starts inside it.
    const ProposedPartition* overlapKept = keptIndex.StartingBetween(p.start, p.start + p.sectors);
    if (overlapKept != nullptr || overlap != nullptr) {
      const ProposedPartition& other = overlapKept != nullptr ? *overlapKept : *overlap;
      plan.notes.push_back("left out: the " + DescribeVolume(row) + " (" +
                           Span(p.start, p.sectors) + "), which overlaps the partition at " +
                           Span(other.start, other.sectors));
      continue;
    }
    p.mbrType = IsExtNeighbour(row) ? kMbrLinux
                                    : MbrTypeFor(row.facts.type, p.start, p.sectors, plan.sectorSize);
    p.gptType = IsExtNeighbour(row) ? kGptLinuxFileSystem : kGptBasicData;
    added.push_back(std::move(p));
  }

  if (plan.label == TableKind::kMbr && layout.kind == TableKind::kMbr) {
    PlaceInKeptMbr(plan, layout, std::move(kept), std::move(added));
  } else if (plan.label == TableKind::kGpt && layout.kind == TableKind::kGpt) {
    NumberInKeptGpt(plan, layout, std::move(kept), std::move(added));
  } else {
    // No table kept as it was (none read, or another label asked for):
    // the partitions take numbers by start.
    plan.partitions = std::move(kept);
    for (ProposedPartition& p : added) plan.partitions.push_back(std::move(p));
    std::stable_sort(plan.partitions.begin(), plan.partitions.end(),
                     [](const ProposedPartition& a, const ProposedPartition& b) {
                       return a.start < b.start;
                     });
    if (layout.kind != TableKind::kNone && !plan.partitions.empty())
      plan.notes.push_back("the disk's partitions are numbered anew by start for this label");
    for (ProposedPartition& p : plan.partitions) {
      if (p.mbrType == 0) p.mbrType = 0x07;  // a GPT partition on a dos label
      if (layout.kind == TableKind::kMbr) p.gptType = kGptBasicData;
      p.logical = false;
      p.uuid.clear();
      p.attributes = 0;
      p.bootable = p.bootable && plan.label == TableKind::kMbr;
    }
    if (plan.label == TableKind::kMbr && !forced && plan.partitions.size() > kMaxDosPartitions &&
        FitsGpt(plan)) {
      plan.label = TableKind::kGpt;
      plan.notes.insert(plan.notes.begin(),
                        "label gpt: more than " + Number(kMaxDosPartitions) +
                            " partitions, more than sfdisk writes on a dos label");
    }
    if (plan.label == TableKind::kMbr) {
      const bool canGpt = !forced && layout.kind == TableKind::kNone && FitsGpt(plan);
      if (!AssignMbrRoles(plan, canGpt)) {
        plan.label = TableKind::kGpt;
        plan.notes.insert(plan.notes.begin(),
                          "label gpt: more than four partitions, and some lie with no free sector "
                          "before them for the extended boot record a logical partition needs");
      } else if (plan.extendedStart) {
        plan.notes.insert(plan.notes.begin(),
                          "label dos: more than four partitions, so the later ones are logical "
                          "partitions in one extended partition");
      }
    }
    NumberByStart(plan);
  }
  // An MBR of no partitions keeps its disk signature as well.
  if (plan.label == TableKind::kMbr && plan.labelId.empty() && layout.hasDiskSignature)
    plan.labelId = DiskSignatureText(layout.diskSignature);
  CheckAsSfdisk(plan);
  plan.writesNoTable = plan.partitions.empty() && layout.kind == TableKind::kNone &&
                       options.label == TableKind::kNone;
  plan.lostVolumes = 0;
  for (const ProposedPartition& p : plan.partitions)
    if (!p.kept && p.omitted.empty()) ++plan.lostVolumes;
  return plan;
}

}  // namespace fatprobe
