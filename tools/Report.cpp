/*
 * Turns a finished RunReport into text, either an aligned table for people or one JSON document.
 * Both printers walk the same rows and share the helpers for types, sources and serials, but they
 * treat gaps differently: the table shows a dash where JSON gives null or the raw number. The
 * table is built as cells first, because column widths are known only once every row has been
 * formatted; the JSON is collected in one string and written at the end. Nothing here changes the
 * report.
 */
#include "Report.h"

#include <algorithm>
#include <cinttypes>

#include "Console.h"

namespace fatprobe {

namespace {

bool IsFat(VolumeType type) { return type == VolumeType::VT_FAT12 || type == VolumeType::VT_FAT16 || type == VolumeType::VT_FAT32; }

std::string Number(std::uint64_t value) { return std::to_string(value); }

// Printable ASCII as it stands, every other byte as \xNN.
std::string PrintableLabel(const std::string& label) {
  // The backslash is escaped too, so that an escape in the output cannot be confused with the same
  // characters in a label: A\B becomes A\x5CB, and the byte E9 becomes \xE9.
  std::string out;
  for (unsigned char c : label) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char text[8];
      std::snprintf(text, sizeof text, "\\x%02X", c);
      out += text;
    }
  }
  return out;
}

// Tells two failures apart: "error" when no analyser was created, and the name of the unknown type
// when one was created but recognised nothing.
std::string TypeText(const VolumeFacts& facts) {
  return facts.created ? VolumeTypeName(facts.type) : "error";
}

