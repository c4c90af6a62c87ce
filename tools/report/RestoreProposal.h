// The planner of a restore: from what a scan found, the partition table
// that would make every lost volume a partition again and the copies that
// put damaged boot sectors back from their backups, as a RestorePlan that
// RestoreCheck.h has checked. SfdiskScript.h writes it out; fatprobe never
// applies it, the user does, to a copy of the disk:
//   fatprobe --scan --sfdisk disk.img > table.sfdisk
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
// partition moved. A partition of the table dropped or changed is named
// in `changes`; a plan that adds no partition writes no table.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "DiskReport.h"
#include "RestorePlan.h"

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

// The MBR type for a volume of `type` spanning [start, start + sectors)
// of `sectorSize`-byte sectors.
std::uint8_t MbrTypeFor(VolumeType type, std::uint64_t start, std::uint64_t sectors,
                        std::uint32_t sectorSize) noexcept;

}  // namespace fatprobe
