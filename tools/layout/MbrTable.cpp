// The MBR of sector 0: its four primary entries, and the logical
// partitions of an extended partition, each named by an extended boot
// record (EBR) of a chain inside it.
#include <algorithm>
#include <cstdio>
#include <set>

#include "Bytes.h"
#include "PartitionEntries.h"
#include "PartitionTable.h"

namespace fatprobe {

using namespace table;

namespace {

// MBR and EBR layout.
constexpr std::size_t kMbrEntries = 446;  // four 16-byte entries
constexpr std::size_t kMbrEntrySize = 16;
constexpr std::size_t kEntryStatus = 0;   // u8, 0x00 or 0x80
constexpr std::size_t kEntryType = 4;     // u8
constexpr std::size_t kEntryStart = 8;    // u32, sectors
constexpr std::size_t kEntrySectors = 12; // u32, sectors
constexpr std::size_t kDiskSignature = 440;  // u32

bool HasEndSignature(const std::vector<std::uint8_t>& sector) {
  return sector[510] == 0x55 && sector[511] == 0xAA;
}

MbrEntry EntryAt(const std::vector<std::uint8_t>& sector, int slot) {
  const std::uint8_t* e = sector.data() + kMbrEntries + slot * kMbrEntrySize;
  return {e[kEntryStatus], e[kEntryType], Get32(e, kEntryStart), Get32(e, kEntrySectors)};
}

// The warning on a chain whose EBR at `from` links back to `to`, an EBR
// already read.
std::string LoopWarning(std::uint64_t from, std::uint64_t to) {
  return "the extended partition chain loops back to sector " + Decimal(to) +
         " (the link of the extended boot record at sector " + Decimal(from) +
         "); the rest of the chain is ignored";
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
  std::uint64_t previous = extendedStart;
  int links = 0;
  while (true) {
    if (!visited.insert(current).second) {
      layout.warnings.push_back(LoopWarning(previous, current));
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
    if (!IsExtended(next.type)) return;
    if (next.start == 0) {
      // Relative sector 0 is the first EBR. From the first EBR itself that
      // is how some tools write "no next record"; from a later one, with a
      // size, it is a link back into the chain (which a reader following
      // it would read again and again).
      if (current != extendedStart && next.sectors != 0)
        layout.warnings.push_back(LoopWarning(current, extendedStart));
      return;
    }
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
    previous = current;
    current = target;
  }
}

}  // namespace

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

std::string DiskSignatureText(std::uint32_t signature) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(signature));
  return text;
}

namespace table {

MbrSector ReadMbrSector(HostDevice& device) {
  MbrSector mbr;
  std::vector<std::uint8_t> sector(std::max<std::uint32_t>(device.SectorSize(), 512));
  mbr.signedMbr = device.ReadDeviceSectors(0, 1, sector.data()) && HasEndSignature(sector);
  mbr.wellFormed = mbr.signedMbr;
  for (int slot = 0; mbr.signedMbr && slot < 4; ++slot) {
    mbr.entries[slot] = EntryAt(sector, slot);
    const MbrEntry& e = mbr.entries[slot];
    if (e.status != 0x00 && e.status != 0x80) mbr.wellFormed = false;
    if (e.type == 0) continue;
    if (e.start == 0 && e.type != kTypeProtective) mbr.wellFormed = false;
    if (e.type == kTypeProtective) mbr.protective = true;
    mbr.any = true;
  }
  mbr.diskSignature = Get32(sector.data(), kDiskSignature);
  return mbr;
}

void ReadMbrPartitions(HostDevice& device, const MbrSector& mbr, PartitionLayout& layout) {
  const bool gptExpected = mbr.protective && mbr.wellFormed;
  layout.kind = TableKind::kMbr;
  layout.structures.push_back({0, 1, gptExpected ? "protective MBR" : "MBR"});
  layout.hasDiskSignature = true;
  layout.diskSignature = mbr.diskSignature;
  layout.diskId = DiskSignatureText(layout.diskSignature);
  int logicalNumber = 5;
  for (int slot = 0; slot < 4; ++slot) {
    const MbrEntry& e = mbr.entries[slot];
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

}  // namespace table

}  // namespace fatprobe
