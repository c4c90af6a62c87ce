// The GUID partition table: the primary header at sector 1, the backup in
// the last sector (or where the primary names it), their entry arrays, and
// what to make of them when one or both are damaged.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "Bytes.h"
#include "Crc32.h"
#include "PartitionEntries.h"
#include "PartitionTable.h"
#include "Utf8.h"

namespace fatprobe {

using namespace table;

namespace {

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

// Most entries named one by one when the two GPT copies disagree on them.
constexpr std::uint32_t kMaxEntryDifferences = 8;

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

namespace table {

std::string GuidText(const std::uint8_t* g) {
  char text[40];
  std::snprintf(text, sizeof text,
                "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", Get32(g, 0), Get16(g, 4),
                Get16(g, 6), g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
  return text;
}

void NoteGptStructures(const GptHeader& h, std::uint32_t sectorSize, PartitionLayout& layout) {
  layout.structures.push_back({h.lba, 1, "GPT header"});
  const std::uint64_t arraySectors = (ArrayBytes(h) + sectorSize - 1) / sectorSize;
  if (arraySectors != 0) layout.structures.push_back({h.entriesLba, arraySectors, "GPT entries"});
}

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

}  // namespace table

}  // namespace fatprobe
