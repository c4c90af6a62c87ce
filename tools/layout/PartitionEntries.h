// The entries of the two table schemes as the disk holds them, and what
// the reader of each (MbrTable.cpp: the MBR and its EBR chain; GptTable.cpp:
// the GPT with both headers) gives PartitionTable.cpp, which chooses
// between them. Used inside the layout layer only.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "Device.h"
#include "PartitionLayout.h"

namespace fatprobe::table {

inline constexpr std::uint8_t kTypeProtective = 0xEE;

inline bool IsExtended(std::uint8_t type) {
  return type == 0x05 || type == 0x0F || type == 0x85;
}

inline std::string Decimal(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value));
  return text;
}

// One 16-byte entry of an MBR or EBR.
struct MbrEntry {
  std::uint8_t status;
  std::uint8_t type;
  std::uint32_t start;
  std::uint32_t sectors;
};

// Sector 0 read as an MBR: `signedMbr` that it ends in 55 AA, `wellFormed`
// that every entry has status 00 or 80 and none but a type EE one starts
// at sector 0, `protective` that one is of type EE, `any` that one is used.
struct MbrSector {
  bool signedMbr = false;
  bool wellFormed = false;
  bool protective = false;
  bool any = false;
  MbrEntry entries[4] = {};
  std::uint32_t diskSignature = 0;  // bytes 440-443
};

MbrSector ReadMbrSector(HostDevice& device);

// The primary partitions of `mbr` and the logical ones of its extended
// partitions, with the table's structures: the MBR layout of the disk.
void ReadMbrPartitions(HostDevice& device, const MbrSector& mbr, PartitionLayout& layout);

// Warnings on the MBR entries beside the type EE one of a GPT disk (a
// hybrid MBR) that mirror no GPT partition of `layout`.
void CompareHybridMbr(const MbrEntry (&entries)[4], PartitionLayout& layout);

// One GPT header's fields, read whatever its CRC says, and what is wrong
// with it. `plausible` says that its signature, size, own LBA and entry
// array make sense, so that its entries may be worth reading even when its
// CRC fails; `sound` that its CRC holds as well.
struct GptHeader {
  std::uint64_t lba = 0;
  bool plausible = false;
  bool sound = false;
  std::string problem;
  std::uint64_t alternateLba = 0;
  std::uint64_t firstUsable = 0;
  std::uint64_t lastUsable = 0;
  std::uint8_t diskGuid[16] = {};
  std::uint64_t entriesLba = 0;
  std::uint32_t count = 0;
  std::uint32_t entrySize = 0;
  std::uint32_t entriesCrc = 0;
};

// One GPT header and its entry array, checked; `problem` says what is wrong.
struct GptRead {
  bool valid = false;
  std::string problem;
  GptHeader header;
  std::vector<std::uint8_t> entries;
  std::vector<Partition> partitions;
};

// The mixed-endian text form of a GUID: the first three groups are stored
// little-endian.
std::string GuidText(const std::uint8_t* g);

// The GPT header at `lba` and the entry array it points at, checked.
GptRead ReadGptAt(HostDevice& device, std::uint64_t lba);

// The header and entry array of the GPT copy used, for those who draw or
// list the table's own sectors.
void NoteGptStructures(const GptHeader& h, std::uint32_t sectorSize, PartitionLayout& layout);

// Both GPT headers fail their checks: the entry array of either header
// that is still plausible is used when a CRC32 stored in either header
// vouches for it, else when its entries look like a real table. The
// warning says what was wrong and what was used.
bool SalvageGpt(HostDevice& device, const GptHeader& primary, const GptHeader& backup,
                PartitionLayout& layout);

// The header fields and entries of the sound primary GPT compared with the
// backup, when the backup header is sound too (in the last sector, or where
// the primary says, which a disk grown since the GPT was written has).
void CompareGptCopies(HostDevice& device, const GptRead& primary, PartitionLayout& layout);

// Where the GPT headers and entry arrays lie, for a picture of the disk:
// each header that is plausible (whatever its CRC), the backup in the last
// sector or where the primary names it.
void PlaceGpt(HostDevice& device, PartitionLayout& layout);

}  // namespace fatprobe::table