std::string SourceText(const VolumeRow& row) {
  // A backup is named as such however it was found, so this comes before the origin. SourceKey
  // keeps the same order, and the two must stay in step.
  if (row.backupOf) return "backup of " + Number(*row.backupOf);
  switch (row.origin) {
    case Origin::kPartition: {
      // A row with this origin must carry its partition; it is read here without a check.
      const Partition& p = *row.partition;
      // A type GUID marks a GPT entry, here and in PrintJson. Such a partition reads as GPT 2
      // "data", an MBR one as partition 5 (logical).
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
  // Reached only by a value outside the enumeration.
  return "";
}

const char* SourceKey(const VolumeRow& row) {
  if (row.backupOf) return "backup";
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

// Builds the heading of the table, for example "disk.img: 64.0 MiB, 512-byte sectors (...), MBR
// partition table; scanned sectors 0-131071". The scanned range includes both ends.
std::string DiskLine(const RunReport& report) {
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

std::string JsonList(const std::vector<std::string>& items) {
  std::string j = "[";
  for (std::size_t i = 0; i < items.size(); ++i) j += (i == 0 ? "" : ", ") + JsonString(items[i]);
  return j + "]";
}

}  // namespace

// Prints partition warnings before volume warnings. The warnings of the run as a whole are not
// among them; PrintJson puts those in its last key.
void PrintItemWarnings(std::FILE* out, const RunReport& report) {
  for (const Partition& p : report.layout.partitions)
    for (const std::string& w : p.warnings) WriteText(out, "warning: " + w + "\n");
  for (const VolumeRow& row : report.rows)
    for (const std::string& w : row.warnings) WriteText(out, "warning: " + w + "\n");
}

std::string HumanSize(std::uint64_t bytes) {
  if (bytes < 1024) return Number(bytes) + " B";
  static const char* const kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes) / 1024;
  int unit = 0;
  // The bound on unit keeps the index inside the table; EiB is enough, as 64 bits hold less than
  // 16 EiB. For 1572864 bytes the value goes from 1536 KiB to 1.5 and prints as "1.5 MiB".
  while (value >= 1024 && unit < 5) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

// Shows the low 32 bits only: 0x1234ABCD gives "1234-ABCD". The JSON also carries the full value
// as serialNumber.
std::string SerialText(std::uint64_t serial) {
  char text[24];
  std::snprintf(text, sizeof text, "%04X-%04X", static_cast<unsigned>((serial >> 16) & 0xFFFF),
                static_cast<unsigned>(serial & 0xFFFF));
  return text;
}

// The result includes its quotes. Bytes from 0x80 up are tested as UTF-8 sequences, so that a
// label in another encoding still gives valid JSON.
std::string JsonString(const std::string& text) {
  std::string out = "\"";
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = p[i];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04X", c);
      out += escape;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // A well-formed UTF-8 sequence passes; any other byte is Latin-1.
      std::size_t length = c >= 0xF0 && c < 0xF5 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
      // Lead bytes from F5 up were given length 3 above and are refused here. The sequence must
      // also end inside the text, which keeps the checks below from reading past it.
      bool valid = length != 0 && c < 0xF5 && i + length <= n;
      for (std::size_t k = 1; valid && k < length; ++k) valid = (p[i + k] & 0xC0) == 0x80;
      // These four tests refuse what the bit patterns alone let through: overlong forms after E0
      // and F0, surrogates after ED, and code points above U+10FFFF after F4.
      if (valid && length == 3 && c == 0xE0 && p[i + 1] < 0xA0) valid = false;
      if (valid && length == 3 && c == 0xED && p[i + 1] >= 0xA0) valid = false;
      if (valid && length == 4 && c == 0xF0 && p[i + 1] < 0x90) valid = false;
      if (valid && length == 4 && c == 0xF4 && p[i + 1] >= 0x90) valid = false;
      if (valid) {
        out.append(text, i, length);
        // The loop adds the last step itself. E2 82 AC is copied whole and i moves on by 2 + 1.
        i += length - 1;
      } else {
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\u%04X", c);
        out += escape;
      }
    }
  }
  return out + "\"";
}

void PrintTable(std::FILE* out, const RunReport& report) {
  WriteText(out, DiskLine(report) + "\n");
  if (report.rows.empty()) {
    WriteText(out, "no volumes found\n");
    PrintItemWarnings(out, report);
    return;
  }
  std::vector<std::vector<std::string>> cells;
  // Each row below must have as many cells as this heading, since the list of widths is sized from
  // it.
  cells.push_back({"START", "SIZE", "TYPE", "LABEL", "SERIAL", "CLUSTER", "DATA", "SOURCE"});
  for (const VolumeRow& row : report.rows) {
    const VolumeFacts& f = row.facts;
    const bool fat = f.created && IsFat(f.type);
    // Sector counts are in the volume's own sector size, which may differ from the device's, so
    // bytes come from bytesPerSector and not from report.sectorSize.
    const std::uint64_t size = f.totalSectors * f.bytesPerSector;
    cells.push_back({Number(f.start), f.totalSectors != 0 ? HumanSize(size) : "-", TypeText(f),
                     f.label.empty() ? "-" : PrintableLabel(f.label),
                     fat ? SerialText(f.serialNumber) : "-",
                     f.sectorsPerCluster != 0
                         ? Number(static_cast<std::uint64_t>(f.sectorsPerCluster) * f.bytesPerSector)
                         : "-",
                     fat ? Number(f.firstDataSector) : "-", SourceText(row)});
  }
  std::vector<std::size_t> widths(cells[0].size(), 0);
  for (const auto& line : cells)
    for (std::size_t c = 0; c < line.size(); ++c) widths[c] = std::max(widths[c], line[c].size());
  for (const auto& line : cells) {
    std::string text;
    for (std::size_t c = 0; c < line.size(); ++c) {
      text += line[c];
      // Two spaces part the columns: under START, five wide, "63" is followed by 5 - 2 + 2 = 5
      // spaces. The last column gets no padding, so lines have no trailing blanks, and a partition
      // name with multibyte characters there cannot push other columns out of line.
      if (c + 1 < line.size()) text.append(widths[c] - line[c].size() + 2, ' ');
    }
    WriteText(out, text + "\n");
  }
  PrintItemWarnings(out, report);
}

// Every key is written on every run, with null, zero or an empty list where there is nothing to
// tell, so a script need not test whether a key exists.
void PrintJson(std::FILE* out, const RunReport& report) {
  std::string j = "{\n";
  j += "  \"image\": " + (report.demo ? std::string("null") : JsonString(report.image)) + ",\n";
  j += "  \"demo\": " + std::string(report.demo ? "true" : "false") + ",\n";
  j += "  \"blockDevice\": " + std::string(report.blockDevice ? "true" : "false") + ",\n";
  j += "  \"sizeBytes\": " + Number(report.sizeBytes) + ",\n";
  j += "  \"sectorSize\": {\"bytes\": " + Number(report.sectorSize) + ", \"source\": \"" +
       SectorSizeSourceKey(report.sectorSizeSource) + "\"},\n";
  j += "  \"partitionTable\": \"" + std::string(TableKindName(report.layout.kind)) + "\",\n";
  j += "  \"gptBackupUsed\": " + std::string(report.layout.gptBackupUsed ? "true" : "false") +
       ",\n";
  j += "  \"partitions\": [";
  for (std::size_t i = 0; i < report.layout.partitions.size(); ++i) {
    const Partition& p = report.layout.partitions[i];
    const bool gpt = !p.typeGuid.empty();
    // The separator goes before each item, so none is left after the last one. An empty list
    // closes on its own line as "[]".
    j += i == 0 ? "\n" : ",\n";
    // The two table kinds fill different keys: an MBR entry has mbrType and null for name and
    // typeGuid, a GPT entry the reverse.
    j += "    {\"number\": " + Number(p.number) + ", \"start\": " + Number(p.start) +
         ", \"sectors\": " + Number(p.sectors) +
         ", \"logical\": " + (p.logical ? "true" : "false") +
         ", \"mbrType\": " + (gpt ? "null" : Number(p.mbrType)) +
         ", \"name\": " + (gpt ? JsonString(p.name) : "null") +
         ", \"typeGuid\": " + (gpt ? JsonString(p.typeGuid) : "null") +
         ", \"warnings\": " + JsonList(p.warnings) + "}";
  }
  j += report.layout.partitions.empty() ? "],\n" : "\n  ],\n";
  if (report.scanned) {
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3f", report.scanSeconds);
    j += "  \"scan\": {\"first\": " + Number(report.scanFirst) +
         ", \"last\": " + Number(report.scanLast) +
         ", \"sectors\": " + Number(report.sectorsScanned) +
         ", \"analysed\": " + Number(report.candidates) + ", \"seconds\": " + seconds + "},\n";
  } else {
    j += "  \"scan\": null,\n";
  }
  j += "  \"volumes\": [";
  for (std::size_t i = 0; i < report.rows.size(); ++i) {
    const VolumeRow& row = report.rows[i];
    const VolumeFacts& f = row.facts;
    j += i == 0 ? "\n" : ",\n";
    // "serial" is null for a volume that is not FAT, while "serialNumber" gives the stored number
    // for every row. "typeCode" is the enumeration's value, which stays at the unknown type when
    // "type" says "error".
    j += "    {\"start\": " + Number(f.start) + ", \"type\": " + JsonString(TypeText(f)) +
         ", \"typeCode\": " + Number(static_cast<std::uint32_t>(f.type)) +
         ", \"totalSectors\": " + Number(f.totalSectors) +
         ", \"bytesPerSector\": " + Number(f.bytesPerSector) +
         ", \"sizeBytes\": " + Number(f.totalSectors * f.bytesPerSector) +
         ", \"label\": " + JsonString(f.label) +
         ", \"serial\": " + (f.created && IsFat(f.type) ? JsonString(SerialText(f.serialNumber))
                                                        : std::string("null")) +
         ", \"serialNumber\": " + Number(f.serialNumber) +
         ", \"sectorsPerCluster\": " + Number(f.sectorsPerCluster) + ", \"clusterBytes\": " +
         Number(static_cast<std::uint64_t>(f.sectorsPerCluster) * f.bytesPerSector) +
         ", \"firstDataSector\": " + Number(f.firstDataSector) + ", \"source\": \"" +
         SourceKey(row) + "\", \"partition\": " +
         (row.partition ? Number(row.partition->number) : std::string("null")) +
         ", \"partitionName\": " +
         (row.partition && !row.partition->typeGuid.empty() ? JsonString(row.partition->name)
                                                            : std::string("null")) +
         ", \"backupOf\": " + (row.backupOf ? Number(*row.backupOf) : std::string("null")) +
         ", \"warnings\": " + JsonList(row.warnings) + "}";
  }
  j += report.rows.empty() ? "],\n" : "\n  ],\n";
  j += "  \"warnings\": " + JsonList(report.warnings) + "\n}\n";
  WriteText(out, j);
}

}  // namespace fatprobe
