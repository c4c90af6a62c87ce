#include "DataExtents.h"

#include <algorithm>

#if !defined(_WIN32)
#include <cerrno>
#include <unistd.h>
#endif

namespace fatprobe {

namespace {

// A file fragmented into more data ranges than this is scanned from the
// last range found to the end as if it were all data: the list stays small
// and the lseek calls few, and reading a hole costs time, never results.
constexpr std::size_t kMaxRanges = 1u << 16;

}  // namespace

#if !defined(_WIN32)
std::vector<ByteRange> FileDataRanges(int fd, std::uint64_t offset, std::uint64_t length) {
  std::vector<ByteRange> ranges;
  if (length == 0) return ranges;
  const std::uint64_t end = offset + length;
  std::uint64_t at = offset;
  while (at < end) {
    if (ranges.size() == kMaxRanges) {
      ranges.push_back({at, end - at});
      break;
    }
    const off_t data = ::lseek(fd, static_cast<off_t>(at), SEEK_DATA);
    if (data < 0) {
      // ENXIO: no data from here to the end of the file. Anything else
      // (no support for holes): take the rest as data.
      if (errno != ENXIO) ranges.push_back({at, end - at});
      break;
    }
    const std::uint64_t dataAt = static_cast<std::uint64_t>(data);
    if (dataAt >= end) break;
    const off_t hole = ::lseek(fd, static_cast<off_t>(dataAt), SEEK_HOLE);
    // Every file ends in a hole, so SEEK_HOLE fails only where holes are
    // unknown; a hole that does not lie ahead is taken as no hole at all,
    // and each turn of the loop moves on by at least one byte.
    std::uint64_t dataEnd = hole < 0 ? end : static_cast<std::uint64_t>(hole);
    if (dataEnd <= dataAt || dataEnd > end) dataEnd = end;
    ranges.push_back({std::max(dataAt, at), dataEnd - std::max(dataAt, at)});
    at = dataEnd;
  }
  return ranges;
}
#endif

std::vector<SectorRange> SectorsToTry(const std::vector<ByteRange>& data,
                                      std::uint32_t sectorSize, std::uint64_t first,
                                      std::uint64_t last, std::uint64_t reachBack) {
  std::vector<SectorRange> sectors;
  if (sectorSize == 0 || first > last) return sectors;
  for (const ByteRange& r : data) {
    if (r.length == 0) continue;
    std::uint64_t from = r.offset / sectorSize;
    // The sector that holds the range's last byte, plus one.
    std::uint64_t to = (r.offset + (r.length - 1)) / sectorSize + 1;
    from = from > reachBack ? from - reachBack : 0;
    from = std::max(from, first);
    to = std::min(to - 1, last) + 1;
    if (from >= to) continue;
    if (!sectors.empty() && from <= sectors.back().end)
      sectors.back().end = std::max(sectors.back().end, to);
    else
      sectors.push_back({from, to});
  }
  return sectors;
}

}  // namespace fatprobe
