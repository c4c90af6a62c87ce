// Opening what the user names: a block device, a raw image, a split raw
// image, or a disk inside a container file (EWF, VMDK, VHD, VHDX, QCOW),
// told apart by content. The one place that picks the device for a path.
#pragma once

#include <cstdint>
#include <string>

#include "Device.h"

namespace fatprobe {

// Opens `path` read-only as the disk it holds. `sectorSize` other than 0
// overrides the device's or the container's own. The result's `format`
// names the container ("" for a raw image or device) and `note` says how
// the image is read where that is not plain ("reading 3 segments as one
// image"), or warns why it is read as it is.
// With FormatChoice::kRaw the file named is read as the disk itself, byte
// 0 as sector 0, whatever its content or its name (--format raw).
enum class FormatChoice { kByContent, kRaw };
OpenResult OpenDiskImage(const std::string& path, std::uint32_t sectorSize,
                         FormatChoice choice = FormatChoice::kByContent);

// The formats this build reads, for --help: a paragraph ending in a newline.
std::string ImageFormatsHelp();

}  // namespace fatprobe
