#include "PartitionTable.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>

#include "Bytes.h"
#include "Crc32.h"
#include "Extent.h"
#include "Utf8.h"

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
constexpr std::size_t kGptAlternateLba = 32; // u64
constexpr std::size_t kGptFirstUsable = 40;  // u64
constexpr std::size_t kGptLastUsable = 48;   // u64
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
constexpr std::size_t kGptUniqueGuid = 16; // 16 bytes
constexpr std::size_t kGptFirstLba = 32;  // u64
constexpr std::size_t kGptLastLba = 40;   // u64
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

GptHeader ReadGptHeader(HostDevice& device, std::uint64_t lba) {
  GptHeader h;
  h.lba = lba;
  const std::uint32_t size = device.SectorSize();
  std::vector<std::uint8_t> sector(std::max<std::uint32_t>(size, 512));
  if (lba >= device.SectorCount() || !device.ReadDeviceSectors(lba, 1, sector.data())) {
    h.problem = "cannot be read";
    return h;
  }
  h.problem = GptHeaderProblem(sector.data(), size, lba);
  const std::uint8_t* s = sector.data();
  if (std::memcmp(s + kGptSignature, "EFI PART", 8) != 0) return h;
  const std::uint32_t headerSize = Get32(s, kGptHeaderSize);
  if (headerSize < kGptMinHeaderSize || headerSize > size) return h;
  h.alternateLba = Get64(s, kGptAlternateLba);
  h.firstUsable = Get64(s, kGptFirstUsable);
  h.lastUsable = Get64(s, kGptLastUsable);
  std::memcpy(h.diskGuid, s + kGptDiskGuid, 16);
  h.entriesLba = Get64(s, kGptEntriesLba);
  h.count = Get32(s, kGptEntryCount);
  h.entrySize = Get32(s, kGptEntrySize);
  h.entriesCrc = Get32(s, kGptEntriesCrc);
  if (Get64(s, kGptMyLba) != lba) return h;
  if (h.entrySize < 128 || h.entrySize % 8 != 0 || h.entrySize > 4096 ||
      h.count > kMaxGptEntries) {
    if (h.problem.empty()) h.problem = "describes an impossible entry array";
    return h;
  }
  if (static_cast<std::uint64_t>(h.count) * h.entrySize > kMaxGptArrayBytes) {
    if (h.problem.empty()) h.problem = "describes an entry array too large to be real";
    return h;
  }
  h.plausible = true;
  h.sound = h.problem.empty();
  return h;
}

std::uint64_t ArrayBytes(const GptHeader& h) {
  return static_cast<std::uint64_t>(h.count) * h.entrySize;
}

// The header and entry array of the GPT copy used, for those who draw or
// list the table's own sectors.
void NoteGptStructures(const GptHeader& h, std::uint32_t sectorSize, PartitionLayout& layout) {
  layout.structures.push_back({h.lba, 1, "GPT header"});
  const std::uint64_t arraySectors = (ArrayBytes(h) + sectorSize - 1) / sectorSize;
  if (arraySectors != 0) layout.structures.push_back({h.entriesLba, arraySectors, "GPT entries"});
}

// The entry array a plausible header points at, or nothing when it cannot
// be read. Its size is bounded by the header checks.
std::optional<std::vector<std::uint8_t>> ReadGptArray(HostDevice& device, const GptHeader& h) {
  const std::uint32_t size = device.SectorSize();
  const std::uint64_t arraySectors = (ArrayBytes(h) + size - 1) / size;
  std::vector<std::uint8_t> entries(static_cast<std::size_t>(arraySectors * size));
  if (arraySectors != 0 && !device.ReadDeviceSectors(h.entriesLba, arraySectors, entries.data()))
    return std::nullopt;
  return entries;
}

bool ArrayCrcIs(const std::vector<std::uint8_t>& entries, const GptHeader& h,
                std::uint32_t crc) {
  return Crc32(entries.data(), static_cast<std::size_t>(ArrayBytes(h))) == crc;
}

