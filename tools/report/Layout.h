// Two views an examiner asks for, in the table and in the JSON document:
// the disk's regions from sector 0 to its end (--layout), and each FAT
// volume's boot-sector fields and FAT state (--details).
#pragma once

#include <cstdio>
#include <string>

#include "DiskReport.h"
#include "Json.h"

namespace fatprobe {

void PrintLayout(std::FILE* out, const DiskReport& report);
// The "layout" list of the JSON document: `[{"kind": ..., ...}, ...]`.
Json LayoutJson(const DiskReport& report);

void PrintDetails(std::FILE* out, const DiskReport& report);
// The "details" object of one volume of the JSON document, or null.
Json DetailsJson(const VolumeRow& row);

}  // namespace fatprobe
