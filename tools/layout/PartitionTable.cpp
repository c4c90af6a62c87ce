#include "PartitionTable.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>

#include "Bytes.h"
#include "Crc32.h"
#include "Extent.h"

namespace fatprobe {

namespace {

// MBR and EBR layout.
constexpr std::size_t kMbrEntries = 446;  // four 16-byte entries
constexpr std::size_t kMbrEntrySize = 16;
constexpr std::size_t kEntryStatus = 0;   // u8, 0x00 or 0x80
constexpr std::size_t kEntryType = 4;     // u8
constexpr std::size_t kEntryStart = 8;    // u32, sectors
constexpr std::size_t kEntrySectors = 12; // u32, sectors
constexpr std::uint8_t kTypeProtective = 0xEE;
constexpr std::size_t kDiskSignature = 440;  // u32

// GPT header layout.
constexpr std::size_t kGptSignature = 0;     // 8 bytes "EFI PART"
constexpr std::size_t kGptHeaderSize = 12;   // u32, bytes
constexpr std::size_t kGptHeaderCrc = 16;    // u32
constexpr std::size_t kGptMyLba = 24;        // u64
constexpr std::size_t kGptDiskGuid = 56;     // 16 bytes
constexpr std::size_t kGptEntriesLba = 72;   // u64
constexpr std::size_t kGptEntryCount = 80;   // u32
constexpr std::size_t kGptEntrySize = 84;    // u32, bytes
constexpr std::size_t kGptEntriesCrc = 88;   // u32
constexpr std::uint32_t kGptMinHeaderSize = 92;
// Real tables hold 128 entries of 128 bytes (16 KiB); 1 MiB is ample.
constexpr std::uint64_t kMaxGptArrayBytes = 1u << 20;

// GPT entry layout.
constexpr std::size_t kGptTypeGuid = 0;   // 16 bytes
constexpr std::size_t kGptFirstLba = 32;  // u64
constexpr std::size_t kGptLastLba = 40;   // u64
constexpr std::size_t kGptUniqueGuid = 16;  // 16 bytes
constexpr std::size_t kGptAttributes = 48;  // u64
constexpr std::size_t kGptName = 56;      // 36 UTF-16LE units
constexpr std::size_t kGptNameUnits = 36;

bool IsExtended(std::uint8_t type) { return type == 0x05 || type == 0x0F || type == 0x85; }

bool HasEndSignature(const std::vector<std::uint8_t>& sector) {
  return sector[510] == 0x55 && sector[511] == 0xAA;
}

struct MbrEntry {
  std::uint8_t status;
  std::uint8_t type;
  std::uint32_t start;
  std::uint32_t sectors;
};

MbrEntry EntryAt(const std::vector<std::uint8_t>& sector, int slot) {
  const std::uint8_t* e = sector.data() + kMbrEntries + slot * kMbrEntrySize;
  return {e[kEntryStatus], e[kEntryType], Get32(e, kEntryStart), Get32(e, kEntrySectors)};
}

std::string Decimal(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(value));
  return text;
}

// The mixed-endian text form of a GUID: the first three groups are stored
// little-endian.
std::string GuidText(const std::uint8_t* g) {
  char text[40];
  std::snprintf(text, sizeof text,
                "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", Get32(g, 0), Get16(g, 4),
                Get16(g, 6), g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
  return text;
}

void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::string GptName(const std::uint8_t* units) {
  std::string name;
  for (std::size_t i = 0; i < kGptNameUnits; ++i) {
    std::uint32_t cp = Get16(units, 2 * i);
    if (cp == 0) break;
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < kGptNameUnits) {
      const std::uint32_t low = Get16(units, 2 * (i + 1));
      if (low >= 0xDC00 && low < 0xE000) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      } else {
        cp = 0xFFFD;
      }
    } else if (cp >= 0xD800 && cp < 0xE000) {
      cp = 0xFFFD;  // a lone surrogate
    }
    AppendUtf8(name, cp);
  }
  return name;
}