// The partitions an entry array names; `malformed` counts the used entries
// whose last LBA lies before their first, which are left out.
std::vector<Partition> GptPartitions(const std::vector<std::uint8_t>& entries, const GptHeader& h,
                                     std::uint32_t* malformed = nullptr) {
  std::vector<Partition> partitions;
  static const std::uint8_t kUnused[16] = {};
  for (std::uint32_t i = 0; i < h.count; ++i) {
    const std::uint8_t* e = entries.data() + static_cast<std::size_t>(i) * h.entrySize;
    if (std::memcmp(e + kGptTypeGuid, kUnused, 16) == 0) continue;
    const std::uint64_t first = Get64(e, kGptFirstLba);
    // No device has a sector 2^64 - 1: a last LBA there is taken as the one
    // before, so that the count of sectors, and their end, fit in 64 bits.
    const std::uint64_t last = std::min<std::uint64_t>(Get64(e, kGptLastLba), UINT64_MAX - 1);
    if (last < first) {
      if (malformed != nullptr) ++*malformed;
      continue;
    }
    Partition p;
    p.number = static_cast<int>(i) + 1;
    p.start = first;
    p.sectors = last - first + 1;
    p.name = GptName(e + kGptName);
    p.typeGuid = GuidText(e + kGptTypeGuid);
    p.uniqueGuid = GuidText(e + kGptUniqueGuid);
    p.attributes = Get64(e, kGptAttributes);
    partitions.push_back(std::move(p));
  }
  return partitions;
}

// One GPT header and its entry array, checked; `problem` says what is wrong.
struct GptRead {
  bool valid = false;
  std::string problem;
  GptHeader header;
  std::vector<std::uint8_t> entries;
  std::vector<Partition> partitions;
};

GptRead ReadGptAt(HostDevice& device, std::uint64_t lba) {
  GptRead read;
  read.header = ReadGptHeader(device, lba);
  read.problem = read.header.problem;
  if (!read.header.sound) return read;
  std::optional<std::vector<std::uint8_t>> entries = ReadGptArray(device, read.header);
  if (!entries) {
    read.problem = "points at entries that cannot be read";
    return read;
  }
  read.entries = std::move(*entries);
  if (!ArrayCrcIs(read.entries, read.header, read.header.entriesCrc)) {
    read.problem = "has entries that fail their CRC32";
    return read;
  }
  read.partitions = GptPartitions(read.entries, read.header);
  read.valid = true;
  return read;
}

// Whether partitions read without a CRC to vouch for them look like a real
// table: at least one, none malformed, each past the primary header and
// inside the device, none overlapping another.
bool PlausiblePartitions(std::vector<Partition> partitions, std::uint32_t malformed,
                         std::uint64_t deviceSectors) {
  if (partitions.empty() || malformed != 0) return false;
  std::sort(partitions.begin(), partitions.end(),
            [](const Partition& a, const Partition& b) { return a.start < b.start; });
  std::uint64_t usedEnd = 2;
  for (const Partition& p : partitions) {
    if (p.start < usedEnd || p.start >= deviceSectors || p.sectors > deviceSectors - p.start)
      return false;
    usedEnd = p.start + p.sectors;
  }
  return true;
}

