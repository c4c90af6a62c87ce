/*
 * Answers two yes-or-no questions about a report by testing its rows one by one; a report without
 * rows gives false for both.
 */
#include "DiskReport.h"

#include <algorithm>

namespace fatprobe {

bool FoundVolume(const DiskReport& report) {
  return std::any_of(report.rows.begin(), report.rows.end(),
                     [](const VolumeRow& row) { return row.facts.Found() && !row.copyOf; });
}

bool ModuleFailed(const DiskReport& report) {
  return std::any_of(report.rows.begin(), report.rows.end(),
                     [](const VolumeRow& row) { return !row.facts.created; });
}

}  // namespace fatprobe
