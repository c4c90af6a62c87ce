// Where the disk inside a container holds data, told from the container's
// own tables (QCOW's L1 and L2 tables, a dynamic VHD's or a VHDX's block
// allocation table, a sparse VMDK's grain directory): a cluster, block or
// grain the tables do not map reads as zeros, as a hole of a sparse raw
// file does, so a scan may skip it unread. Read from the container file
// itself, each table once: no more than the file's size is read.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "DataExtents.h"
#include "Device.h"
#include "formats/ImageFormat.h"

namespace fatprobe {

// The byte ranges of the disk that hold data, in order and merged, for
// the container `file` (opened raw) of `format` whose disk holds
// `mediaSize` bytes; none where the tables cannot tell (another format or
// version, a table that does not fit the file, a disk of several extent
// files), and then every byte counts as data. A mapping of more ranges
// than are worth keeping has the rest of the disk counted as data.
std::optional<std::vector<ByteRange>> ContainerDataMap(ImageFormat format, HostDevice& file,
                                                       std::uint64_t mediaSize);

// The parts of `map` (sorted, not overlapping) within [offset, offset +
// length).
std::vector<ByteRange> RangesWithin(const std::vector<ByteRange>& map, std::uint64_t offset,
                                    std::uint64_t length);

}  // namespace fatprobe
