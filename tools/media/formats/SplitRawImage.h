// Split raw images: one disk cut into numbered segment files of one size
// (disk.00, disk.01, ... as `split -d` names them, or disk.001, disk.002,
// ..., or disk_00, disk00 as `split -d disk.img disk_` does), read as one
// device.
//
// How a split image is recognised: the name given ends in two to four
// digits numbering 0 or 1 after a character that is not a digit, the segment numbered one more exists beside
// it, and the run of segments that follows has no gap (no segment of a
// higher number after a missing one), every segment but the last has the
// size of the first, and the last is not empty and no larger. A name that
// looks like a segment but fails these tests is read as one file, with a
// warning saying why.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Device.h"

namespace fatprobe {

struct SplitRawPlan {
  std::vector<std::string> segments;  // in order; empty when not a split image
  std::string warning;                // why a segment-like name is read alone
};

// What the search asks of the folder the segments lie in. The file system
// answers for fatprobe; a test or a fuzz target can answer from memory.
class SegmentFolder {
 public:
  virtual ~SegmentFolder() = default;
  // Whether `path` names a regular file.
  virtual bool IsFile(const std::string& path) = 0;
  // Its size in bytes; 0 when it cannot be told.
  virtual std::uint64_t FileSize(const std::string& path) = 0;
  // Calls `visit` with the name (no folder) of every entry in `folder`; an
  // empty `folder` is the current one.
  virtual void ForEachName(const std::string& folder,
                           const std::function<void(const std::string&)>& visit) = 0;
};

// The segments of the split image that `path` begins, asking `folder` (the
// file system when not given) which files exist and their sizes. Every
// segment named lies in the folder of `path`.
SplitRawPlan FindSplitRawSegments(const std::string& path, SegmentFolder& folder);
SplitRawPlan FindSplitRawSegments(const std::string& path);

// Whether the file name `name` is a segment of the set that the file name
// `first` begins (or would begin once its next segment existed): the same
// stem and width of digits, whatever the number. False when `first` is not
// named as a first segment.
bool IsSplitRawSegmentOf(const std::string& first, const std::string& name);

// The segments opened as one device of `sectorSize`-byte sectors (512 when
// 0), or the reason one cannot be used.
OpenResult OpenSplitRawImage(const std::vector<std::string>& segments, std::uint32_t sectorSize);

}  // namespace fatprobe
