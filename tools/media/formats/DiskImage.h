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
// With FormatChoice::kRaw the file named is read as the disk itself, byte
// 0 as sector 0, whatever its content or its name (--format raw).
enum class FormatChoice { kByContent, kRaw };
OpenResult OpenDiskImage(const std::string& path, std::uint32_t sectorSize,
                         FormatChoice choice = FormatChoice::kByContent);

// What the first and the last kSniffLength bytes of an image file (fewer
// for a shorter file) say: its format, and for a raw one why a VHD footer
// in its last sector was not taken for a VHD's ("" when none is there).
struct SniffedFile {
  ImageFormat format = ImageFormat::kRaw;
  std::string unusedVhdFooter;
};

// Sniffs the image file `file` (opened raw); false when its first or last
// bytes cannot be read.
bool SniffImageFile(HostDevice& file, SniffedFile& out);

// The formats this build reads, for --help: a paragraph ending in a newline.
std::string ImageFormatsHelp();

// The container libraries, each once, as "+libewf" when this build reads
// through it and "-libewf" when not, separated by spaces (for --version).
std::string ContainerLibraries();

}  // namespace fatprobe