// Both GPT headers fail their checks: the entry array of either header
// that is still plausible is used when a CRC32 stored in either header
// vouches for it, else when its entries look like a real table. The
// warning says what was wrong and what was used.
bool SalvageGpt(HostDevice& device, const GptHeader& primary, const GptHeader& backup,
                PartitionLayout& layout) {
  const std::string damage = "the primary GPT header " + primary.problem +
                             " and the backup header at sector " + Decimal(backup.lba) + " " +
                             backup.problem;
  const GptHeader* headers[2] = {&primary, &backup};
  const char* names[2] = {"primary", "backup"};
  std::optional<std::vector<std::uint8_t>> arrays[2];
  for (int i = 0; i < 2; ++i)
    if (headers[i]->plausible) arrays[i] = ReadGptArray(device, *headers[i]);
  for (int i = 0; i < 2; ++i) {
    if (!arrays[i]) continue;
    for (int k = 0; k < 2; ++k) {
      if (!headers[k]->plausible || !ArrayCrcIs(*arrays[i], *headers[i], headers[k]->entriesCrc))
        continue;
      layout.partitions = GptPartitions(*arrays[i], *headers[i]);
      layout.gptBackupUsed = i == 1;
      layout.diskGuid = GuidText(headers[i]->diskGuid);
      NoteGptStructures(*headers[i], device.SectorSize(), layout);
      layout.warnings.push_back(
          "damaged GPT: " + damage + "; the entry array at sector " +
          Decimal(headers[i]->entriesLba) + " that the " + names[i] +
          " header points at matches the entries CRC32 stored in the " + names[k] +
          " header, and its " + Decimal(layout.partitions.size()) + " partition(s) are used");
      return true;
    }
  }
  for (int i = 0; i < 2; ++i) {
    if (!arrays[i]) continue;
    std::uint32_t malformed = 0;
    std::vector<Partition> partitions = GptPartitions(*arrays[i], *headers[i], &malformed);
    if (!PlausiblePartitions(partitions, malformed, device.SectorCount())) continue;
    layout.partitions = std::move(partitions);
    layout.gptBackupUsed = i == 1;
    layout.diskGuid = GuidText(headers[i]->diskGuid);
    NoteGptStructures(*headers[i], device.SectorSize(), layout);
    layout.warnings.push_back(
        "damaged GPT: " + damage + "; the entry array at sector " +
        Decimal(headers[i]->entriesLba) + " that the " + names[i] +
        " header points at fails the entries CRC32 of both headers, but its " +
        Decimal(layout.partitions.size()) +
        " partition(s) lie inside the disk without overlapping and are used: check each "
        "before trusting it");
    return true;
  }
  return false;
}

// Most entries named one by one when the two GPT copies disagree on them.
constexpr std::uint32_t kMaxEntryDifferences = 8;

// The header fields and entries of the sound primary GPT compared with the
// backup, when the backup header is sound too (in the last sector, or where
// the primary says, which a disk grown since the GPT was written has).
void CompareGptCopies(HostDevice& device, const GptRead& primary, PartitionLayout& layout) {
  const std::uint64_t lastLba = device.SectorCount() - 1;
  GptRead backup = ReadGptAt(device, lastLba);
  const GptHeader& p = primary.header;
  // A backup header the primary puts past the end: the image was cut short
  // (or the disk shrunk) since its GPT was written.
  if (!backup.header.sound && p.alternateLba > lastLba) {
    layout.warnings.push_back("the primary GPT header puts its backup at sector " +
                              Decimal(p.alternateLba) + ", past the last sector (" +
                              Decimal(lastLba) + "): the device is truncated, or smaller " +
                              "than the disk its GPT was written for");
    return;
  }
  if (!backup.header.sound && p.alternateLba != lastLba && p.alternateLba > 1 &&
      p.alternateLba < lastLba) {
    GptRead moved = ReadGptAt(device, p.alternateLba);
    if (!moved.header.sound) return;
    layout.warnings.push_back("the backup GPT header is at sector " + Decimal(p.alternateLba) +
                              ", not in the last sector (" + Decimal(lastLba) +
                              "): the disk has grown since its GPT was written");
    backup = std::move(moved);
  }
  const GptHeader& b = backup.header;
  if (!b.sound) return;
  const auto differs = [&](const char* field, std::uint64_t mine, std::uint64_t theirs) {
    if (mine != theirs)
      layout.warnings.push_back("the primary and backup GPT headers disagree on the " +
                                std::string(field) + " (" + Decimal(mine) + " and " +
                                Decimal(theirs) + ")");
  };
  if (std::memcmp(p.diskGuid, b.diskGuid, 16) != 0)
    layout.warnings.push_back("the primary and backup GPT headers disagree on the disk GUID (" +
                              GuidText(p.diskGuid) + " and " + GuidText(b.diskGuid) + ")");
  differs("first usable LBA", p.firstUsable, b.firstUsable);
  differs("last usable LBA", p.lastUsable, b.lastUsable);
  differs("entry count", p.count, b.count);
  differs("entry size", p.entrySize, b.entrySize);
  differs("entries CRC32", p.entriesCrc, b.entriesCrc);
  if (p.alternateLba != b.lba)
    layout.warnings.push_back("the primary GPT header names sector " + Decimal(p.alternateLba) +
                              " as its backup, but the backup header is at sector " +
                              Decimal(b.lba));
  if (b.alternateLba != p.lba)
    layout.warnings.push_back("the backup GPT header names sector " + Decimal(b.alternateLba) +
                              " as the primary, not sector " + Decimal(p.lba));
  if (!backup.valid) {
    layout.warnings.push_back("the backup GPT header at sector " + Decimal(b.lba) + " " +
                              backup.problem);
    if (backup.entries.empty()) return;
  }
  // The entries both copies hold, compared over the bytes both hold.
  const std::uint32_t both = std::min(p.count, b.count);
  const std::size_t bytes = std::min(p.entrySize, b.entrySize);
  std::uint32_t different = 0;
  std::string named;
  for (std::uint32_t i = 0; i < both; ++i) {
    if (std::memcmp(primary.entries.data() + static_cast<std::size_t>(i) * p.entrySize,
                    backup.entries.data() + static_cast<std::size_t>(i) * b.entrySize,
                    bytes) == 0)
      continue;
    if (++different <= kMaxEntryDifferences)
      layout.warnings.push_back("GPT entry " + Decimal(i + 1) +
                                " differs between the primary and backup copies; the primary "
                                "is used");
  }
  if (different > kMaxEntryDifferences)
    layout.warnings.push_back("and " + Decimal(different - kMaxEntryDifferences) +
                              " more GPT entries differ between the primary and backup copies");
}

