// Which Windows path names a raw disk or volume rather than a file.
#pragma once

#include <string>

namespace fatprobe {

// True for a name in the device namespace that opens a device itself:
// \\.\PhysicalDrive0, \\.\C:, \\?\Volume{...}, \\.\CdRom0 (either slash).
// False for every file path, also one written through the namespace
// (\\?\C:\images\disk.img, \\?\UNC\server\share\disk.img). Only such names
// are asked for a device's size: a file system may pass a device control
// on a file's handle down to its disk, which would answer with the size of
// the disk under the file.
bool NamesRawDevice(const std::string& path);

}  // namespace fatprobe
