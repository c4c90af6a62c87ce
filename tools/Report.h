// What one run of fatprobe found, and its three forms: an aligned table for
// people, one JSON document with stable keys for scripts, and KEY=value
// blocks for scripts written for blkid's export format.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "AnalyserHost.h"
#include "Neighbours.h"
#include "PartitionTable.h"
#include "SectorSize.h"

namespace fatprobe {

enum class Origin {
  kPartition,  // a partition of the MBR or GPT
  kDisk,       // no partition table: the volume at sector 0
  kStart,      // the sector named with --start
  kScan,       // found by --scan outside the known partition starts
};

struct VolumeRow {
  VolumeFacts facts;
  Origin origin = Origin::kDisk;
  std::optional<Partition> partition;     // for kPartition
  std::optional<std::uint64_t> copyOf;    // a copy of the volume at that start (a scan hit)
  std::optional<std::uint64_t> backupOf;  // a FAT32 backup boot sector of that volume
  // A scan hit repeated, the same in all but its start, at each of the
  // `repeats` sectors after `facts.start`: one row stands for them all.
  std::uint64_t repeats = 0;
  std::vector<std::string> warnings;      // it reaches past the end of the device, ...
  std::string label;                      // the label decoded as UTF-8
  // The module's label could not be trusted and the boot sector's copy of
  // it is shown instead.
  bool labelFromBootSector = false;
  // Where the module knows nothing: what libblkid named there.
  std::optional<Neighbour> neighbour;
};

// The version of the JSON document's layout; raised when a key changes
// meaning or goes away (added keys keep it).
inline constexpr int kJsonSchema = 1;

struct RunReport {
  std::string image;  // the path given, empty for the demo
  bool demo = false;
  bool blockDevice = false;
  std::uint64_t sizeBytes = 0;
  std::uint32_t sectorSize = 0;
  SectorSizeSource sectorSizeSource = SectorSizeSource::kDevice;
  PartitionLayout layout;
  std::vector<VolumeRow> rows;  // by start sector
  bool scanned = false;
  std::uint64_t scanFirst = 0, scanLast = 0, sectorsScanned = 0, candidates = 0;
  double scanSeconds = 0;
  std::vector<std::string> warnings;
  unsigned codepage = 0;   // of the FAT labels
  bool showCopies = false; // --all: copies appear in the table and the export
};

// True when a volume (not a copy of one) was found.
bool FoundVolume(const RunReport& report);
// True when the module gave no answer for one of the sectors asked about.
bool ModuleFailed(const RunReport& report);

void PrintTable(std::FILE* out, const RunReport& report);
void PrintJson(std::FILE* out, const RunReport& report);
// The warnings of each partition and volume, one "warning: ..." line each.
void PrintItemWarnings(std::FILE* out, const RunReport& report);
// `before` goes ahead of the blocks; with no volume to export, nothing is
// printed and the answer is false.
bool PrintExport(std::FILE* out, const RunReport& report, const char* before = "");

// "512 B", "1.5 KiB", "2.0 MiB", ...: binary units, one decimal, the
// larger unit once the value rounds to 1024 of the smaller.
std::string HumanSize(std::uint64_t bytes);
// `value` as one word for a shell: as it stands when it holds only safe
// characters, else in single quotes; control characters become '?'.
std::string ShellWord(const std::string& value);
// The serial as "XXXX-XXXX", upper half first.
std::string SerialText(std::uint64_t serial);
// A JSON string literal: quotes, backslashes and control characters
// escaped; bytes that are not UTF-8 taken as Latin-1.
std::string JsonString(const std::string& text);

}  // namespace fatprobe