// A hybrid MBR: beside its type EE entry, sector 0 names GPT partitions
// for tools that read only the MBR. Each such entry should mirror a GPT
// partition exactly.
void CompareHybridMbr(const MbrEntry (&entries)[4], PartitionLayout& layout) {
  std::string mirrors;
  int others = 0;
  std::vector<std::string> disagreements;
  for (int slot = 0; slot < 4; ++slot) {
    const MbrEntry& e = entries[slot];
    if (e.type == 0 || e.type == kTypeProtective || e.sectors == 0) continue;
    ++others;
    const std::string entry = "MBR entry " + Decimal(static_cast<std::uint64_t>(slot + 1)) +
                              " (sectors " + Decimal(e.start) + "-" +
                              Decimal(std::uint64_t{e.start} + e.sectors - 1) + ")";
    const Partition* same = nullptr;
    const Partition* overlapping = nullptr;
    for (const Partition& p : layout.partitions) {
      if (p.start == e.start && p.sectors == e.sectors) {
        same = &p;
        break;
      }
      if (overlapping == nullptr && p.start < std::uint64_t{e.start} + e.sectors &&
          e.start < p.start + p.sectors)
        overlapping = &p;
    }
    if (same != nullptr) {
      mirrors += (mirrors.empty() ? "" : ", ") + entry + " mirrors GPT partition " +
                 Decimal(static_cast<std::uint64_t>(same->number));
    } else if (overlapping != nullptr) {
      disagreements.push_back(entry + " disagrees with GPT partition " +
                              Decimal(static_cast<std::uint64_t>(overlapping->number)) +
                              " (sectors " + Decimal(overlapping->start) + "-" +
                              Decimal(overlapping->start + overlapping->sectors - 1) +
                              ") that it overlaps: their start or size differ");
    } else {
      disagreements.push_back(entry + " matches no GPT partition");
    }
  }
  if (others == 0) return;
  layout.warnings.push_back(
      "hybrid MBR: beside its type EE entry, sector 0 holds " +
      (others == 1 ? std::string("an MBR entry")
                   : Decimal(static_cast<std::uint64_t>(others)) + " MBR entries") +
      " for tools that read only the MBR" + (mirrors.empty() ? "" : " (" + mirrors + ")") +
      "; the GPT is used");
  for (std::string& d : disagreements) layout.warnings.push_back(std::move(d));
}

// The logical partitions of the extended partition at `extendedStart`. Each
// EBR names its logical partition relative to itself and the next EBR
// relative to the extended partition; a chain that comes back to an EBR
// already read is cut off there.
void ReadLogicalPartitions(HostDevice& device, std::uint64_t extendedStart,
                           std::uint64_t extendedSectors, PartitionLayout& layout, int& number) {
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
    layout.structures.push_back({current, 1, "EBR"});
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
      p.ebrSector = current;
      layout.partitions.push_back(p);
    }
    ++number;
    if (!IsExtended(next.type) || next.start == 0) return;
    // The next EBR lies inside the extended partition, on the device.
    const std::uint64_t target = extendedStart + next.start;
    const std::uint64_t end = std::min(extendedStart + extendedSectors, device.SectorCount());
    if (target >= end) {
      layout.warnings.push_back("the extended boot record at sector " + Decimal(current) +
                                " links to sector " + Decimal(target) + ", past the end of " +
                                (end == device.SectorCount() &&
                                         extendedStart + extendedSectors > end
                                     ? "the device"
                                     : "the extended partition") +
                                " (sector " + Decimal(end) + "); the rest of the chain is ignored");
      return;
    }
    current = target;
  }
}

