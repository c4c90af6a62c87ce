#include "Layout.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "Console.h"
#include "DiskRegions.h"
#include "Report.h"
#include "SafeText.h"
#include "TypeNames.h"

namespace fatprobe {

namespace {

std::string Number(std::uint64_t value) { return std::to_string(value); }

// Pads with zeros to the given number of digits but never cuts: Hex(7, 2) gives 0x07, and a larger
// value simply takes more room. The longest result, 0x and 16 digits, is 18 characters and fits
// the buffer with its terminator.
std::string Hex(std::uint64_t value, int digits) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%0*llx", digits, static_cast<unsigned long long>(value));
  return text;
}

// The byte offset of a sector, or nothing when a partition that lies past
// the device names a sector whose offset does not fit in 64 bits.
std::optional<std::uint64_t> ByteOffset(std::uint64_t sector, std::uint32_t sectorSize) {
  // Dividing the limit avoids the overflow that multiplying first would hide by wrapping. With
  // 512-byte sectors the last sector that passes is 2^55 - 1. A sector size of 0 skips the
  // division and yields offset 0.
  if (sectorSize != 0 && sector > UINT64_MAX / sectorSize) return std::nullopt;
  return sector * sectorSize;
}

std::string TypeName(const Partition& p) {
  // A non-empty type GUID is what marks a GPT partition throughout this code. An unnamed GUID is
  // shown as itself, while an MBR type keeps its number beside the name, so an unnamed type 5
  // would read "unknown (0x05)".
  if (!p.typeGuid.empty()) {
    const std::string name = GptTypeName(p.typeGuid);
    return name.empty() ? p.typeGuid : name;
  }
  const std::string name = MbrTypeName(p.mbrType);
  return (name.empty() ? std::string("unknown") : name) + " (" + Hex(p.mbrType, 2) + ")";
}

// The volumes that can start inside a gap: those a scan found, and the
// volume of a disk without a table, by start (in the rows' order where
// starts are equal), so that each gap is found by a search, not a walk of
// every row.
class GapVolumes {
 public:
  // Keeps pointers into report.rows, so the report must outlive this object and its rows must not
  // be added to or moved meanwhile. Rows marked as copies are left out, as are those whose facts
  // hold no found volume.
  explicit GapVolumes(const DiskReport& report) {
    for (const VolumeRow& row : report.rows)
      if ((row.origin == Origin::kScan || row.origin == Origin::kDisk) && !row.copyOf &&
          row.facts.Found())
        rows_.push_back(&row);
    std::stable_sort(rows_.begin(), rows_.end(), [](const VolumeRow* a, const VolumeRow* b) {
      return a->facts.start < b->facts.start;
    });
  }

  // Those that start inside `gap`.
  std::vector<const VolumeRow*> In(const DiskRegion& gap) const {
    // Both ends of a gap are inclusive. lower_bound finds the first start at or after gap.start,
    // and upper_bound the first start beyond gap.end, so a gap of 34 to 2047 takes volumes
    // starting at 34 and at 2047 but not one at 2048. Only the start counts: a volume that begins
    // before the gap and reaches into it is not listed. Both searches rely on the sort done in the
    // constructor.
    const auto first = std::lower_bound(
        rows_.begin(), rows_.end(), gap.start,
        [](const VolumeRow* row, std::uint64_t s) { return row->facts.start < s; });
    const auto last = std::upper_bound(
        first, rows_.end(), gap.end,
        [](std::uint64_t e, const VolumeRow* row) { return e < row->facts.start; });
    return {first, last};
  }

