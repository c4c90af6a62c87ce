// The names of an EWF set's segment files, told without libewf: disk.E01
// to disk.E99, then disk.EAA to disk.EZZ, disk.FAA and on (disk.Ex01 and
// disk.L01, disk.s01 alike). Used to name a segment missing from a set.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fatprobe {

// The name of segment `number` (1 for the first) of the set whose first
// segment is `first`; empty where `first` is not so named or no name has
// that number.
std::string EwfSegmentName(const std::string& first, std::uint32_t number);

// Whether the file name `name` is named as a segment of the set whose first
// segment is the file name `first`, whatever its number.
bool IsEwfSegmentOf(const std::string& first, const std::string& name);

// Why the set that `first` begins cannot be read whole, when `found`
// segments lie in a run from `first` and `names` (the other files in its
// folder, without the folder) hold a segment numbered after the run:
// "'disk.E02' is missing: the set has at least 4 segments ('disk.E01' to
// 'disk.E04')". Empty when none lies after the run.
std::string MissingEwfSegment(const std::string& first, std::size_t found,
                              const std::vector<std::string>& names);

}  // namespace fatprobe