// Where the GPT headers and entry arrays lie, for a picture of the disk:
// each header that is plausible (whatever its CRC), the backup in the last
// sector or where the primary names it.
void PlaceGpt(HostDevice& device, PartitionLayout& layout) {
  const std::uint32_t size = device.SectorSize();
  const auto place = [&](const GptHeader& h) {
    return GptPlacement{h.lba, h.entriesLba, (ArrayBytes(h) + size - 1) / size};
  };
  const GptHeader primary = ReadGptHeader(device, 1);
  if (primary.plausible) {
    layout.gptPrimary = place(primary);
    layout.diskId = GuidText(primary.diskGuid);
  }
  const std::uint64_t lastLba = device.SectorCount() - 1;
  GptHeader backup = ReadGptHeader(device, lastLba);
  if (!backup.plausible && primary.plausible && primary.alternateLba > 1 &&
      primary.alternateLba < lastLba)
    backup = ReadGptHeader(device, primary.alternateLba);
  if (backup.plausible) {
    layout.gptBackup = place(backup);
    if (layout.diskId.empty()) layout.diskId = GuidText(backup.diskGuid);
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

std::vector<std::uint32_t> MbrPartitionStarts(const std::vector<std::uint8_t>& sector) {
  std::vector<std::uint32_t> starts;
  if (sector.size() < 512) return starts;
  for (int slot = 0; slot < 4; ++slot) {
    const MbrEntry e = EntryAt(sector, slot);
    if (e.type != 0 && e.start != 0) starts.push_back(e.start);
  }
  return starts;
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

std::string DiskSignatureText(std::uint32_t signature) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(signature));
  return text;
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
  layout.protectiveMbr = protective;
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
    NoteGptStructures(primary.header, device.SectorSize(), layout);
    CompareGptCopies(device, primary, layout);
    layout.diskGuid = GuidText(primary.header.diskGuid);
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
      layout.diskGuid = GuidText(backup.header.diskGuid);
      NoteGptStructures(backup.header, device.SectorSize(), layout);
    } else if (SalvageGpt(device, primary.header, backup.header, layout)) {
      layout.kind = TableKind::kGpt;
      if (!gptExpected) layout.warnings.back().insert(0, "the protective MBR is missing; ");
    } else if (gptExpected) {
      layout.warnings.push_back("the primary GPT header " + primary.problem +
                                " and the backup header " + backup.problem +
                                "; only the MBR entries are used");
    }
  }
  if (layout.kind == TableKind::kGpt && gptExpected) CompareHybridMbr(entries, layout);
  if (layout.kind == TableKind::kGpt) {
    if (gptExpected) layout.structures.insert(layout.structures.begin(), {0, 1, "protective MBR"});
    PlaceGpt(device, layout);
    NoteBeyondTheEnd(device, layout);
    return layout;
  }
  if (!gptExpected && (sectorZeroIsVolume || !mbrTable)) return layout;

  layout.kind = TableKind::kMbr;
  layout.structures.push_back({0, 1, gptExpected ? "protective MBR" : "MBR"});
  layout.hasDiskSignature = true;
  layout.diskSignature = Get32(mbr.data(), kDiskSignature);
  layout.diskId = DiskSignatureText(layout.diskSignature);
  int logicalNumber = 5;
  for (int slot = 0; slot < 4; ++slot) {
    const MbrEntry& e = entries[slot];
    if (e.type == 0 || e.type == kTypeProtective || e.sectors == 0) continue;
    if (IsExtended(e.type)) {
      layout.extendedPartitions.push_back({slot + 1, e.type, e.start, e.sectors});
      ReadLogicalPartitions(device, e.start, e.sectors, layout, logicalNumber);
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
