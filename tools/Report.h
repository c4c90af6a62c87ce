// What one run of fatprobe found, and its two forms: an aligned table for
// people and one JSON document with stable keys for scripts.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "AnalyserHost.h"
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
  std::optional<std::uint64_t> backupOf;  // a FAT32 backup boot sector of that volume
  std::vector<std::string> warnings;      // it reaches past the end of the device, ...
};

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
};

void PrintTable(std::FILE* out, const RunReport& report);
void PrintJson(std::FILE* out, const RunReport& report);
// The warnings of each partition and volume, one "warning: ..." line each.
void PrintItemWarnings(std::FILE* out, const RunReport& report);

// "512 B", "1.5 KiB", "2.0 MiB", ...
std::string HumanSize(std::uint64_t bytes);
// The serial as "XXXX-XXXX", upper half first.
std::string SerialText(std::uint64_t serial);
// A JSON string literal: quotes, backslashes and control characters
// escaped; bytes that are not UTF-8 taken as Latin-1.
std::string JsonString(const std::string& text);

}  // namespace fatprobe
