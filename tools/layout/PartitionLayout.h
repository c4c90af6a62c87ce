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
  std::string uniqueGuid;       // GPT partition GUID, in the same form
  std::vector<std::string> warnings;  // it reaches past the end of the device, ...
};

enum class TableKind { kNone, kMbr, kGpt };

struct PartitionLayout {
  TableKind kind = TableKind::kNone;
  bool gptBackupUsed = false;        // the primary GPT header or its entries were damaged
  bool protectiveMbr = false;        // sector 0 holds a type EE entry: the disk is GPT
  // The disk's identity: the GPT header's disk GUID (upper-case, as
  // typeGuid), or the MBR's 32-bit disk signature; unset when not read.
  std::string diskGuid;
  std::optional<std::uint32_t> mbrDiskId;
  std::vector<Partition> partitions;
  std::vector<std::string> warnings;  // damaged or cut-off structures, one line each
};

const char* TableKindName(TableKind kind) noexcept;  // "none", "mbr", "gpt"

}  // namespace fatprobe
