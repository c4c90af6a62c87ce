#include "RestoreProposal.h"

#include "HumanSize.h"
#include "Report.h"
#include "RestoreCheck.h"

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

// The copy that repairs `row`'s boot sector, when it was read from its
// backup: a FAT32 volume's backup boot region (its boot sector, FSInfo
// sector and the sector after) over its first three sectors, an NTFS or
// exFAT volume's boot record as its signature measures it, in whole device
// sectors. `sectors` is the volume's own (within the device).
std::optional<BootSectorCopy> CopyFor(const VolumeRow& row, std::uint32_t sectorSize,
                                      std::uint64_t sectors) {
  if (!row.bootSectorReadAt || sectorSize == 0) return std::nullopt;
  const std::uint64_t bytes =
      row.signature ? row.signature->bootRecordBytes : 3ull * row.facts.bytesPerSector;
  // A boot record that ends inside a device sector cannot be copied by
  // whole device sectors without taking what follows it along.
  if (bytes == 0 || bytes % sectorSize != 0) return std::nullopt;
  const char* volume = row.signature ? SignatureKindName(row.signature->kind) : "FAT32";
  return BootSectorCopy{*row.bootSectorReadAt, row.facts.start, bytes / sectorSize, volume,
                        {row.facts.start, sectors}};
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

// What the check needs of the disk: every volume found (sized by its own
// fields, or up to the next volume or partition where nothing gives a
// size), the partitions of the table read unless it is ignored, and the
// sectors that table holds now.
void DescribeDisk(RestorePlan& plan, const PartitionLayout& read,
                  const std::vector<const VolumeRow*>& byStart, bool ignoreTable) {
  plan.grainSectors = std::max<std::uint64_t>((1u << 20) / plan.sectorSize, 1);
  plan.tableRead = read.kind == TableKind::kGpt || read.protectiveMbr ? TableKind::kGpt : read.kind;
  for (const TableStructure& t : read.structures) plan.tableSectors.push_back({t.start, t.sectors});
  if (read.kind != TableKind::kNone || read.protectiveMbr) plan.tableSectors.push_back({0, 1});
  std::vector<std::uint64_t> partitionStarts;
  for (const Partition& p : read.partitions) {
    if (!ignoreTable) plan.readPartitions.push_back({p.start, p.sectors});
    partitionStarts.push_back(p.start);
  }
  std::sort(partitionStarts.begin(), partitionStarts.end());
  std::vector<const VolumeRow*> volumes;
  for (const VolumeRow* row : byStart)
    if (!row->copyOf && (row->facts.Found() || row->signature) &&
        row->facts.start < plan.deviceSectors)
      volumes.push_back(row);
  for (std::size_t i = 0; i < volumes.size(); ++i) {
    const VolumeRow& row = *volumes[i];
    const std::uint64_t start = row.facts.start;
    std::uint64_t sectors = 0;
    if (row.facts.Found()) {
      sectors = VolumeSectors(row.facts, plan.sectorSize);
    } else {
      std::uint64_t bytes = row.signature->sizeBytes;
      if (bytes == 0 && row.neighbour && row.neighbour->sizeFromFileSystem)
        bytes = row.neighbour->sizeBytes;
      sectors = bytes / plan.sectorSize + (bytes % plan.sectorSize != 0);
    }
    if (sectors == 0) {
      std::uint64_t end = plan.deviceSectors;
      for (std::size_t j = i + 1; j < volumes.size(); ++j)
        if (volumes[j]->facts.start > start) {
          end = volumes[j]->facts.start;
          break;
        }
      const auto next = std::upper_bound(partitionStarts.begin(), partitionStarts.end(), start);
      if (next != partitionStarts.end()) end = std::min(end, *next);
      sectors = end - start;
    }
    sectors = std::min(sectors, plan.deviceSectors - start);
    const std::string type = row.facts.Found() ? VolumeTypeName(row.facts.type)
                             : row.neighbour   ? row.neighbour->type
                                               : row.signature->guess;
    plan.volumes.push_back({{start, sectors}, "the " + type + " volume at " + Span(start, sectors)});
  }
}

// The volumes found and the partitions read, for the planner's questions
// of where a table structure may go.
class Occupancy {
 public:
  explicit Occupancy(const RestorePlan& plan) : index_(Spans(plan)) {
    std::vector<SectorSpan> now = plan.tableSectors;
    std::sort(now.begin(), now.end(),
              [](const SectorSpan& a, const SectorSpan& b) { return a.start < b.start; });
    for (const SectorSpan& t : now) {
      if (t.sectors == 0) continue;
      if (!tableNow_.empty() && t.start <= tableNow_.back().End())
        tableNow_.back().sectors = std::max(tableNow_.back().End(), t.End()) - tableNow_.back().start;
      else
        tableNow_.push_back(t);
    }
  }

  // True when a table structure that sfdisk may put anywhere in `span`
  // meets no volume found or partition read, the sectors of the table read
  // aside.
  bool Free(const SectorSpan& span) const {
    return index_.FirstMet(span, tableNow_).second == nullptr;
  }

 private:
  static std::vector<VolumeExtent> Spans(const RestorePlan& plan) {
    std::vector<VolumeExtent> all = plan.volumes;
    for (const SectorSpan& p : plan.readPartitions) all.push_back({p, "a partition"});
    return all;
  }

  SpanIndex index_;
  std::vector<SectorSpan> tableNow_;
};

void SetGptGeometry(RestorePlan& plan) {
  const std::uint64_t arraySectors = (kGptArrayBytes + plan.sectorSize - 1) / plan.sectorSize;
  plan.firstLba = 2 + arraySectors;
  plan.lastLba = plan.deviceSectors > 2 * (2 + arraySectors) ? plan.deviceSectors - 2 - arraySectors
                                                             : 0;
}

// True when a GPT holds every partition in its usable sectors, and its
// headers and entries, at both ends, meet no volume found.
bool FitsGpt(const RestorePlan& plan, const Occupancy& occupied) {
  if (plan.lastLba < plan.firstLba) return false;
  for (const ProposedPartition& p : plan.partitions)
    if (p.start < plan.firstLba || p.start + p.sectors > plan.lastLba + 1) return false;
  return occupied.Free({0, plan.firstLba}) &&
         occupied.Free({plan.lastLba + 1, plan.deviceSectors - plan.lastLba - 1});
}

// Assigns the MBR roles: all primary when four or fewer partitions and none
// was logical; else the first (up to three) primary and the rest logical in
// one extended partition that starts a sector before the first of them, so
// that sfdisk writes each extended boot record in the sector before its
// partition; a new partition whose sector there holds a volume is left
// out. Where that leaves fewer than four, the first four are primaries and
// the rest left out. False when a partition was left out and a GPT would
// hold them all (`tryGptFirst`).
bool AssignMbrRoles(RestorePlan& plan, bool tryGptFirst, const Occupancy& occupied) {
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
  const char* const why =
      ": a fifth or later partition on an MBR must be logical, and the sector before it, where "
      "its extended boot record would go, is not free";
  for (std::size_t i = primaries; i < parts.size(); ++i) {
    ProposedPartition p = parts[i];
    // Sector 0 holds the MBR; each extended boot record lies in the sector
    // before its logical partition, outside every volume found.
    const std::uint64_t usedEnd = placed.empty() ? 1 : placed.back().start + placed.back().sectors;
    if ((p.start <= usedEnd || !occupied.Free({p.start - 1, 1})) && !p.kept) {
      leftOut.push_back("left out: the " + p.comments.front() + why);
      continue;
    }
    p.logical = true;
    placed.push_back(std::move(p));
  }
  if (!leftOut.empty() && tryGptFirst) return false;
  if (!leftOut.empty() && !keptLogical && placed.size() < 4) {
    placed.assign(parts.begin(), parts.begin() + 4);
    leftOut.clear();
    for (std::size_t i = 4; i < parts.size(); ++i)
      leftOut.push_back("left out: the " + parts[i].comments.front() + why);
  }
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
// with the sectors where sfdisk would write its extended boot record (up
// to a grain before it) free of every volume found; a primary one only in
// a free slot.
void PlaceInKeptMbr(RestorePlan& plan, const PartitionLayout& layout,
                    std::vector<ProposedPartition> kept, std::vector<ProposedPartition> added,
                    const Occupancy& occupied) {
  plan.labelId = DiskSignatureText(layout.diskSignature);
  bool slotUsed[5] = {};
  for (const ProposedPartition& k : kept)
    if (!k.logical && k.number >= 1 && k.number <= 4) slotUsed[k.number] = true;
  std::uint64_t extStart = 0, extEnd = 0;
  std::uint64_t usedInExtended = 0;  // the end of the last logical partition or EBR
  int nextLogical = 5;
  bool anyLogical = false;
  std::uint64_t firstLogical = 0;  // the start of the lowest-numbered logical partition
  int firstNumber = INT32_MAX;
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
      if (k.number < firstNumber) {
        firstNumber = k.number;
        firstLogical = k.start;
      }
      usedInExtended = std::max(usedInExtended, EndOf(k));
    }
  }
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
      const SectorSpan ebr = anyLogical
                                 ? EbrWindow(extStart, firstLogical, p.start, plan.grainSectors)
                                 : SectorSpan{extStart, 1};
      if (!occupied.Free(ebr)) {
        LeaveOut(plan, p,
                 "the sectors before it where sfdisk would write its extended boot record (" +
                     Span(ebr.start, ebr.sectors) + ") are not free");
        continue;
      }
      if (count >= kMaxDosPartitions) {
        LeaveOut(plan, p, "sfdisk writes at most " + Number(kMaxDosPartitions) +
                              " partitions on a dos label");
        continue;
      }
      p.logical = true;
      p.number = nextLogical++;
      if (!anyLogical) firstLogical = p.start;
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

// The partitions of the disk's table that the table written drops or
// changes, one line each in `plan.changes`; true when one is dropped.
bool RecordChanges(RestorePlan& plan, const PartitionLayout& read, const RestoreOptions& options) {
  const auto named = [](const Partition& p) {
    return "partition " + Number(static_cast<std::uint64_t>(p.number)) + " of the disk's table (" +
           Span(p.start, p.sectors) + ")";
  };
  if (options.ignoreTable) {
    for (const Partition& p : read.partitions)
      plan.changes.push_back(named(p) + " is dropped: --ignore-table plans as if the disk had none");
    return !read.partitions.empty();
  }
  bool removes = false;
  const bool gpt = plan.label == TableKind::kGpt;
  // The extended partitions: a dos label holds the first, where sfdisk
  // takes it; a GPT none.
  for (std::size_t i = 0; i < read.extendedPartitions.size(); ++i) {
    const ExtendedPartition& e = read.extendedPartitions[i];
    std::string why;
    if (gpt) why = "a GPT has no extended partition";
    else if (i != 0) why = "a dos label holds one extended partition";
    else if (!plan.extendedKept || !plan.extendedStart)
      why = e.start + e.sectors > plan.deviceSectors ? "it reaches past the end of the disk"
                                                     : "sfdisk would refuse it";
    if (why.empty()) continue;
    plan.changes.push_back("partition " + Number(static_cast<std::uint64_t>(e.slot)) +
                           " of the disk's table (the extended partition, " +
                           Span(e.start, e.sectors) + ") is dropped: " + why);
    removes = removes || !gpt;
  }
  for (const ProposedPartition& k : plan.partitions) {
    if (!k.kept) continue;
    const auto was = std::find_if(read.partitions.begin(), read.partitions.end(),
                                  [&](const Partition& p) {
                                    return p.number == k.keptNumber && p.start == k.start;
                                  });
    if (was == read.partitions.end()) continue;
    if (!k.omitted.empty()) {
      plan.changes.push_back(named(*was) + " is dropped: " + k.omitted);
      removes = true;
      continue;
    }
    std::vector<std::string> what;
    if (k.number != was->number)
      what.push_back("becomes partition " + Number(static_cast<std::uint64_t>(k.number)));
    if (gpt && read.kind == TableKind::kGpt) {
      if ((was->attributes & kUnspelledGptAttributes) != 0)
        what.push_back("loses its attribute bits 3-47, which sfdisk cannot write");
    } else if (gpt) {
      what.push_back("takes the basic data type");
    } else if (read.kind == TableKind::kGpt) {
      char type[8];
      std::snprintf(type, sizeof type, "%x", static_cast<unsigned>(k.mbrType));
      what.push_back(std::string("takes MBR type ") + type +
                     " and loses its GPT type, GUID, name and attributes");
    }
    if (what.empty()) continue;
    std::string line = named(*was);
    for (std::size_t i = 0; i < what.size(); ++i) line += (i == 0 ? " " : "; ") + what[i];
    plan.changes.push_back(line + (k.number != was->number ? " (numbered by start for this label)" : ""));
  }
  return removes;
}

// The copies that put damaged boot sectors back, for the volumes read from
// their backups, in the order of their targets. A copy is made only where
// it reads and writes inside its own volume, writes no sector of another
// volume found or partition read nor one the table writes, and its volume
// overlaps no partition kept but its own; otherwise a note says why not.
void PlanCopies(RestorePlan& plan, std::vector<const VolumeRow*> repairs) {
  std::stable_sort(repairs.begin(), repairs.end(), [](const VolumeRow* a, const VolumeRow* b) {
    return a->facts.start < b->facts.start;
  });
  std::vector<VolumeExtent> all = plan.volumes;
  for (const SectorSpan& p : plan.readPartitions)
    all.push_back({p, "the partition of the disk's table at " + Span(p.start, p.sectors)});
  const SpanIndex index(std::move(all));
  const std::vector<TableWrite> writes = TableWrites(plan);
  std::uint64_t lastTarget = 0;
  bool any = false;
  for (std::size_t i = 0; i < repairs.size(); ++i) {
    const VolumeRow& row = *repairs[i];
    const std::uint64_t start = row.facts.start;
    if (!row.bootSectorReadAt || (i > 0 && repairs[i - 1]->facts.start == start)) continue;
    const std::string what = "not repaired: the " +
                             std::string(row.signature ? SignatureKindName(row.signature->kind)
                                                       : VolumeTypeName(row.facts.type)) +
                             " volume at sector " + Number(start) + ", read from its backup at sector " +
                             Number(*row.bootSectorReadAt) + ": ";
    const auto own = std::find_if(plan.volumes.begin(), plan.volumes.end(),
                                  [start](const VolumeExtent& v) { return v.span.start == start; });
    if (own == plan.volumes.end()) {
      plan.notes.push_back(what + "it starts past the end of the disk");
      continue;
    }
    const std::optional<BootSectorCopy> copy = CopyFor(row, plan.sectorSize, own->span.sectors);
    if (!copy) {
      plan.notes.push_back(what + "its boot record does not fill whole sectors of the disk");
      continue;
    }
    const SectorSpan target = copy->Target(), source = copy->Source();
    std::string why;
    if (source.End() > own->span.End() || target.End() > own->span.End() ||
        source.Overlaps(target))
      why = "its backup does not lie inside it on this disk";
    for (const ProposedPartition& k : plan.partitions) {
      if (!why.empty()) break;
      if (k.kept && k.omitted.empty() && k.start != start && k.Span().Overlaps(own->span))
        why = "it overlaps partition " + Number(static_cast<std::uint64_t>(k.number)) +
              ", which the plan keeps: the table was made after it";
    }
    if (why.empty())
      if (const VolumeExtent* other = index.StartingElsewhere(target))
        why = "its first sectors lie in " + other->what;
    for (const TableWrite& w : writes)
      if (why.empty() && w.span.Overlaps(target)) why = "the table writes " + w.what + " there";
    if (why.empty() && any && target.start < lastTarget) why = "another repair writes there";
    if (!why.empty()) {
      plan.notes.push_back(what + why);
      continue;
    }
    plan.copies.push_back(*copy);
    lastTarget = target.End();
    any = true;
  }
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
  DescribeDisk(plan, read, byStart, options.ignoreTable);
  const Occupancy occupied(plan);

  // The table read from the disk, kept as it is.
  std::vector<ProposedPartition> kept;
  // The volumes read from their backup boot sectors, whose copies the
  // plan may make.
  std::vector<const VolumeRow*> repairs;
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
    k.keptNumber = p.number;
    k.logical = p.logical;
    const VolumeRow* row = RowAt(byStart, p.start);
    k.comments.push_back("partition " + Number(p.number) + " of the disk's table, kept: " +
                         (row != nullptr && row->facts.Found() ? DescribeVolume(*row)
                                                               : "no volume fatprobe knows"));
    if (row != nullptr && row->bootSectorReadAt) repairs.push_back(row);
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
        repairs.push_back(&row);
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
        repairs.push_back(&row);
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
      repairs.push_back(&row);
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
      repairs.push_back(&row);
      continue;
    }
    if (f.start == 0) {
      plan.notes.push_back("left out: the " + DescribeVolume(row) +
                           ", at sector 0, where the table lies");
      repairs.push_back(&row);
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
    repairs.push_back(&row);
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
    PlaceInKeptMbr(plan, layout, std::move(kept), std::move(added), occupied);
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
        FitsGpt(plan, occupied)) {
      plan.label = TableKind::kGpt;
      plan.notes.insert(plan.notes.begin(),
                        "label gpt: more than " + Number(kMaxDosPartitions) +
                            " partitions, more than sfdisk writes on a dos label");
    }
    if (plan.label == TableKind::kMbr) {
      const bool canGpt = !forced && layout.kind == TableKind::kNone && FitsGpt(plan, occupied);
      if (!AssignMbrRoles(plan, canGpt, occupied)) {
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
  plan.lostVolumes = 0;
  for (const ProposedPartition& p : plan.partitions)
    if (!p.kept && p.omitted.empty()) ++plan.lostVolumes;
  const bool removes = RecordChanges(plan, read, options);
  // A table is written to add partitions, to mend the one read (a GPT read
  // from its backup, a structure damaged), or to change the label as
  // asked; one that adds none removes none.
  const bool conversion = forced && plan.tableRead != TableKind::kNone && plan.label != plan.tableRead;
  const bool mends = !options.ignoreTable && (read.gptBackupUsed || !read.warnings.empty());
  plan.writesTable =
      (plan.lostVolumes > 0 || conversion || mends) && !(plan.lostVolumes == 0 && removes);
  if (!plan.writesTable) {
    plan.noTableBecause =
        plan.lostVolumes == 0 && removes
            ? "it would add no partition and drop one of the disk's table"
        : plan.partitions.empty() && plan.tableRead == TableKind::kNone
            ? "the disk has none and no volume needs a partition"
            : "it adds no partition, so the disk's table stays as it is";
    plan.changes.clear();
  }
  PlanCopies(plan, std::move(repairs));
  plan.refusals = CheckRestorePlan(plan);
  return plan;
}

}  // namespace fatprobe
