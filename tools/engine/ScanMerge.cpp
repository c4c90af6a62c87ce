/*
 * Cuts each run of scan hits around the starts already in the rows, appends the remaining pieces
 * as scan rows and re-sorts by start; the known starts are copied out first, so appended rows
 * never cut later hits.
 */
#include "ScanMerge.h"

#include <algorithm>

namespace fatprobe {

namespace {

void AddRow(std::vector<VolumeRow>& rows, const ScanHit& hit, std::uint64_t first,
            std::uint64_t last) {
  VolumeRow row;
  row.facts = hit;
  row.facts.start = first;
  // Repeats exclude the first sector, so a one-sector piece has 0.
  row.repeats = last - first;
  row.origin = Origin::kScan;
  row.signature = hit.signature;
  rows.push_back(std::move(row));
}

}  // namespace

void MergeScanHits(std::vector<VolumeRow>& rows, std::vector<ScanHit>&& hits) {
  std::vector<std::uint64_t> known;
  known.reserve(rows.size());
  for (const VolumeRow& row : rows) known.push_back(row.facts.start);
  std::sort(known.begin(), known.end());
  known.erase(std::unique(known.begin(), known.end()), known.end());

  // Hits and known starts both ascend: one pass over each.
  auto next = known.begin();
  for (const ScanHit& hit : hits) {
    next = std::lower_bound(next, known.end(), hit.start);
    std::uint64_t first = hit.start;
    const std::uint64_t last = hit.LastSector();
    bool more = true;
    // A run 10 to 14 with 12 known gives rows at 10 and 13, each with repeats 1.
    for (; next != known.end() && *next <= last; ++next) {
      if (*next > first) AddRow(rows, hit, first, *next - 1);
      // Without this stop, first would pass last and the unsigned repeats would wrap.
      if (*next == last) {
        more = false;
        break;
      }
      first = *next + 1;
    }
    if (more) AddRow(rows, hit, first, last);
  }
  std::stable_sort(rows.begin(), rows.end(), [](const VolumeRow& a, const VolumeRow& b) {
    return a.facts.start < b.facts.start;
  });
}

}  // namespace fatprobe
