#include "SectorSize.h"

#include <cstring>
#include <vector>

#include "Bytes.h"
#include "FatBootFields.h"
#include "PartitionTable.h"

namespace fatprobe {

namespace {

// A boot sector says it is one by a jump instruction at 0, then the BIOS
// parameter block's bytes per sector and sectors per cluster, and the 55 AA
// end signature.
using namespace fat;
constexpr std::uint32_t kMinBootSectorSize = 512;
constexpr std::uint32_t kMaxBootSectorSize = 32768;

bool PowerOfTwo(std::uint32_t n) { return n != 0 && (n & (n - 1)) == 0; }

// `length` bytes at `offset`, or an empty vector when the image is shorter.
std::vector<std::uint8_t> BytesAt(HostDevice& image, std::uint64_t offset, std::uint32_t length) {
  if (offset > image.SizeBytes() || length > image.SizeBytes() - offset) return {};
  std::vector<std::uint8_t> bytes(length);
  if (!image.ReadBytes(offset, length, bytes.data())) return {};
  return bytes;
}

// The bytes per sector of a boot sector, or 0 where `sector` holds none.
std::uint32_t BootSectorSize(const std::vector<std::uint8_t>& sector) {
  if (sector.size() < 512) return 0;
  if (sector[kJump] != 0xEB && sector[kJump] != 0xE9) return 0;
  if (sector[kEndSignature] != 0x55 || sector[kEndSignature + 1] != 0xAA) return 0;
  const std::uint32_t size = Get16(sector.data(), kBytesPerSector);
  if (!PowerOfTwo(size) || size < kMinBootSectorSize || size > kMaxBootSectorSize) return 0;
  if (!PowerOfTwo(sector[kSectorsPerCluster])) return 0;
  return size;
}

}  // namespace

SectorSizeChoice FindImageSectorSize(HostDevice& image) {
  const auto gpt = [](std::uint32_t size) {
    return SectorSizeChoice{size, SectorSizeSource::kGptHeader};
  };
  for (std::uint32_t size : kGptSectorSizes) {
    const std::vector<std::uint8_t> header = BytesAt(image, size, size);
    if (!header.empty() && GptHeaderProblem(header.data(), size, 1).empty()) return gpt(size);
  }
  for (std::uint32_t size : kGptSectorSizes) {
    const std::uint64_t sectors = image.SizeBytes() / size;
    if (sectors < 3) continue;
    const std::vector<std::uint8_t> header = BytesAt(image, (sectors - 1) * size, size);
    if (!header.empty() && GptHeaderProblem(header.data(), size, sectors - 1).empty())
      return gpt(size);
  }
  // The signature of a damaged header counts only where sector 0 does not
  // say otherwise: eight bytes are too few to outweigh a plain MBR, whose
  // partitions are in 512-byte sectors.
  const std::vector<std::uint8_t> sectorZero = BytesAt(image, 0, 512);
  for (std::uint32_t size : kGptSectorSizes) {
    const std::vector<std::uint8_t> header = BytesAt(image, size, 8);
    if (!header.empty() && std::memcmp(header.data(), "EFI PART", 8) == 0 &&
        !IsPlainMbr(sectorZero))
      return gpt(size);
  }
  // A boot sector whose sectors are larger than the whole image is not
  // believed: the image is read in 512-byte sectors, as one without it.
  if (const std::uint32_t size = BootSectorSize(sectorZero);
      size != 0 && size <= image.SizeBytes())
    return {size, SectorSizeSource::kBootSector};
  return {};
}

const char* SectorSizeSourceKey(SectorSizeSource source) noexcept {
  switch (source) {
    case SectorSizeSource::kOption:
      return "option";
    case SectorSizeSource::kDevice:
      return "device";
    case SectorSizeSource::kGptHeader:
      return "gpt-header";
    case SectorSizeSource::kBootSector:
      return "boot-sector";
    case SectorSizeSource::kContainer:
      return "container";
    case SectorSizeSource::kDefault:
      break;
  }
  return "default";
}

std::string SectorSizeReason(const SectorSizeChoice& choice) {
  switch (choice.source) {
    case SectorSizeSource::kOption:
      return "given with --sector-size";
    case SectorSizeSource::kDevice:
      return "the device's own";
    case SectorSizeSource::kGptHeader:
      return "a GPT header lies where sectors of this size put it";
    case SectorSizeSource::kBootSector:
      return "the bytes per sector of the boot sector at sector 0";
    case SectorSizeSource::kContainer:
      return "recorded in the image file's container";
    case SectorSizeSource::kDefault:
      break;
  }
  return "assumed: no GPT header or boot sector on the image names a size";
}

}  // namespace fatprobe