 private:
  std::vector<const VolumeRow*> rows_;
};

// Returns text that may hold partition names and labels straight from the disk, so the caller has
// to escape it. r.index is used for two kinds only, and into a different list for each:
// extendedPartitions for kExtended, partitions for kPartition.
std::string Describe(const DiskReport& report, const GapVolumes& gaps, const DiskRegion& r) {
  const PartitionLayout& layout = report.layout;
  switch (r.kind) {
    case RegionKind::kMbr:
      // A GPT disk also has a boot record in its first sector, there to keep tools that know only
      // MBR away, so its disk signature is not shown.
      return layout.kind == TableKind::kGpt ? "protective MBR"
                                            : "MBR, disk signature " + layout.diskId;
    case RegionKind::kEbr:
      return "extended boot record";
    case RegionKind::kGptHeader:
      return "GPT header, disk GUID " + layout.diskId;
    case RegionKind::kGptEntries:
      return "GPT entry array";
    case RegionKind::kGptBackupEntries:
      return "backup GPT entry array";
    case RegionKind::kGptBackupHeader:
      return "backup GPT header";
    case RegionKind::kExtended: {
      const ExtendedPartition& e = layout.extendedPartitions[static_cast<std::size_t>(r.index)];
      const std::string name = MbrTypeName(e.mbrType);
      return "extended partition " + Number(static_cast<std::uint64_t>(e.slot)) + ": " + name +
             " (" + Hex(e.mbrType, 2) + ")";
    }
    case RegionKind::kPartition: {
      const Partition& p = layout.partitions[static_cast<std::size_t>(r.index)];
      std::string text = "partition " + Number(static_cast<std::uint64_t>(p.number)) + ": " +
                         TypeName(p);
      if (p.bootable) text += ", bootable";
      // The name, UUID and attributes exist only in a GPT entry. The UUID is written without a
      // test, the other two only when they say something.
      if (!p.typeGuid.empty()) {
        if (!p.name.empty()) text += ", name '" + p.name + "'";
        text += ", UUID " + p.uniqueGuid;
        if (p.attributes != 0) text += ", attributes " + Hex(p.attributes, 16);
      }
      return text;
    }
    // Any kind without a case above is described as unallocated too, so a new RegionKind needs its
    // own case here.
    default: {
      std::string text = "unallocated";
      for (const VolumeRow* row : gaps.In(r))
        text += "; " + std::string(VolumeTypeName(row->facts.type)) + " volume at sector " +
                Number(row->facts.start) +
                (row->origin == Origin::kScan ? " (scan)" : " (whole disk)") +
                (row->label.empty() ? "" : " '" + row->label + "'");
      return text;
    }
  }
}

// What a region of the layout adds to its kind and sectors: a partition's
// entry, an extended partition's slot, the volumes found in a gap, the
// disk's id beside the table that holds it.
void AddRegionJson(Json& j, const DiskReport& report, const GapVolumes& gaps,
                   const DiskRegion& r) {
  if (r.kind == RegionKind::kPartition) {
    const Partition& p = report.layout.partitions[static_cast<std::size_t>(r.index)];
    const bool gpt = !p.typeGuid.empty();
    j["number"] = p.number;
    j["typeName"] = gpt ? GptTypeName(p.typeGuid) : MbrTypeName(p.mbrType);
    j["mbrType"] = gpt ? Json(nullptr) : Json(p.mbrType);
    j["typeGuid"] = gpt ? Json(p.typeGuid) : Json(nullptr);
    j["name"] = gpt ? Json(p.name) : Json(nullptr);
    j["uniqueGuid"] = gpt ? Json(p.uniqueGuid) : Json(nullptr);
    j["attributes"] = gpt ? Json(p.attributes) : Json(nullptr);
    j["bootable"] = gpt ? Json(nullptr) : Json(p.bootable);
    j["logical"] = p.logical;
    j["ebrSector"] = OrNull(p.ebrSector);
  } else if (r.kind == RegionKind::kExtended) {
    const ExtendedPartition& e = report.layout.extendedPartitions[static_cast<std::size_t>(r.index)];
    j["number"] = e.slot;
    j["mbrType"] = e.mbrType;
  } else if (r.kind == RegionKind::kUnallocated) {
    j["volumes"] = Json::array();
    for (const VolumeRow* found : gaps.In(r))
      j["volumes"].push_back(
          {{"start", found->facts.start}, {"type", VolumeTypeName(found->facts.type)}});
  } else if (r.kind == RegionKind::kMbr || r.kind == RegionKind::kGptHeader) {
    j["diskId"] = report.layout.diskId.empty() ? Json(nullptr) : Json(report.layout.diskId);
  }
}

}  // namespace

