// A restore proposal: from what a scan found, the partition table that
// would make every lost volume a partition again, written as a script for
// sfdisk. fatprobe never writes it; the user applies it, to a copy first:
//   fatprobe --scan --sfdisk disk.img > table.sfdisk
//   sfdisk copy.img < table.sfdisk
//
// The plan keeps the table read from the disk as it was: each partition's
// number, start, size, type, name, GUID, attributes and boot flag, the
// disk's signature or GUID, and the extended partition in its own slot. It
// adds one partition per volume the scan found outside them, with a number
// no kept partition has (a free slot for an MBR primary, a logical one
// only inside the extended partition and after its kept logical ones),
// and leaves out copies of volumes, hits that overlap a volume or
// partition already in the plan, and anything sfdisk would refuse, naming
// each and why in a comment. A kept MBR with its four slots taken keeps
// them: a lost volume that would need a fifth is left out, never a kept
// partition moved.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "DiskReport.h"

namespace fatprobe {

// The GPT type of every proposed partition: basic data, as Windows and
// Linux mount FAT, UDF and BitLocker volumes.
inline constexpr const char* kGptBasicData = "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7";
// The types of an ext2/3/4 volume found by the scan.
inline constexpr const char* kGptLinuxFileSystem = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";
inline constexpr std::uint8_t kMbrLinux = 0x83;

// Partitions that end beyond this sector need LBA types (0x0E, 0x0C): the
// last sector CHS addresses at 1024 cylinders, 255 heads, 63 sectors
// (8 GiB in 512-byte sectors).
inline constexpr std::uint64_t kChsLimitSectors = 1024ull * 255 * 63;
// An MBR entry counts sectors in 32 bits (2 TiB in 512-byte sectors).
inline constexpr std::uint64_t kMbrLimitSectors = 1ull << 32;
// FAT16 volumes below this many bytes take type 0x04.
inline constexpr std::uint64_t kSmallFat16Bytes = 32ull << 20;

// The command that puts a FAT32 volume's backup boot sector back over its
// damaged boot sector: `count` device sectors from `readAt` to `writeAt`.
struct BootSectorCopy {
  std::uint64_t readAt = 0;
  std::uint64_t writeAt = 0;
  std::uint64_t count = 1;
  const char* volume = "FAT32";  // the kind of volume repaired: "FAT32", "NTFS", "exFAT"
};

// sfdisk's limit of partitions on a dos label; a plan of more takes a GPT.
inline constexpr std::size_t kMaxDosPartitions = 60;
// Entries in a GPT that sfdisk makes.
inline constexpr int kGptEntries = 128;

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
  bool logical = false;       // inside the extended partition (MBR)
  std::vector<std::string> comments;  // one line each, without "# "
  std::optional<BootSectorCopy> bootSectorCopy;  // its volume's boot sector is damaged
  // Why sfdisk could not take it: written as a comment, not as a line.
  std::string omitted;
};

struct RestorePlan {
  TableKind label = TableKind::kMbr;  // kMbr or kGpt
  std::uint32_t sectorSize = 512;
  std::uint64_t deviceSectors = 0;
  std::uint64_t firstLba = 0, lastLba = 0;  // the usable sectors of a GPT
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
  std::size_t lostVolumes = 0;                // partitions added for volumes found
  // Damaged boot sectors of volumes that take no partition of the plan.
  std::vector<BootSectorCopy> bootSectorCopies;
  // libblkid confirmed the neighbours the scan found by their signatures
  // (set by the caller from the report).
  bool signaturesConfirmed = false;
  // No table was read, none was asked for and no volume takes a partition:
  // the script writes no label, since a new one in sector 0 would land in
  // whatever lies there (the boot sector of a volume that fills the disk).
  bool writesNoTable = false;
};

struct RestoreOptions {
  // Plan as if the disk had no table: the volumes found inside its
  // partitions become partitions themselves (a disk repartitioned over
  // old volumes).
  bool ignoreTable = false;
  // kMbr or kGpt forces the label; a dos label that cannot hold a volume
  // leaves it out with a note.
  TableKind label = TableKind::kNone;
};

// Plans the table for a device of `deviceSectors` sectors of `sectorSize`
// bytes, whose table was read as `layout` and on which fatprobe found
// `rows` (sorted by start, copies marked).
RestorePlan PlanRestore(const PartitionLayout& layout, const std::vector<VolumeRow>& rows,
                        std::uint64_t deviceSectors, std::uint32_t sectorSize,
                        const RestoreOptions& options = {});

// The word a partition line starts with: `imageName`'s last component in
// characters sfdisk reads as a name, then 'p' when it ends in a digit, so
// that sfdisk takes only `number` as the partition's number.
std::string PartitionDeviceName(const std::string& imageName, int number);

// The sfdisk script of `plan`: comments, header lines, one line per
// partition (the extended one before its logical partitions).
std::string SfdiskScript(const RestorePlan& plan, const std::string& imageName);

// The MBR type for a volume of `type` spanning [start, start + sectors)
// of `sectorSize`-byte sectors.
std::uint8_t MbrTypeFor(VolumeType type, std::uint64_t start, std::uint64_t sectors,
                        std::uint32_t sectorSize) noexcept;

}  // namespace fatprobe
