// Which table a disk has: the MBR of sector 0 (MbrTable.cpp) or the GPT
// (GptTable.cpp), chosen by what each holds and whether a volume starts
// at sector 0.
#include "PartitionTable.h"

#include <string>

#include "Extent.h"
#include "PartitionEntries.h"

namespace fatprobe {

using namespace table;

namespace {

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
  const MbrSector mbr = ReadMbrSector(device);
  const bool signedMbr = mbr.signedMbr;
  const bool wellFormed = mbr.wellFormed;
  const bool protective = mbr.protective;
  const bool mbrTable = wellFormed && mbr.any;
  layout.protectiveMbr = protective;
  if (wellFormed && !protective && !sectorZeroIsVolume) {
    layout.hasDiskSignature = true;
    layout.diskSignature = mbr.diskSignature;
  }

  // The GPT header at sector 1 is looked for where sector 0 is a
  // protective MBR or holds no valid MBR: a wiped protective MBR loses none
  // of the partitions. A volume at sector 0 outweighs it unless sector 0 is
  // a protective MBR, and so does a valid MBR without a type EE entry,
  // whose sector 1 may hold anything.
  GptRead primary = ReadGptAt(device, 1);
  const bool gptExpected = protective && wellFormed;
  if (primary.valid && sectorZeroIsVolume && !gptExpected) {
    layout.warnings.push_back(
        "sector 1 holds a valid GPT header, ignored because a volume starts at sector 0");
    return layout;
  }
  if (primary.valid && mbrTable && !gptExpected) {
    layout.warnings.push_back(
        "sector 1 holds a valid GPT header, ignored because sector 0 holds a valid MBR "
        "without a type EE entry, whose partitions are used");
    primary = GptRead{};
  }
  if (primary.valid) {
    layout.kind = TableKind::kGpt;
    if (!gptExpected)
      layout.warnings.push_back(std::string("the protective MBR is missing (") +
                                (!signedMbr ? "sector 0 has no 55 AA signature"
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
  if (layout.kind == TableKind::kGpt && gptExpected) CompareHybridMbr(mbr.entries, layout);
  if (layout.kind == TableKind::kGpt) {
    if (gptExpected) layout.structures.insert(layout.structures.begin(), {0, 1, "protective MBR"});
    PlaceGpt(device, layout);
    NoteBeyondTheEnd(device, layout);
    return layout;
  }
  if (!gptExpected && (sectorZeroIsVolume || !mbrTable)) return layout;

  ReadMbrPartitions(device, mbr, layout);
  NoteBeyondTheEnd(device, layout);
  return layout;
}

}  // namespace fatprobe