// Collects all cells as text first, because the column widths are known only once each row has
// been formatted. A region's end is its last sector, not the one after, hence the + 1 in the
// count: 34 to 2047 is 2014 sectors. A start whose byte offset overflows shows "-" in the OFFSET
// column.
void PrintLayout(std::FILE* out, const DiskReport& report) {
  const std::vector<DiskRegion> regions = LayOutDisk(report.layout, report.deviceSectors);
  const GapVolumes gaps(report);
  std::vector<std::vector<std::string>> cells;
  cells.push_back({"START", "END", "SECTORS", "OFFSET", "KIND", "DESCRIPTION"});
  for (const DiskRegion& r : regions)
    cells.push_back({Number(r.start), Number(r.end), Number(r.end - r.start + 1),
                     ByteOffset(r.start, report.sectorSize)
                         ? Number(*ByteOffset(r.start, report.sectorSize))
                         : std::string("-"),
                     RegionKindKey(r.kind),
                     EscapeText(Describe(report, gaps, r))});
  // Widths are counted in bytes, unlike the volume table's. The description, which can hold names
  // and labels from the disk, is the last column and is never padded, so multi-byte characters
  // there do not shift anything.
  std::vector<std::size_t> widths(cells[0].size(), 0);
  for (const auto& line : cells)
    for (std::size_t c = 0; c < line.size(); ++c) widths[c] = std::max(widths[c], line[c].size());
  std::string text = "\nlayout (" + Number(report.deviceSectors) + " sectors of " +
                     Number(report.sectorSize) + " bytes):\n";
  for (const auto& line : cells) {
    for (std::size_t c = 0; c < line.size(); ++c) {
      text += line[c];
      // Two spaces part the widest cell from the next column. The last cell gets none, so lines
      // have no trailing blanks.
      if (c + 1 < line.size()) text.append(widths[c] - line[c].size() + 2, ' ');
    }
    text += "\n";
  }
  WriteText(out, text);
}

Json LayoutJson(const DiskReport& report) {
  const GapVolumes gaps(report);
  Json list = Json::array();
  for (const DiskRegion& r : LayOutDisk(report.layout, report.deviceSectors)) {
    Json j;
    j["kind"] = RegionKindKey(r.kind);
    j["start"] = r.start;
    j["end"] = r.end;
    j["sectors"] = r.end - r.start + 1;
    j["offset"] = OrNull(ByteOffset(r.start, report.sectorSize));
    AddRegionJson(j, report, gaps, r);
    list.push_back(std::move(j));
  }
  return list;
}

