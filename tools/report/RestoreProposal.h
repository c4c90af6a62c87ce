// A restore proposal: from what a scan found, the partition table that
// would make every lost volume a partition again, written as a script for
// sfdisk. fatprobe never writes it; the user applies it, to a copy first:
//   fatprobe --scan --sfdisk disk.img > table.sfdisk
//   sfdisk copy.img < table.sfdisk
//
// The plan keeps every partition of the table read from the disk (start,
// size and type), adds one partition per volume the scan found outside
// them, and leaves out copies of volumes and hits that overlap a volume or
// partition already in the plan, naming each and why in a comment.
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
};

struct ProposedPartition {
  std::uint64_t start = 0;    // device sectors
  std::uint64_t sectors = 0;
  std::uint8_t mbrType = 0;
  std::string gptType;        // for a GPT label
  std::string gptName;        // a kept GPT partition's name
  bool kept = false;          // from the disk's own table
  bool logical = false;       // inside the extended partition (MBR)
  std::vector<std::string> comments;  // one line each, without "# "
  std::optional<BootSectorCopy> bootSectorCopy;  // its volume's boot sector is damaged
};

struct RestorePlan {
  TableKind label = TableKind::kMbr;  // kMbr or kGpt
  std::uint32_t sectorSize = 512;
  std::uint64_t deviceSectors = 0;
  std::uint64_t firstLba = 0, lastLba = 0;  // the usable sectors of a GPT
  // The extended partition holding the logical ones, when there are any.
  std::optional<std::uint64_t> extendedStart;
  std::uint64_t extendedSectors = 0;
  std::vector<ProposedPartition> partitions;  // by start sector
  std::vector<std::string> notes;             // why this label, what was left out
  std::size_t lostVolumes = 0;                // partitions added for volumes found
  // Damaged boot sectors of volumes that take no partition of the plan.
  std::vector<BootSectorCopy> bootSectorCopies;
  // libblkid confirmed the neighbours the scan found by their signatures
  // (set by the caller from the report).
  bool signaturesConfirmed = false;
};

// Plans the table for a device of `deviceSectors` sectors of `sectorSize`
// bytes, whose table was read as `layout` and on which fatprobe found
// `rows` (sorted by start, copies marked).
RestorePlan PlanRestore(const PartitionLayout& layout, const std::vector<VolumeRow>& rows,
                        std::uint64_t deviceSectors, std::uint32_t sectorSize);

// The sfdisk script of `plan`: comments, header lines, one line per
// partition (the extended one before its logical partitions).
std::string SfdiskScript(const RestorePlan& plan, const std::string& imageName);

// The MBR type for a volume of `type` spanning [start, start + sectors)
// of `sectorSize`-byte sectors.
std::uint8_t MbrTypeFor(VolumeType type, std::uint64_t start, std::uint64_t sectors,
                        std::uint32_t sectorSize) noexcept;

}  // namespace fatprobe
