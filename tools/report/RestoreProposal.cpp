#include "RestoreProposal.h"

#include "HumanSize.h"
#include "Report.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <queue>
#include <set>
#include <utility>

#include "SafeText.h"

namespace fatprobe {

namespace {

// A GPT made by sfdisk holds 128 entries of 128 bytes after its header,
// in both of its copies.
constexpr std::uint64_t kGptArrayBytes = 128 * 128;

std::string Number(std::uint64_t value) { return std::to_string(value); }

// A GPT name as sfdisk reads it between double quotes: each character a
// terminal would act on or that hides text, each byte that is not UTF-8,
// and each quote and backslash become '?'.
std::string NameSafe(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const TextUnit unit = NextUnit(text, i);
    if (!unit.utf8 || IsHiddenCodePoint(unit.value) || unit.value == '"' || unit.value == '\\')
      out += '?';
    else
      out.append(text, i, unit.length);
    i += unit.length;
  }
  return out;
}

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
// sectors; 0 when the module gives no size (UDF, BitLocker).
std::uint64_t VolumeSectors(const VolumeFacts& f, std::uint32_t sectorSize) {
  if (!IsFatType(f.type) || f.totalSectors == 0 || sectorSize == 0) return 0;
  const std::uint64_t bytes = f.totalSectors * std::max<std::uint32_t>(f.bytesPerSector, 1);
  return (bytes + sectorSize - 1) / sectorSize;
}

// The copy that repairs `row`'s boot sector, when it was read from its backup.
std::optional<BootSectorCopy> CopyFor(const VolumeRow& row, std::uint32_t sectorSize) {
  if (!row.bootSectorReadAt || sectorSize == 0) return std::nullopt;
  const std::uint64_t count = std::max<std::uint64_t>(row.facts.bytesPerSector / sectorSize, 1);
  return BootSectorCopy{*row.bootSectorReadAt, row.facts.start, count};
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

RestorePlan PlanRestore(const PartitionLayout& layout, const std::vector<VolumeRow>& rows,
                        std::uint64_t deviceSectors, std::uint32_t sectorSize) {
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
      if (const ProposedPartition* inside = keptIndex.Holding(c->start))
        plan.notes.push_back("left out: the " + DescribeVolume(row) +
                             ", which lies inside a partition kept (" +
                             Span(inside->start, inside->sectors) + ")");
      else
        found.push_back(*c);
      continue;
    }
    if (!f.Found()) continue;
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
    if (row.origin != Origin::kScan) continue;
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
    found.push_back({&row, f.start, VolumeSectors(f, plan.sectorSize), !IsFatType(f.type)});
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
  // where the MBR cannot address a volume.
  plan.label = layout.kind == TableKind::kGpt || layout.protectiveMbr ? TableKind::kGpt
                                                                      : TableKind::kMbr;
  if (layout.kind == TableKind::kGpt)
    plan.notes.insert(plan.notes.begin(),
                      std::string("label gpt: the disk has a GPT") +
                          (layout.gptBackupUsed ? " (read from its backup copy)" : ""));
  else if (layout.protectiveMbr)
    plan.notes.insert(plan.notes.begin(),
                      "label gpt: sector 0 holds a protective MBR (a type EE entry), so the disk "
                      "is a GPT disk, though no GPT on it could be read");
  for (const Candidate& c : found) {
    if (plan.label == TableKind::kMbr && c.start + std::min(c.sectors, deviceSectors) >
                                             kMbrLimitSectors) {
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

  plan.partitions = std::move(kept);
  for (ProposedPartition& p : added) plan.partitions.push_back(std::move(p));
  std::stable_sort(plan.partitions.begin(), plan.partitions.end(),
                   [](const ProposedPartition& a, const ProposedPartition& b) {
                     return a.start < b.start;
                   });

  if (plan.label == TableKind::kMbr) {
    const bool canGpt = layout.kind == TableKind::kNone && FitsGpt(plan);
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
  plan.lostVolumes = 0;
  for (const ProposedPartition& p : plan.partitions)
    if (!p.kept) ++plan.lostVolumes;
  return plan;
}

std::string SfdiskScript(const RestorePlan& plan, const std::string& imageName) {
  std::string out;
  // Labels and the image's name in a comment are escaped, so that nothing
  // ends the comment early.
  const auto comment = [&out](const std::string& line) { out += "# " + EscapeText(line) + "\n"; };
  comment("A partition table for " + imageName + ", proposed by fatprobe --scan --sfdisk.");
  comment("fatprobe has written nothing. Apply it to a copy of the disk and check the copy:");
  comment("  sfdisk COPY < THIS-FILE");
  comment(Number(plan.lostVolumes) + " partition(s) added for volumes found outside the table.");
  comment(std::string("The scan looked for FAT, BitLocker and UDF volumes (through the module) "
                      "and for ") +
          kSignatureKinds + " by their signatures, " +
          (plan.signaturesConfirmed ? "each confirmed by libblkid"
                                    : "not confirmed: libblkid was not asked, so they take no "
                                      "partition"));
  for (const std::string& note : plan.notes) comment(note);
  // The image's name is quoted for a shell and escaped by ShellWord: the
  // command is written as it is, for the user to copy.
  const auto copyCommand = [&out, &imageName, &plan](const BootSectorCopy& c) {
    out += "# its boot sector is damaged and its backup boot sector at sector " +
           Number(c.readAt) + " is intact; after applying this table, put the backup back with\n";
    const std::string image = ShellWord(imageName);
    out += "#   dd if=" + image + " of=" + image + " bs=" + Number(plan.sectorSize) +
           " skip=" + Number(c.readAt) + " seek=" + Number(c.writeAt) +
           " count=" + Number(c.count) + " conv=notrunc\n";
  };
  for (const BootSectorCopy& c : plan.bootSectorCopies) {
    comment("the FAT32 volume at sector " + Number(c.writeAt) + " takes no partition here:");
    copyCommand(c);
  }
  const bool gpt = plan.label == TableKind::kGpt;
  out += gpt ? "label: gpt\n" : "label: dos\n";
  out += "unit: sectors\n";
  out += "sector-size: " + Number(plan.sectorSize) + "\n";
  if (gpt) out += "first-lba: " + Number(plan.firstLba) + "\n";
  bool extendedWritten = false;
  for (const ProposedPartition& p : plan.partitions) {
    if (!gpt && p.logical && !extendedWritten && plan.extendedStart) {
      out += "\n";
      comment("the extended partition holding the logical partitions below");
      out += "start=" + Number(*plan.extendedStart) + ", size=" + Number(plan.extendedSectors) +
             ", type=5\n";
      extendedWritten = true;
    }
    out += "\n";
    for (const std::string& line : p.comments) comment(line);
    if (p.bootSectorCopy) copyCommand(*p.bootSectorCopy);
    out += "start=" + Number(p.start) + ", size=" + Number(p.sectors) + ", type=";
    if (gpt) {
      out += p.gptType;
      if (!p.gptName.empty()) out += ", name=\"" + NameSafe(p.gptName) + "\"";
    } else {
      char type[8];
      std::snprintf(type, sizeof type, "%x", p.mbrType);
      out += type;
    }
    out += "\n";
  }
  return out;
}

}  // namespace fatprobe
