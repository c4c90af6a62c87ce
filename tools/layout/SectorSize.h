// The sector size of a disk image file, which, unlike a block device, does
// not know its own. The GPT header lies in the second sector, so its
// position gives the size; without a GPT, a boot sector at the start names
// its bytes per sector, or an MBR's partitions start at boot sectors when
// counted in sectors of one size; a UDF anchor at sector 256 of a size
// names it; without any of these, sectors are taken as 512 bytes.
#pragma once

#include <cstdint>
#include <string>

#include "Device.h"
#include "SectorSizeChoice.h"

namespace fatprobe {

// Sizes at which a GPT header is looked for, smallest first.
inline constexpr std::uint32_t kGptSectorSizes[] = {512, 1024, 2048, 4096, 8192};

// Reads the start (and for a damaged primary GPT header, the end) of
// `image` to find its sector size. Unless sector 0 holds a plain MBR (one
// without a type EE entry), a GPT header counts at the first size where it
// is sound (signature, size, CRC, own-LBA 1), or where the backup header in
// the last sector of that size is sound, or at last where the signature
// alone is found. A boot
// sector's size counts only where the image holds one sector of it.
// An MBR's partitions count in a larger size only where, read at 512, none
// starts at a boot sector and, read at that size, one starts at a boot
// sector naming it. A UDF anchor decides only where nothing else does.
SectorSizeChoice FindImageSectorSize(HostDevice& image);

// Sizes at which a UDF anchor is looked for at sector 256: a hard disk's,
// an optical disc's, a 4096-byte disk's.
inline constexpr std::uint32_t kUdfSectorSizes[] = {512, 2048, 4096};

// The first of kUdfSectorSizes at which a sound UDF anchor lies at sector
// 256 (its tag's checksum holds and names 256 as its place), or 0.
std::uint32_t UdfAnchorSectorSize(HostDevice& image);

// Whether a sound GPT header lies at LBA 1 of `size`-byte sectors.
bool HasSoundGptHeader(HostDevice& image, std::uint32_t size);

// The size of kGptSectorSizes whose LBA 1 holds a sound GPT header where
// the `recorded` size a container gives puts none (a 4096-byte disk
// converted into a container that records 512), else 0; always 0 behind a
// plain MBR.
std::uint32_t GptSizeOverRecorded(HostDevice& image, std::uint32_t recorded);

}  // namespace fatprobe
