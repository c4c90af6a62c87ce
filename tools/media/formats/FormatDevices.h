// Openers of the container formats, one file each, compiled in when the
// build found the format's header (the library itself is loaded at run
// time). Each opens `path` read-only as the disk it holds; `sectorSize`
// other than 0 overrides the sector size the container records. On
// failure the reason says what is wrong with the container, for a message
// that already names the file and the format.
#pragma once

#include <cstdint>
#include <string>

#include "Device.h"

namespace fatprobe {

OpenResult OpenEwfImage(const std::string& path, std::uint32_t sectorSize);
OpenResult OpenVmdkImage(const std::string& path, std::uint32_t sectorSize);
OpenResult OpenVhdiImage(const std::string& path, std::uint32_t sectorSize);  // VHD and VHDX
OpenResult OpenQcowImage(const std::string& path, std::uint32_t sectorSize);

// Why the format's library cannot be loaded (its soname and the loader's
// reason), or empty when it is loaded. Each library is loaded the first
// time an image needs it, never at start.
std::string EwfLibraryProblem();
std::string VmdkLibraryProblem();
std::string VhdiLibraryProblem();  // VHD and VHDX
std::string QcowLibraryProblem();

// The sector size of a container's disk: `requested` when given, else the
// size the container records when it is a power of two from 512 to 65536,
// else 512 (and the result's note says the recorded size was not usable;
// its sectorSizeRecorded says whether the recorded size was taken).
std::uint32_t ContainerSectorSize(std::uint32_t requested, std::uint64_t recorded,
                                  OpenResult& result);

// Empty when a container's media size can be read through the library's
// signed offsets; else the reason it cannot.
std::string CheckMediaSize(std::uint64_t size);

}  // namespace fatprobe
