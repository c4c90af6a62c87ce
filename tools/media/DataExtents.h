// Where a file holds data and where it holds holes, and which sectors a
// scan must still try. A hole reads as zeros, and the analyser answers
// "unknown" for a zero sector unless the UDF anchor 256 sectors on holds
// something; so a scan tries the sectors of each data range and the 256
// sectors before it, and skips the rest of every hole unread.
#pragma once

#include <cstdint>
#include <vector>

namespace fatprobe {

struct ByteRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

// Sectors [first, end).
struct SectorRange {
  std::uint64_t first = 0;
  std::uint64_t end = 0;
  bool operator==(const SectorRange&) const = default;
};

// The data ranges of an open file within [offset, offset + length), in
// order, found with lseek(SEEK_DATA / SEEK_HOLE) once. A file system that
// cannot tell, or a file with more ranges than are worth keeping, has the
// rest of the range counted as data. Moves the file offset (reads use
// pread). POSIX only.
std::vector<ByteRange> FileDataRanges(int fd, std::uint64_t offset, std::uint64_t length);

// The sectors of [first, last] that a scan must try, given the data ranges
// of the device (sorted, not overlapping): each range widened outwards to
// whole sectors of `sectorSize` bytes and `reachBack` sectors back, merged,
// cut to [first, last].
std::vector<SectorRange> SectorsToTry(const std::vector<ByteRange>& data,
                                      std::uint32_t sectorSize, std::uint64_t first,
                                      std::uint64_t last, std::uint64_t reachBack);

}  // namespace fatprobe
