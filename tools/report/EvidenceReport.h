// The digests of --hash and what an evidence container records (its
// digests and case metadata) in each form of a report: lines below the
// table's first line, keys of the JSON document, and export keys.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "DiskReport.h"
#include "Json.h"

namespace fatprobe {

// Lines for the table, each ending in a newline, escaped; empty when the
// report holds none of it.
std::string EvidenceTableLines(const DiskReport& report);
// Adds "hashes", "storedHashes", "hashMismatch" and "case" (each null when
// absent) to the disk's document.
void AddEvidenceJson(Json& doc, const DiskReport& report);
// The "hashes" of a volume's object: null without --hash-volumes.
Json VolumeHashesJson(const DiskReport& report, const VolumeRow& row);
// HASH_MD5=... (the media's) and VOLUME_HASH_MD5=... (the volume's) keys
// for a volume's export block.
void AddHashExportKeys(const DiskReport& report, const VolumeRow& row,
                       std::vector<std::pair<std::string, std::string>>& keys);

}  // namespace fatprobe
