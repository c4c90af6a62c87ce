// The sector size of a disk image file, which, unlike a block device, does
// not know its own. The GPT header lies in the second sector, so its
// position gives the size; without a GPT, a boot sector at the start names
// its bytes per sector; without either, sectors are taken as 512 bytes.
#pragma once

#include <cstdint>
#include <string>

#include "Device.h"
#include "SectorSizeChoice.h"

namespace fatprobe {

// Sizes at which a GPT header is looked for, smallest first.
inline constexpr std::uint32_t kGptSectorSizes[] = {512, 1024, 2048, 4096, 8192};

// Reads the start (and for a damaged primary GPT header, the end) of
// `image` to find its sector size. A GPT header counts at the first size
// where it is sound (signature, size, CRC, own-LBA 1), or where the backup
// header in the last sector of that size is sound, or at last where the
// signature alone is found, unless sector 0 holds a plain MBR. A boot
// sector's size counts only where the image holds one sector of it.
SectorSizeChoice FindImageSectorSize(HostDevice& image);

}  // namespace fatprobe
