// The sector size chosen for a device and what it was chosen by: the words
// a report gives for it, apart from the search that makes the choice.
#pragma once

#include <cstdint>
#include <string>

namespace fatprobe {

enum class SectorSizeSource {
  kOption,      // --sector-size
  kDevice,      // the block device's logical sector size, or the demo disk's
  kGptHeader,   // a GPT header found in the second sector of that size
  kBootSector,  // the bytes per sector of the boot sector at sector 0
  kContainer,   // recorded by the image's container (EWF, VHDX)
  kMbrPartitions,  // an MBR whose partitions, in sectors of that size, start at
                   // boot sectors that name it
  kUdfAnchor,   // a UDF anchor at sector 256 of that size
  kContentOverContainer,  // a GPT header where the container's recorded size
                          // puts none, but sectors of another size do
  kDefault,     // nothing on the image says: 512
};

struct SectorSizeChoice {
  std::uint32_t bytes = 512;
  SectorSizeSource source = SectorSizeSource::kDefault;
};

// "gpt-header", ...: the key in the JSON document.
const char* SectorSizeSourceKey(SectorSizeSource source) noexcept;
// Why the size was chosen, for people: "GPT header at byte 4096", ...
std::string SectorSizeReason(const SectorSizeChoice& choice);

}  // namespace fatprobe
