// A restore plan as a value: the partition table it writes (its label, its
// rows, the fields each kept partition keeps), the copies it makes (source
// sectors, target sectors), and what a check of it needs to know of the
// disk (every volume found, the sectors the disk's own table holds now).
//
// RestoreProposal.h plans one from a scan, RestoreCheck.h checks it against
// the volumes found, SfdiskScript.h writes it out. A plan whose check found
// a problem keeps it in `refusals`, and is written as comments only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "PartitionLayout.h"

namespace fatprobe {

// A run of device sectors; `sectors` 0 is empty.
struct SectorSpan {
  std::uint64_t start = 0;
  std::uint64_t sectors = 0;

  std::uint64_t End() const noexcept {
    return sectors > UINT64_MAX - start ? UINT64_MAX : start + sectors;
  }
  bool Overlaps(const SectorSpan& other) const noexcept {
    return sectors != 0 && other.sectors != 0 && start < other.End() && other.start < End();
  }
  bool Holds(std::uint64_t sector) const noexcept { return sector >= start && sector < End(); }
};

// The copy that puts a volume's backup boot sector (FAT32: its backup boot
// region; NTFS: its last sector; exFAT: its backup boot region) back over
// the damaged primary: `count` device sectors from `readAt` to `writeAt`.
struct BootSectorCopy {
  std::uint64_t readAt = 0;
  std::uint64_t writeAt = 0;
  std::uint64_t count = 1;
  const char* volume = "FAT32";  // the kind of volume repaired: "FAT32", "NTFS", "exFAT"
  // The volume it restores (it starts at `writeAt`): the one volume a copy
  // may write into.
  SectorSpan restores;

  SectorSpan Source() const noexcept { return {readAt, count}; }
  SectorSpan Target() const noexcept { return {writeAt, count}; }
};

// sfdisk's limit of partitions on a dos label; a plan of more takes a GPT.
inline constexpr std::size_t kMaxDosPartitions = 60;
// Entries in a GPT that sfdisk makes.
inline constexpr int kGptEntries = 128;
// GPT attribute bits 3-47, which an sfdisk script has no spelling for.
inline constexpr std::uint64_t kUnspelledGptAttributes = ((1ull << 48) - 1) & ~std::uint64_t{7};

struct ProposedPartition {
  int number = 0;             // 1-4 primary, 5 and up logical, GPT entry
  std::uint64_t start = 0;    // device sectors
  std::uint64_t sectors = 0;
  std::uint8_t mbrType = 0;
  std::string gptType;        // for a GPT label
  std::string gptName;        // a kept GPT partition's name
  std::string uuid;           // a kept GPT partition's own GUID
  std::uint64_t attributes = 0;  // a kept GPT partition's attribute flags
  bool bootable = false;      // a kept MBR partition's boot flag
  bool kept = false;          // from the disk's own table
  int keptNumber = 0;         // a kept partition's number in the disk's table
  bool logical = false;       // inside the extended partition (MBR)
  std::vector<std::string> comments;  // one line each, without "# "
  // Why sfdisk could not take it: written as a comment, not as a line.
  std::string omitted;

  SectorSpan Span() const noexcept { return {start, sectors}; }
};

// A volume the scan found, whether the plan keeps, adds or leaves it out:
// no table structure may land on it, and no copy write into it but the one
// that restores it.
struct VolumeExtent {
  SectorSpan span;    // within the device
  std::string what;   // "the FAT32 volume at sector 2048"
};

struct RestorePlan {
  TableKind label = TableKind::kMbr;  // kMbr or kGpt
  std::uint32_t sectorSize = 512;
  std::uint64_t deviceSectors = 0;
  std::uint64_t firstLba = 0, lastLba = 0;  // the usable sectors of a GPT
  // The alignment grain of sfdisk in device sectors (a mebibyte): an EBR
  // it writes lies up to this far before its logical partition.
  std::uint64_t grainSectors = 2048;
  // The extended partition holding the logical ones, when there are any.
  std::optional<std::uint64_t> extendedStart;
  std::uint64_t extendedSectors = 0;
  int extendedNumber = 4;
  std::uint8_t extendedType = 0x05;
  bool extendedKept = false;
  // The disk's own identity, kept: "0x27272727" or a GUID; empty for none.
  std::string labelId;
  std::vector<ProposedPartition> partitions;  // by start sector
  std::vector<std::string> notes;             // why this label, what was left out
  // Each partition of the disk's table that the table written would drop
  // or change, with why: said before anything else.
  std::vector<std::string> changes;
  std::size_t lostVolumes = 0;                // partitions added for volumes found
  // The copies, in the order they are made: all of them before the table,
  // so that none reads a sector the table has written.
  std::vector<BootSectorCopy> copies;
  // libblkid confirmed the neighbours the scan found by their signatures
  // (set by the caller from the report).
  bool signaturesConfirmed = false;
  // The table is written: false where the plan adds no partition (a table
  // written again as it was gains nothing and risks a disk), or where no
  // table was read, none was asked for and no volume takes a partition.
  bool writesTable = true;
  std::string noTableBecause;  // why not, where it is false

  // What the check of the plan needs of the disk: every volume found, the
  // partitions of the table read (which hold data whether kept or not),
  // and the sectors that table holds now (which the plan may write again).
  std::vector<VolumeExtent> volumes;
  std::vector<SectorSpan> readPartitions;
  std::vector<SectorSpan> tableSectors;
  TableKind tableRead = TableKind::kNone;  // kGpt also for a protective MBR alone

  // Why the check refused the plan; a plan with any is written as comments.
  std::vector<std::string> refusals;

  bool Refused() const noexcept { return !refusals.empty(); }
};

}  // namespace fatprobe
