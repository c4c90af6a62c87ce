// The rows a scan adds to those of the partition table (or the disk): a hit
// at the start of a row already there is that row's volume again and adds
// nothing; a run of identical hits that covers such a start is cut around it.
#pragma once

#include <vector>

#include "DiskReport.h"
#include "ScanHits.h"

namespace fatprobe {

// Adds `hits` (sorted by start, runs not overlapping) to `rows` as scan
// rows, then sorts every row by start, keeping the order of rows that
// start alike. Linear in the hits but for the sort.
void MergeScanHits(std::vector<VolumeRow>& rows, std::vector<ScanHit>&& hits);

}  // namespace fatprobe