// One GPT header and its entry array, checked; `problem` says what is wrong.
struct GptRead {
  bool valid = false;
  std::string problem;
  std::vector<Partition> partitions;
  std::string diskGuid;
};

GptRead ReadGptAt(HostDevice& device, std::uint64_t lba) {
  GptRead read;
  const std::uint32_t size = device.SectorSize();
  std::vector<std::uint8_t> header(std::max<std::uint32_t>(size, 512));
  if (!device.ReadDeviceSectors(lba, 1, header.data())) {
    read.problem = "cannot be read";
    return read;
  }
  read.problem = GptHeaderProblem(header.data(), size, lba);
  if (!read.problem.empty()) return read;
  const std::uint32_t count = Get32(header.data(), kGptEntryCount);
  const std::uint32_t entrySize = Get32(header.data(), kGptEntrySize);
  if (entrySize < 128 || entrySize % 8 != 0 || entrySize > 4096 || count > kMaxGptEntries) {
    read.problem = "describes an impossible entry array";
    return read;
  }
  const std::uint64_t arrayBytes = static_cast<std::uint64_t>(count) * entrySize;
  if (arrayBytes > kMaxGptArrayBytes) {
    read.problem = "describes an entry array too large to be real";
    return read;
  }
  const std::uint64_t arraySectors = (arrayBytes + size - 1) / size;
  std::vector<std::uint8_t> entries(static_cast<std::size_t>(arraySectors * size));
  if (arraySectors != 0 &&
      !device.ReadDeviceSectors(Get64(header.data(), kGptEntriesLba), arraySectors,
                                entries.data())) {
    read.problem = "points at entries that cannot be read";
    return read;
  }
  if (Crc32(entries.data(), static_cast<std::size_t>(arrayBytes)) !=
      Get32(header.data(), kGptEntriesCrc)) {
    read.problem = "has entries that fail their CRC32";
    return read;
  }
  read.diskGuid = GuidText(header.data() + kGptDiskGuid);
  static const std::uint8_t kUnused[16] = {};
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* e = entries.data() + static_cast<std::size_t>(i) * entrySize;
    if (std::memcmp(e + kGptTypeGuid, kUnused, 16) == 0) continue;
    const std::uint64_t first = Get64(e, kGptFirstLba);
    // No device has a sector 2^64 - 1: a last LBA there is taken as the one
    // before, so that the count of sectors, and their end, fit in 64 bits.
    const std::uint64_t last = std::min<std::uint64_t>(Get64(e, kGptLastLba), UINT64_MAX - 1);
    if (last < first) continue;
    Partition p;
    p.number = static_cast<int>(i) + 1;
    p.start = first;
    p.sectors = last - first + 1;
    p.name = GptName(e + kGptName);
    p.typeGuid = GuidText(e + kGptTypeGuid);
    p.uniqueGuid = GuidText(e + kGptUniqueGuid);
    p.attributes = Get64(e, kGptAttributes);
    read.partitions.push_back(std::move(p));
  }
  read.valid = true;
  return read;
}

