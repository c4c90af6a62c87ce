#include "Report.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <string_view>
#include <utility>

#include "Codepage.h"
#include "Console.h"
#include "EvidenceReport.h"
#include "HumanSize.h"
#include "Json.h"
#include "Layout.h"
#include "SafeText.h"

namespace fatprobe {

namespace {

std::string Number(std::uint64_t value) { return std::to_string(value); }

// A count that is 0 only where nothing gave it (a UDF or BitLocker volume's
// size, a first data sector the module left out): null in the document.
Json KnownNumber(std::uint64_t value) { return value == 0 ? Json(nullptr) : Json(value); }

std::string TypeText(const VolumeFacts& facts) {
  // The type of a volume that was not created means nothing, so the word error takes its place.
  return facts.created ? VolumeTypeName(facts.type) : "error";
}

// The module's type name, or for a neighbour libblkid's, or the type its
// signature suggests where libblkid did not confirm it.
std::string RowType(const VolumeRow& row) {
  if (row.neighbour) return row.neighbour->type;
  if (row.signature) return row.signature->guess;
  return TypeText(row.facts);
}

// A neighbour found by its signature and not confirmed by libblkid (its
// backups are copies, never confirmed on their own).
bool Unconfirmed(const VolumeRow& row) {
  // A neighbour entry is the confirmation, so a row with both a signature and a neighbour is
  // confirmed. The table's mark and footnote and the JSON's flag all rest on this test.
  return row.signature && !row.neighbour && !row.copyOf;
}

// Returns 0 when the size is not known, and callers test for that: the table shows a dash, the
// JSON null, and the export leaves SIZE out.
std::uint64_t RowSizeBytes(const VolumeRow& row) {
  if (row.neighbour) return row.neighbour->sizeBytes;
  if (row.signature) return row.signature->sizeBytes;
  return row.facts.totalSectors * row.facts.bytesPerSector;
}

// The volume's size, and its partition's beside it where the two differ
// as shown (a few sectors apart are the same to one decimal; the exact
// counts are in the JSON document and in the warnings).
std::string SizeText(const VolumeRow& row, std::uint32_t sectorSize) {
  const std::uint64_t size = RowSizeBytes(row);
  if (size == 0) return "-";
  const std::string text = HumanSize(size);
  // The partition's size is shown only for rows that came from a partition, and only when its
  // sectors times the sector size fits in 64 bits. The comparison is between the formatted texts,
  // not the numbers, so that a difference lost in rounding does not print the same size twice.
  if (row.origin != Origin::kPartition || !row.partition || sectorSize == 0 ||
      row.partition->sectors > UINT64_MAX / sectorSize)
    return text;
  const std::string partition = HumanSize(row.partition->sectors * sectorSize);
  return partition == text ? text : text + " (partition " + partition + ")";
}

// The first data sector, with the size of its sectors where they are not
// the device's.
std::string DataText(const VolumeFacts& f) {
  // firstDataSector counts in the volume's own sectors. With 4096-byte sectors on a device of 512,
  // sector 32 reads "32 (4096-byte sectors)", since the bare number would point elsewhere on the
  // device.
  std::string text = Number(f.firstDataSector);
  if (f.bytesPerSector != f.deviceSectorSize)
    text += " (" + Number(f.bytesPerSector) + "-byte sectors)";
  return text;
}

std::string SourceText(const VolumeRow& row);

// A row that stands for a run of identical hits says how far the run goes.
std::string SourceWithRepeats(const VolumeRow& row) {
  // A boot sector read from its backup is reported first, and the run of repeats is then not
  // mentioned. Without one, a row at sector 100 with 3 repeats says "and 3 more alike at every
  // sector to 103": repeats counts the hits after the first.
  if (row.bootSectorReadAt)
    return SourceText(row) + "; boot sector damaged, backup intact (read at " +
           Number(*row.bootSectorReadAt) + ")";
  if (row.repeats == 0) return SourceText(row);
  return SourceText(row) + " (and " + Number(row.repeats) + " more alike at every sector to " +
         Number(row.facts.start + row.repeats) + ")";
}

std::string SourceText(const VolumeRow& row) {
  // backupOf is tested before copyOf, so a row with both is called a backup. SourceKey tests in
  // the same order, and the two have to stay in step or the table and the JSON would disagree.
  if (row.backupOf) return "backup of " + Number(*row.backupOf);
  if (row.copyOf) return "copy of " + Number(*row.copyOf);
  switch (row.origin) {
    case Origin::kPartition: {
      // Dereferenced without a test: a row whose origin is kPartition must have its partition set.
      const Partition& p = *row.partition;
      if (!p.typeGuid.empty())
        return "GPT " + Number(p.number) + (p.name.empty() ? "" : " \"" + p.name + "\"");
      return "partition " + Number(p.number) + (p.logical ? " (logical)" : "");
    }
    case Origin::kDisk:
      return "whole disk";
    case Origin::kStart:
      return "--start";
    case Origin::kScan:
      return "scan";
  }
  // Reached only by an origin with no case above, which would show as an empty source.
  return "";
}

// The machine-readable counterpart of SourceText. The JSON puts these words between quotes without
// escaping them, so they must stay plain.
const char* SourceKey(const VolumeRow& row) {
  if (row.backupOf) return "backup";
  if (row.copyOf) return "copy";
  switch (row.origin) {
    case Origin::kPartition:
      return "partition";
    case Origin::kDisk:
      return "disk";
    case Origin::kStart:
      return "start";
    case Origin::kScan:
      return "scan";
  }
  return "";
}

// Columns a UTF-8 text takes on a terminal: one per character.
std::size_t DisplayWidth(const std::string& text) {
  std::size_t width = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are not counted: an é is the bytes C3 A9,
  // and only C3 adds to the width.
  for (unsigned char c : text) width += (c & 0xC0) != 0x80 ? 1 : 0;
  return width;
}

// The image name goes in as it is, so the caller escapes the whole line. The scanned range appears
// only when a scan was made.
std::string DiskLine(const DiskReport& report) {
  std::string line = report.demo ? "built-in demo disk" : report.image;
  line += ": " + HumanSize(report.sizeBytes) + ", " + Number(report.sectorSize) + "-byte sectors (" +
          SectorSizeReason({report.sectorSize, report.sectorSizeSource}) + "), ";
  switch (report.layout.kind) {
    case TableKind::kMbr:
      line += "MBR partition table";
      break;
    case TableKind::kGpt:
      line += report.layout.gptBackupUsed ? "GPT (from its backup header)" : "GPT";
      break;
    case TableKind::kNone:
      line += "no partition table";
      break;
  }
  if (report.scanned)
    line += "; scanned sectors " + Number(report.scanFirst) + "-" + Number(report.scanLast);
  return line;
}

// A key the export can write bare before its '=': what a shell takes as
// the name of a variable.
bool IsExportKey(const std::string& key) {
  // Letters are compared by range, not with isalpha, so the locale cannot widen the set.
  // PART_ENTRY_UUID passes; 1ST and A-B do not.
  const auto letter = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
  };
  return !key.empty() && letter(key[0]) &&
         std::all_of(key.begin(), key.end(),
                     [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

std::string Lower(std::string text) {
  // Changes ASCII letters only, which is enough for GUIDs and leaves the bytes of any other
  // character whole.
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// blkid's keys of a partition and its table, written as blkid writes them:
// GUIDs in lower case, an MBR type as 0x.., an MBR partition's id as the
// disk signature and the partition's number.
void AddPartitionKeys(std::vector<std::pair<std::string, std::string>>& keys,
                      const PartitionLayout& layout, const Partition& p) {
  // This must run after a neighbour's own values are in keys, since the search for PTTYPE below
  // looks at what is already there. The PART_ENTRY keys are added whether or not a nested table
  // was found.
  const bool gpt = !p.typeGuid.empty();
  char text[32];
  // libblkid's own PTTYPE of what a partition holds (a table nested in it)
  // stands: the keys of the disk's table are not written over it.
  const bool nested = std::any_of(keys.begin(), keys.end(),
                                  [](const auto& key) { return key.first == "PTTYPE"; });
  if (!nested) {
    keys.emplace_back("PTTYPE", gpt ? "gpt" : "dos");
    if (gpt && !layout.diskGuid.empty()) keys.emplace_back("PTUUID", Lower(layout.diskGuid));
    if (!gpt && layout.hasDiskSignature) {
      // Eight digits with leading zeros: signature 0x00ABCDEF becomes 00abcdef.
      std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(layout.diskSignature));
      keys.emplace_back("PTUUID", text);
    }
  }
  keys.emplace_back("PART_ENTRY_SCHEME", gpt ? "gpt" : "dos");
  if (gpt) {
    // Added even when the name is empty, in which case ShellWord writes it as a pair of quotes.
    keys.emplace_back("PART_ENTRY_NAME", p.name);
    if (!p.uniqueGuid.empty()) keys.emplace_back("PART_ENTRY_UUID", Lower(p.uniqueGuid));
    keys.emplace_back("PART_ENTRY_TYPE", Lower(p.typeGuid));
  } else {
    if (layout.hasDiskSignature) {
      // The partition number is in hex as well, so partition 10 of disk 1234abcd gets 1234abcd-0a,
      // whereas PART_ENTRY_NUMBER below gives it in decimal.
      std::snprintf(text, sizeof text, "%08x-%02x", static_cast<unsigned>(layout.diskSignature),
                    static_cast<unsigned>(p.number));
      keys.emplace_back("PART_ENTRY_UUID", text);
    }
    // No padding here, unlike the table's two digits: type 7 is written 0x7.
    std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(p.mbrType));
    keys.emplace_back("PART_ENTRY_TYPE", text);
  }
  keys.emplace_back("PART_ENTRY_NUMBER", Number(p.number));
}

// One entry of the document's "partitions".
Json PartitionJson(const Partition& p) {
  const bool gpt = !p.typeGuid.empty();
  return {{"number", p.number},
          {"start", p.start},
          {"sectors", p.sectors},
          {"logical", p.logical},
          {"mbrType", gpt ? Json(nullptr) : Json(p.mbrType)},
          {"name", gpt ? Json(p.name) : Json(nullptr)},
          {"typeGuid", gpt ? Json(p.typeGuid) : Json(nullptr)},
          {"warnings", JsonStrings(p.warnings)}};
}

// The document's "scan": what a --scan read, or null without one.
Json ScanJson(const DiskReport& report) {
  if (!report.scanned) return nullptr;
  return {{"first", report.scanFirst},
          {"last", report.scanLast},
          {"sectors", report.sectorsScanned},
          {"analysed", report.candidates},
          {"threads", report.scanThreads},
          {"capReachedAt", OrNull(report.scanCapReachedAt)},
          {"stoppedAt", OrNull(report.scanStoppedAt)},
          {"hitsNotListed", report.hitsNotListed},
          // To the millisecond: more is noise.
          {"seconds", std::round(report.scanSeconds * 1000.0) / 1000.0}};
}

// Who named a volume's type: the module, libblkid, or its signature alone.
Json IdentifiedBy(const VolumeRow& row) {
  if (!row.facts.created) return nullptr;
  if (row.neighbour) return "libblkid";
  if (row.signature) return "signature";
  return "module";
}

// The volume's FAT fields: its label's source, its serial in both forms.
void AddFatIdentity(Json& v, const VolumeRow& row, bool fat, const std::string& label) {
  const VolumeFacts& f = row.facts;
  v["labelSource"] = !fat || label.empty()     ? Json(nullptr)
                     : row.labelFromBootSector ? Json("boot sector")
                                               : Json("root directory");
  v["serial"] = fat ? Json(SerialText(f.serialNumber)) : Json(nullptr);
  v["serialNumber"] = fat ? Json(f.serialNumber) : Json(nullptr);
}

// Where the volume was found, and what it is a copy or backup of.
void AddVolumeSource(Json& v, const VolumeRow& row) {
  const VolumeFacts& f = row.facts;
  v["source"] = SourceKey(row);
  v["partition"] = row.partition ? Json(row.partition->number) : Json(nullptr);
  v["partitionName"] = row.partition && !row.partition->typeGuid.empty()
                           ? Json(row.partition->name)
                           : Json(nullptr);
  v["copyOf"] = OrNull(row.copyOf);
  v["backupOf"] = OrNull(row.backupOf);
  // FAT, NTFS and exFAT volumes keep a boot sector and its backup.
  const bool bootSector =
      !row.copyOf && ((f.created && IsFatType(f.type)) ||
                      (row.signature && row.signature->kind != SignatureKind::kExt));
  v["bootSector"] = !bootSector           ? Json(nullptr)
                    : row.bootSectorReadAt ? Json("backup")
                                           : Json("primary");
  v["bootSectorReadAt"] =
      bootSector ? Json(row.bootSectorReadAt.value_or(f.start)) : Json(nullptr);
  v["repeats"] = row.repeats;
}

// One entry of the document's "volumes".
Json VolumeJson(const DiskReport& report, const VolumeRow& row) {
  const VolumeFacts& f = row.facts;
  // A neighbour's sectors are the device's.
  const std::uint32_t bytesPerSector =
      row.neighbour || f.bytesPerSector == 0 ? report.sectorSize : f.bytesPerSector;
  const bool fat = f.created && IsFatType(f.type) && !row.neighbour;
  const std::string& label = row.neighbour ? row.neighbour->label : row.label;
  const std::uint64_t clusterBytes =
      static_cast<std::uint64_t>(f.sectorsPerCluster) * f.bytesPerSector;
  Json v;
  v["start"] = f.start;
  v["type"] = RowType(row);
  v["identifiedBy"] = IdentifiedBy(row);
  v["unconfirmed"] = Unconfirmed(row);
  v["typeCode"] = static_cast<std::uint32_t>(f.type);
  v["totalSectors"] = KnownNumber(RowSizeBytes(row) / bytesPerSector);
  v["bytesPerSector"] = bytesPerSector;
  v["sizeBytes"] = KnownNumber(RowSizeBytes(row));
  v["label"] = label;
  v["labelHex"] = HexBytes(row.neighbour ? row.neighbour->label : f.label);
  // blkid's UUID of a FAT volume is its serial; libblkid gives its own.
  v["uuid"] = fat ? Json(SerialText(f.serialNumber))
              : row.neighbour && !row.neighbour->uuid.empty() ? Json(row.neighbour->uuid)
                                                              : Json(nullptr);
  AddFatIdentity(v, row, fat, label);
  v["sectorsPerCluster"] = KnownNumber(f.sectorsPerCluster);
  v["clusterBytes"] = KnownNumber(clusterBytes);
  v["firstDataSector"] = KnownNumber(f.firstDataSector);
  v["firstDataOffset"] = KnownNumber(f.firstDataSector * f.bytesPerSector);
  v["moduleFirstDataSector"] = KnownNumber(f.moduleFirstDataSector);
  v["error"] = f.created ? Json(nullptr) : Json(f.error);
  AddVolumeSource(v, row);
  v["hashes"] = VolumeHashesJson(report, row);
  if (report.showDetails) v["details"] = DetailsJson(row);
  v["warnings"] = JsonStrings(row.warnings);
  return v;
}

// The bytes of a path that is not well-formed UTF-8, as hexadecimal
// digits; null for one that is (its "image" text is then exact) and for
// none. The "image" text shows each stray byte as the Latin-1 character of
// its value, as a name in that character would read: this tells them apart.
Json ImageBytes(const std::optional<std::string>& image) {
  if (!image) return nullptr;
  for (std::size_t i = 0; i < image->size();) {
    const TextUnit unit = NextUnit(*image, i);
    if (!unit.utf8) return HexBytes(*image);
    i += unit.length;
  }
  return nullptr;
}

}  // namespace

// Gives a word that a shell reads back as the escaped text. Plain values stay bare, so START=2048
// needs no quotes, while an empty value or one with any other character is put in single quotes.
std::string ShellWord(const std::string& value) {
  const auto safe = [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_-.,:/@%+").find(static_cast<char>(c)) != std::string_view::npos;
  };
  // Escaping comes before quoting, so a newline in a label cannot split the entry over two lines.
  // The backslashes it brings in are not in the plain set, and so force the quotes that keep a
  // shell from consuming them.
  const std::string text = EscapeText(value);
  if (!text.empty() && std::all_of(text.begin(), text.end(), safe)) return text;
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
  // quote and opens it again: it's becomes 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string SerialText(std::uint64_t serial) {
  char text[24];
  // Uses the low 32 bits, high half first: 0x1234ABCD gives 1234-ABCD. Anything above them is
  // masked off.
  std::snprintf(text, sizeof text, "%04X-%04X", static_cast<unsigned>((serial >> 16) & 0xFFFF),
                static_cast<unsigned>(serial & 0xFFFF));
  return text;
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  const auto escape = [&out](std::uint32_t unit) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "\\u%04X", static_cast<unsigned>(unit));
    out += hex;
  };
  for (std::size_t i = 0; i < text.size();) {
    // The step at the end of the loop is unit.length, so the loop relies on NextUnit to take at
    // least one byte each time.
    const TextUnit unit = NextUnit(text, i);
    if (!unit.utf8) {
      escape(unit.value);  // a byte that is not UTF-8 is taken as Latin-1
    } else if (unit.value == '"' || unit.value == '\\') {
      out += '\\';
      out += static_cast<char>(unit.value);
    } else if (IsHiddenCodePoint(unit.value) && unit.value > 0xFFFF) {
      escape(0xD800 + ((unit.value - 0x10000) >> 10));  // as a surrogate pair
      escape(0xDC00 + ((unit.value - 0x10000) & 0x3FF));
    } else if (IsHiddenCodePoint(unit.value)) {
      escape(unit.value);
    } else {
      out.append(text, i, unit.length);
    }
    i += unit.length;
  }
  return out + "\"";
}

