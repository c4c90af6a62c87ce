// What a disk's partition table says, as data: the partitions it names and
// what was wrong with it. Reading it is PartitionTable.h's work.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fatprobe {

struct Partition {
  int number = 0;               // 1-4 primary, 5 and up logical, GPT entry index + 1
  std::uint64_t start = 0;      // device sectors
  std::uint64_t sectors = 0;
  std::uint8_t mbrType = 0;     // MBR partitions only
  bool logical = false;         // inside an extended partition
  std::string name;             // GPT partition name, UTF-8
  std::string typeGuid;         // GPT partition type, "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"
  std::string uniqueGuid;       // GPT partition's own GUID, the same text form
  std::uint64_t attributes = 0; // GPT attribute flags
  bool bootable = false;        // MBR status 0x80
  std::optional<std::uint64_t> ebrSector;  // logical partitions: the EBR that names it
  std::vector<std::string> warnings;  // it reaches past the end of the device, ...
};

enum class TableKind { kNone, kMbr, kGpt };

// A sector range of the table itself: the MBR, an EBR, a GPT header or
// its entry array, as read.
struct TableStructure {
  std::uint64_t start = 0;  // device sectors
  std::uint64_t sectors = 0;
  std::string name;         // "MBR", "protective MBR", "EBR", "GPT header", "GPT entries"
};

// Where a table keeps itself: an extended partition of the MBR, or a GPT
// header and the entry array it points at (in device sectors).
struct ExtendedPartition {
  int slot = 0;  // 1-4
  std::uint8_t mbrType = 0;
  std::uint64_t start = 0;
  std::uint64_t sectors = 0;
};
struct GptPlacement {
  std::uint64_t headerLba = 0;
  std::uint64_t entriesLba = 0;
  std::uint64_t entriesSectors = 0;
};

struct PartitionLayout {
  TableKind kind = TableKind::kNone;
  bool gptBackupUsed = false;        // the primary GPT header or its entries were damaged
  bool protectiveMbr = false;        // sector 0 holds a type EE entry: the disk is GPT
  std::vector<Partition> partitions;
  // The MBR's disk signature (bytes 440-443) or the GPT's disk GUID.
  std::uint32_t diskSignature = 0;
  bool hasDiskSignature = false;     // also for an MBR of no partitions
  std::string diskGuid;
  // The sectors of the extended boot records of the chains read.
  std::vector<std::uint64_t> ebrSectors;
  std::string diskId;                         // MBR disk signature "0x1234abcd" or GPT disk GUID
  std::vector<ExtendedPartition> extendedPartitions;    // MBR extended partitions, by slot
  std::optional<GptPlacement> gptPrimary;     // a plausible GPT header at sector 1
  std::optional<GptPlacement> gptBackup;      // and its backup
  std::vector<std::string> warnings;  // damaged or cut-off structures, one line each
  std::vector<TableStructure> structures;  // those of the table used, by where they were read
};

const char* TableKindName(TableKind kind) noexcept;  // "none", "mbr", "gpt"

// An MBR disk signature as sfdisk and fdisk write it: "0x1234abcd".
std::string DiskSignatureText(std::uint32_t signature);

// The MBR's first extended partition, the one a restore keeps; null when
// the table has none.
inline const ExtendedPartition* FirstExtended(const PartitionLayout& layout) noexcept {
  return layout.extendedPartitions.empty() ? nullptr : &layout.extendedPartitions.front();
}

}  // namespace fatprobe