// The logical partitions of the extended partition at `extendedStart`. Each
// EBR names its logical partition relative to itself and the next EBR
// relative to the extended partition; a chain that comes back to an EBR
// already read is cut off there.
void ReadLogicalPartitions(HostDevice& device, std::uint64_t extendedStart,
                           PartitionLayout& layout, int& number) {
  std::set<std::uint64_t> visited;
  std::vector<std::uint8_t> ebr(std::max<std::uint32_t>(device.SectorSize(), 512));
  std::uint64_t current = extendedStart;
  int links = 0;
  while (true) {
    if (!visited.insert(current).second) {
      layout.warnings.push_back("the extended partition chain loops back to sector " +
                                Decimal(current) + "; the rest of the chain is ignored");
      return;
    }
    if (++links > kMaxLogicalPartitions) {
      layout.warnings.push_back("the extended partition chain is longer than " +
                                Decimal(kMaxLogicalPartitions) + " links; the rest is ignored");
      return;
    }
    if (!device.ReadDeviceSectors(current, 1, ebr.data()) || !HasEndSignature(ebr)) {
      layout.warnings.push_back("the extended boot record at sector " + Decimal(current) +
                                " is unreadable or has no 55 AA signature");
      return;
    }
    layout.ebrSectors.push_back(current);
    const MbrEntry logical = EntryAt(ebr, 0);
    const MbrEntry next = EntryAt(ebr, 1);
    if (logical.type != 0 && logical.sectors != 0 && !IsExtended(logical.type)) {
      Partition p;
      p.number = number;
      p.start = current + logical.start;
      p.sectors = logical.sectors;
      p.mbrType = logical.type;
      p.logical = true;
      p.bootable = logical.status == 0x80;
      layout.partitions.push_back(p);
    }
    ++number;
    if (!IsExtended(next.type) || next.start == 0) return;
    current = extendedStart + next.start;
  }
}

// A warning on each partition that reaches past the end of the device.
void NoteBeyondTheEnd(const HostDevice& device, PartitionLayout& layout) {
  for (Partition& p : layout.partitions) {
    const std::string what = (p.typeGuid.empty() ? "partition " : "GPT partition ") +
                             Decimal(static_cast<std::uint64_t>(p.number)) + " at sector " +
                             Decimal(p.start);
    std::string warning = BeyondTheEnd(what, p.start, device.SectorSize(), p.sectors,
                                       device.SectorSize(), device.SizeBytes());
    if (!warning.empty()) p.warnings.push_back(std::move(warning));
  }
}

}  // namespace

std::string GptHeaderProblem(const std::uint8_t* sector, std::uint32_t sectorSize,
                             std::uint64_t lba) {
  if (std::memcmp(sector + kGptSignature, "EFI PART", 8) != 0) return "has no GPT signature";
  const std::uint32_t headerSize = Get32(sector, kGptHeaderSize);
  if (headerSize < kGptMinHeaderSize || headerSize > sectorSize) return "has a bad header size";
  // The CRC covers the header's own size, which may be more than the 92
  // bytes of the fields defined so far, with the CRC field taken as zero.
  std::vector<std::uint8_t> header(sector, sector + headerSize);
  Put32(header.data(), kGptHeaderCrc, 0);
  if (Crc32(header.data(), headerSize) != Get32(sector, kGptHeaderCrc))
    return "fails its header CRC32";
  if (Get64(sector, kGptMyLba) != lba) return "names another sector as its own";
  return {};
}

bool IsPlainMbr(const std::vector<std::uint8_t>& sector) {
  if (sector.size() < 512 || !HasEndSignature(sector)) return false;
  bool any = false;
  for (int slot = 0; slot < 4; ++slot) {
    const MbrEntry e = EntryAt(sector, slot);
    if (e.status != 0x00 && e.status != 0x80) return false;
    if (e.type == 0) continue;
    if (e.type == kTypeProtective || e.start == 0) return false;
    any = true;
  }
  return any;
}

const char* TableKindName(TableKind kind) noexcept {
  switch (kind) {
    case TableKind::kMbr:
      return "mbr";
    case TableKind::kGpt:
      return "gpt";
    default:
      return "none";
  }
}

