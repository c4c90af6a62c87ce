// A picture of a disk as SVG: one bar from sector 0 to the end, the table's
// partitions and structures (MBR, EBRs, GPT headers and entries) in its
// upper half, the volumes found in its lower half, each in the colour of
// its type; copies and warnings marked above it; a key and the warnings
// listed below it. Widths grow with the logarithm of each region's size, so
// that a one-sector MBR and a partition of 99.9% of the disk are both seen.
// Every text read from the disk is escaped for XML and freed of control
// characters where it is written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "DiskReport.h"

namespace fatprobe {

// Most partitions, structures and volumes drawn; the rest are counted in
// the key. A scan whose every sector is a hit stays a picture.
inline constexpr std::size_t kMaxPictureItems = 240;

// The widths of consecutive regions of `sectors` each: every one at least
// `minWidth`, a larger region never narrower than a smaller, together
// `barWidth`, or more when `minWidth` for every region would not leave
// half of it to share by size.
std::vector<double> RegionWidths(const std::vector<std::uint64_t>& sectors, double barWidth,
                                 double minWidth);

// `text` for an SVG text node or attribute: escaped as EscapeText does for
// a terminal (no control or hidden characters), then &, <, >, " and ' as
// entities, and the noncharacters XML refuses (U+FFFE, U+FFFF) as \xNN.
std::string SvgText(std::string_view text);

// The SVG document of `report`.
std::string DiskPicture(const DiskReport& report);

}  // namespace fatprobe