void PrintTable(std::FILE* out, const DiskReport& report) {
  WriteText(out, EscapeText(DiskLine(report)) + "\n");
  WriteText(out, EvidenceTableLines(report));
  std::vector<const VolumeRow*> shown;
  std::uint64_t copies = 0;
  for (const VolumeRow& row : report.rows) {
    if (row.copyOf && !report.showCopies) copies += 1 + row.repeats;
    else shown.push_back(&row);
  }
  if (!shown.empty()) {
    std::vector<std::vector<std::string>> cells;
    cells.push_back({"START", "SIZE", "TYPE", "LABEL", "SERIAL", "CLUSTER", "DATA", "SOURCE"});
    for (const VolumeRow* row : shown) {
      const VolumeFacts& f = row->facts;
      const bool fat = f.created && IsFatType(f.type);
      const std::string& label = row->neighbour ? row->neighbour->label : row->label;
      // A neighbour's type carries the mark of the footnote below the table.
      cells.push_back({Number(f.start), SizeText(*row, report.sectorSize),
                       row->neighbour     ? RowType(*row) + "*"
                       : Unconfirmed(*row) ? RowType(*row) + " (unconfirmed)"
                                           : RowType(*row),
                       label.empty() ? "-" : label,
                       fat ? SerialText(f.serialNumber) : "-",
                       f.sectorsPerCluster != 0
                           ? Number(static_cast<std::uint64_t>(f.sectorsPerCluster) *
                                    f.bytesPerSector)
                           : "-",
                       fat ? DataText(f) : "-", SourceWithRepeats(*row)});
    }
    // Labels, names and types come from the disk or from libblkid.
    for (auto& line : cells)
      for (std::string& cell : line) cell = EscapeText(cell);
    std::vector<std::size_t> widths(cells[0].size(), 0);
    for (const auto& line : cells)
      for (std::size_t c = 0; c < line.size(); ++c)
        widths[c] = std::max(widths[c], DisplayWidth(line[c]));
    for (const auto& line : cells) {
      std::string text;
      for (std::size_t c = 0; c < line.size(); ++c) {
        text += line[c];
        if (c + 1 < line.size()) text.append(widths[c] - DisplayWidth(line[c]) + 2, ' ');
      }
      WriteText(out, text + "\n");
    }
  }
  const bool named = std::any_of(shown.begin(), shown.end(),
                                 [](const VolumeRow* row) { return row->neighbour.has_value(); });
  if (named) WriteText(out, "* identified by libblkid\n");
  if (std::any_of(shown.begin(), shown.end(), [](const VolumeRow* row) { return Unconfirmed(*row); }))
    WriteText(out, report.signaturesConfirmed
                       ? "unconfirmed: found by its signature only\n"
                       : "unconfirmed: found by its signature only; libblkid was not asked "
                         "(this build has none)\n");
  if (!FoundVolume(report))
    WriteText(out, named ? "no volumes found by the module\n" : "no volumes found\n");
  if (copies != 0)
    WriteText(out, std::to_string(copies) + (copies == 1 ? " copy" : " copies") +
                       " of the volumes above not shown (--all shows them)\n");
  if (report.showLayout) PrintLayout(out, report);
  if (report.showDetails) PrintDetails(out, report);
}