PartitionLayout ReadPartitionLayout(HostDevice& device, bool sectorZeroIsVolume) {
  PartitionLayout layout;
  std::vector<std::uint8_t> mbr(std::max<std::uint32_t>(device.SectorSize(), 512));
  const bool signedMbr = device.ReadDeviceSectors(0, 1, mbr.data()) && HasEndSignature(mbr);

  MbrEntry entries[4] = {};
  bool wellFormed = signedMbr;
  bool protective = false;
  bool any = false;
  for (int slot = 0; signedMbr && slot < 4; ++slot) {
    entries[slot] = EntryAt(mbr, slot);
    const MbrEntry& e = entries[slot];
    if (e.status != 0x00 && e.status != 0x80) wellFormed = false;
    if (e.type == 0) continue;
    if (e.start == 0 && e.type != kTypeProtective) wellFormed = false;
    if (e.type == kTypeProtective) protective = true;
    any = true;
  }
  const bool mbrTable = wellFormed && any;
  if (wellFormed && !protective && !sectorZeroIsVolume) {
    layout.hasDiskSignature = true;
    layout.diskSignature = Get32(mbr.data(), kDiskSignature);
  }

  // The GPT header at sector 1 is looked for whatever sector 0 holds: a
  // wiped or rewritten protective MBR loses none of the partitions. A
  // volume at sector 0 outweighs it unless sector 0 is a protective MBR.
  GptRead primary = ReadGptAt(device, 1);
  const bool gptExpected = protective && wellFormed;
  if (primary.valid && sectorZeroIsVolume && !gptExpected) {
    layout.warnings.push_back(
        "sector 1 holds a valid GPT header, ignored because a volume starts at sector 0");
    return layout;
  }
  if (primary.valid) {
    layout.kind = TableKind::kGpt;
    if (!gptExpected)
      layout.warnings.push_back(
          std::string("the protective MBR is missing (") +
          (!signedMbr ? "sector 0 has no 55 AA signature"
           : mbrTable ? "sector 0 holds an MBR without a type EE entry, whose entries are ignored"
                      : "sector 0 holds no valid MBR") +
          "); the GPT at sector 1 is used");
    layout.partitions = std::move(primary.partitions);
    layout.diskGuid = std::move(primary.diskGuid);
  } else if (gptExpected || (!mbrTable && !sectorZeroIsVolume)) {
    // Without a usable primary header the backup in the last sector is
    // tried, when sector 0 says that the disk is GPT or says nothing.
    const std::uint64_t lastLba = device.SectorCount() - 1;
    GptRead backup = ReadGptAt(device, lastLba);
    if (backup.valid) {
      layout.kind = TableKind::kGpt;
      layout.gptBackupUsed = true;
      layout.warnings.push_back(std::string(gptExpected ? "" : "the protective MBR is missing; ") +
                                "the primary GPT header " + primary.problem +
                                "; the backup header at sector " + Decimal(lastLba) + " is used");
      layout.partitions = std::move(backup.partitions);
      layout.diskGuid = std::move(backup.diskGuid);
    } else if (gptExpected) {
      layout.warnings.push_back("the primary GPT header " + primary.problem +
                                " and the backup header " + backup.problem +
                                "; only the MBR entries are used");
    }
  }
  if (layout.kind == TableKind::kGpt) {
    NoteBeyondTheEnd(device, layout);
    return layout;
  }
  if (!gptExpected && (sectorZeroIsVolume || !mbrTable)) return layout;

  layout.kind = TableKind::kMbr;
  layout.hasDiskSignature = true;
  layout.diskSignature = Get32(mbr.data(), kDiskSignature);
  int logicalNumber = 5;
  for (int slot = 0; slot < 4; ++slot) {
    const MbrEntry& e = entries[slot];
    if (e.type == 0 || e.type == kTypeProtective || e.sectors == 0) continue;
    if (IsExtended(e.type)) {
      if (!layout.hasExtended) {
        layout.hasExtended = true;
        layout.extended.number = slot + 1;
        layout.extended.start = e.start;
        layout.extended.sectors = e.sectors;
        layout.extended.mbrType = e.type;
      }
      ReadLogicalPartitions(device, e.start, layout, logicalNumber);
      continue;
    }
    Partition p;
    p.number = slot + 1;
    p.start = e.start;
    p.sectors = e.sectors;
    p.mbrType = e.type;
    p.bootable = e.status == 0x80;
    layout.partitions.push_back(p);
  }
  std::stable_sort(layout.partitions.begin(), layout.partitions.end(),
                   [](const Partition& a, const Partition& b) { return a.number < b.number; });
  NoteBeyondTheEnd(device, layout);
  return layout;
}

}  // namespace fatprobe