void PrintDetails(std::FILE* out, const DiskReport& report) {
  for (const VolumeRow& row : report.rows) {
    if (row.bitlocker) {
      std::string t = "\nBitLocker volume at sector " + Number(row.facts.start) + ":\n" +
                      "  version: " + row.bitlocker->version + "\n";
      for (std::size_t i = 0; i < row.bitlocker->metadata.size(); ++i) {
        const FveMetadataBlock& m = row.bitlocker->metadata[i];
        t += "  FVE metadata block " + Number(i + 1) + ": byte " + Number(m.offset) +
             (m.signature ? ", signature found" : ", no signature there") + "\n";
      }
      t += "  identifier, encryption method, creation time, key protectors: not in this build "
           "(no libbde)\n";
      WriteText(out, t);
    }
    if (!row.details) continue;
    const FatDetails& d = *row.details;
    std::string t = "\n";
    t += VolumeTypeName(row.facts.type);
    t += " volume at sector " + Number(row.facts.start) + ":\n";
    const auto line = [&t](const std::string& key, const std::string& value) {
      t += "  " + key + ": " + EscapeText(value) + "\n";
    };
    line("OEM name", "'" + d.oemName + "'");
    line("media byte", Hex(d.media, 2));
    line("bytes per sector", Number(d.bytesPerSector));
    line("sectors per cluster", Number(d.sectorsPerCluster));
    line("reserved sectors", Number(d.reservedSectors));
    line("FATs", Number(d.numberOfFats) + " of " + Number(d.sectorsPerFat) + " sectors");
    line("root entries", Number(d.rootEntries));
    line("total sectors", Number(d.totalSectors));
    line("hidden sectors", Number(d.hiddenSectors));
    line("data clusters", Number(d.clusters));
    if (d.fsInfoSector) {
      std::string info = "sector " + Number(*d.fsInfoSector);
      if (d.fsInfoFree) info += ", free clusters " + Number(*d.fsInfoFree);
      if (d.fsInfoNext) info += ", next free " + Number(*d.fsInfoNext);
      info += d.fsInfoPlausible ? ", plausible" : ", not plausible: " + d.fsInfoProblem;
      line("FSInfo", info);
    }
    if (d.backupBootSector)
      line("backup boot sector",
           "sector " + Number(*d.backupBootSector) +
               (!d.backupMatches ? ", unreadable" : *d.backupMatches ? ", matches" : ", differs"));
    if (d.fatEntry1)
      line("FAT entry 1", Hex(*d.fatEntry1, row.facts.type == VolumeType::VT_FAT32 ? 8 : 4) +
                              (*d.dirty ? ", dirty" : ", clean") +
                              (*d.hardError ? ", hard error" : ", no error"));
    for (const VolumeRange& r : d.ranges)
      line(r.what, "sectors " + Number(r.first) + "-" + Number(r.last));
    line("boot sector label", d.bootLabel ? "'" + d.bootLabelText + "'" : "none");
    line("root directory label", d.rootLabelText.empty() ? "none" : "'" + d.rootLabelText + "'");
    for (const std::string& note : d.notes) t += "  note: " + EscapeText(note) + "\n";
    WriteText(out, t);
  }
}

namespace {

Json BitLockerJson(const BitLockerDetails& b) {
  Json metadata = Json::array();
  for (const FveMetadataBlock& m : b.metadata)
    metadata.push_back({{"offset", m.offset}, {"signature", m.signature}});
  // Only libbde reads the rest from the FVE metadata.
  return {{"version", b.version},         {"metadata", std::move(metadata)},
          {"volumeIdentifier", nullptr},  {"encryptionMethod", nullptr},
          {"creationTime", nullptr},      {"keyProtectors", nullptr}};
}

}  // namespace

Json DetailsJson(const VolumeRow& row) {
  if (row.bitlocker) return BitLockerJson(*row.bitlocker);
  if (!row.details) return nullptr;
  const FatDetails& d = *row.details;
  Json j;
  j["oemName"] = d.oemName;
  j["media"] = d.media;
  j["bytesPerSector"] = d.bytesPerSector;
  j["sectorsPerCluster"] = d.sectorsPerCluster;
  j["reservedSectors"] = d.reservedSectors;
  j["numberOfFats"] = d.numberOfFats;
  j["sectorsPerFat"] = d.sectorsPerFat;
  j["rootEntries"] = d.rootEntries;
  j["totalSectors"] = d.totalSectors;
  j["hiddenSectors"] = d.hiddenSectors;
  j["clusters"] = d.clusters;
  j["fsInfoSector"] = OrNull(d.fsInfoSector);
  j["fsInfoFreeClusters"] = OrNull(d.fsInfoFree);
  j["fsInfoNextFree"] = OrNull(d.fsInfoNext);
  j["fsInfoPlausible"] = d.fsInfoSector ? Json(d.fsInfoPlausible) : Json(nullptr);
  j["backupBootSector"] = OrNull(d.backupBootSector);
  j["backupMatches"] = OrNull(d.backupMatches);
  j["fatEntry1"] = OrNull(d.fatEntry1);
  j["dirty"] = OrNull(d.dirty);
  j["hardError"] = OrNull(d.hardError);
  j["ranges"] = Json::array();
  for (const VolumeRange& r : d.ranges)
    j["ranges"].push_back({{"what", r.what}, {"first", r.first}, {"last", r.last}});
  j["bootLabel"] = d.bootLabel ? Json(d.bootLabelText) : Json(nullptr);
  j["rootLabel"] = d.rootLabelText;
  j["notes"] = JsonStrings(d.notes);
  return j;
}

}  // namespace fatprobe