void PrintJsonFailure(std::FILE* out, const std::optional<std::string>& image,
                      const std::string& error) {
  Json doc;
  doc["schema"] = kJsonSchema;
  doc["image"] = OrNull(image);
  // The line keeps its three keys but for a name that is not UTF-8.
  if (Json bytes = ImageBytes(image); !bytes.is_null()) doc["imageHex"] = std::move(bytes);
  doc["error"] = error;
  WriteText(out, JsonText(doc) + "\n");
}

void PrintJson(std::FILE* out, const DiskReport& report) {
  Json doc;
  doc["schema"] = kJsonSchema;
  doc["image"] = report.demo ? Json(nullptr) : Json(report.image);
  doc["imageHex"] = report.demo ? Json(nullptr) : ImageBytes(report.image);
  doc["demo"] = report.demo;
  doc["blockDevice"] = report.blockDevice;
  doc["sizeBytes"] = report.sizeBytes;
  doc["sectorSize"] = {{"bytes", report.sectorSize},
                       {"source", SectorSizeSourceKey(report.sectorSizeSource)}};
  doc["codepage"] = report.codepage;
  doc["partitionTable"] = TableKindName(report.layout.kind);
  doc["gptBackupUsed"] = report.layout.gptBackupUsed;
  doc["partitions"] = Json::array();
  for (const Partition& p : report.layout.partitions) doc["partitions"].push_back(PartitionJson(p));
  doc["scan"] = ScanJson(report);
  AddEvidenceJson(doc, report);
  doc["volumes"] = Json::array();
  for (const VolumeRow& row : report.rows) doc["volumes"].push_back(VolumeJson(report, row));
  if (report.showLayout) doc["layout"] = LayoutJson(report);
  doc["warnings"] = JsonStrings(report.warnings);
  doc["notices"] = JsonStrings(report.notices);
  WriteText(out, JsonText(doc) + "\n");
}

