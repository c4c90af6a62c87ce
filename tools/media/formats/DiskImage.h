// Opening what the user names: a block device, a raw image, a split raw
// image, or a disk inside a container file (EWF, VMDK, VHD, VHDX, QCOW),
// told apart by content. The one place that picks the device for a path.
#pragma once

#include <cstdint>
#include <string>

#include "Device.h"
#include "formats/ImageFormat.h"

namespace fatprobe {

// Opens `path` read-only as the disk it holds. `sectorSize` other than 0
// overrides the device's or the container's own. The result's `format`
// names the container ("" for a raw image or device) and `note` says how
// the image is read where that is not plain ("reading 3 segments as one
// image"), or warns why it is read as it is.
OpenResult OpenDiskImage(const std::string& path, std::uint32_t sectorSize);

// The format of the image file `file` (opened raw) told from its first and
// its last kSniffLength bytes (fewer for a shorter file); false when those
// cannot be read.
bool SniffImageFile(HostDevice& file, ImageFormat& format);

// The formats this build reads, for --help: a paragraph ending in a newline.
std::string ImageFormatsHelp();

}  // namespace fatprobe