// Returns false, writing nothing, when no row qualifies. The text in before is written only ahead
// of at least one block, and must not be null.
bool PrintExport(std::FILE* out, const DiskReport& report, const char* before) {
  std::string text;
  for (const VolumeRow& row : report.rows) {
    const VolumeFacts& f = row.facts;
    // A row needs some identification, by the module, libblkid or a signature, to get a block.
    // Copies are left out unless they were asked for, as in the table.
    if (!(f.Found() || row.neighbour || row.signature) || (row.copyOf && !report.showCopies))
      continue;
    std::vector<std::pair<std::string, std::string>> keys;
    keys.emplace_back("DEVNAME", report.demo ? "demo" : report.image);
    keys.emplace_back("START", Number(f.start));
    // A start from a table may lie where no byte offset can be counted.
    if (report.sectorSize != 0 && f.start <= UINT64_MAX / report.sectorSize)
      keys.emplace_back("OFFSET", Number(f.start * report.sectorSize));
    if (RowSizeBytes(row) != 0) keys.emplace_back("SIZE", Number(RowSizeBytes(row)));
    // From here one source names the volume, in the order neighbour, signature, module. SIZE is
    // skipped among libblkid's values because it was added above, and a second one would override
    // the first when a shell reads the block.
    if (row.neighbour) {
      // libblkid's own keys, as it gave them, and the mark that it named them.
      for (const auto& value : row.neighbour->values)
        if (value.first != "SIZE" && IsExportKey(value.first)) keys.push_back(value);
      keys.emplace_back("IDENTIFIED_BY", "libblkid");
    } else if (row.signature) {
      keys.emplace_back("TYPE", row.signature->guess);
      keys.emplace_back("IDENTIFIED_BY", "signature");
    } else if (IsFatType(f.type)) {
      // FAT12, FAT16 and FAT32 share the type vfat, as blkid has it, and VERSION tells them apart.
      // BLOCK_SIZE is the volume's own sector size, which may differ from the device's.
      keys.emplace_back("TYPE", "vfat");
      keys.emplace_back("VERSION", VolumeTypeName(f.type));
      if (!row.label.empty()) keys.emplace_back("LABEL", row.label);
      keys.emplace_back("UUID", SerialText(f.serialNumber));
      keys.emplace_back("BLOCK_SIZE", Number(f.bytesPerSector));
    } else {
      keys.emplace_back("TYPE", f.type == VolumeType::VT_UDF ? "udf" : VolumeTypeName(f.type));
    }
    // These keys are added for every block, after the ones that name the volume, and the optional
    // ones are left out where they do not apply, so a script should test for them.
    keys.emplace_back("SOURCE", SourceKey(row));
    if (row.copyOf) keys.emplace_back("COPY_OF", Number(*row.copyOf));
    if (row.bootSectorReadAt) keys.emplace_back("BOOT_SECTOR_READ_AT", Number(*row.bootSectorReadAt));
    if (row.repeats != 0) keys.emplace_back("REPEATS", Number(row.repeats));
    if (IsFatType(f.type) && !row.neighbour && !f.bootSectorLabel.empty())
      keys.emplace_back("LABEL_FATBOOT", f.bootSectorLabel);
    // Has to follow the neighbour's values, among which AddPartitionKeys looks for a nested
    // table's PTTYPE.
    if (row.partition) AddPartitionKeys(keys, report.layout, *row.partition);
    AddHashExportKeys(report, row, keys);
    // A blank line parts one block from the next, with none before the first or after the last.
    if (!text.empty()) text += "\n";
    for (const auto& [key, value] : keys) text += key + "=" + ShellWord(value) + "\n";
  }
  // Empty text means that every row was skipped, since a block always has at least DEVNAME and
  // START.
  if (text.empty()) return false;
  WriteText(out, before + text);
  return true;
}

}  // namespace fatprobe
