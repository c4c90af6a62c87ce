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

// The bytes per sector of the boot sector at byte `offset`, or 0.
std::uint32_t BootSectorSizeAt(HostDevice& image, std::uint64_t offset) {
  return BootSectorSize(BytesAt(image, offset, 512));
}

// The size larger than 512 at which the partitions of the plain MBR
// `sectorZero` start at boot sectors naming that size, as the MBR of a
// 4096-byte disk behind a USB bridge counts them; 0 where a partition read
// at 512 already starts at a boot sector, or at no size one does. Four
// entries at five sizes: a bounded number of reads.
std::uint32_t MbrPartitionSectorSize(HostDevice& image, const std::vector<std::uint8_t>& sectorZero) {
  if (!IsPlainMbr(sectorZero)) return 0;
  const std::vector<std::uint32_t> starts = MbrPartitionStarts(sectorZero);
  for (std::uint64_t start : starts)
    if (BootSectorSizeAt(image, start * 512) != 0) return 0;
  for (std::uint32_t size : kGptSectorSizes) {
    if (size == 512) continue;
    for (const std::uint64_t start : starts)
      if (BootSectorSizeAt(image, start * size) == size) return size;
  }
  return 0;
}

// A UDF anchor volume descriptor pointer: a descriptor tag of identifier 2
// whose checksum holds and which names sector 256 as its own place.
constexpr std::size_t kTagIdentifier = 0;  // u16, 2 for an anchor
constexpr std::size_t kTagVersion = 2;     // u16, 2 or 3
constexpr std::size_t kTagChecksum = 4;    // u8, of the tag's 16 bytes but this one
constexpr std::size_t kTagLocation = 12;   // u32, the descriptor's own sector
constexpr std::size_t kTagBytes = 16;
constexpr std::uint64_t kUdfAnchorSector = 256;

bool IsUdfAnchor(const std::vector<std::uint8_t>& tag) {
  if (tag.size() < kTagBytes || Get16(tag.data(), kTagIdentifier) != 2) return false;
  const std::uint16_t version = Get16(tag.data(), kTagVersion);
  if (version != 2 && version != 3) return false;
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < kTagBytes; ++i)
    if (i != kTagChecksum) sum = static_cast<std::uint8_t>(sum + tag[i]);
  return sum == tag[kTagChecksum] && Get32(tag.data(), kTagLocation) == kUdfAnchorSector;
}

}  // namespace

std::uint32_t UdfAnchorSectorSize(HostDevice& image) {
  for (std::uint32_t size : kUdfSectorSizes)
    if (IsUdfAnchor(BytesAt(image, kUdfAnchorSector * size, kTagBytes))) return size;
  return 0;
}

bool HasSoundGptHeader(HostDevice& image, std::uint32_t size) {
  const std::vector<std::uint8_t> header = BytesAt(image, size, size);
  return !header.empty() && GptHeaderProblem(header.data(), size, 1).empty();
}

std::uint32_t GptSizeOverRecorded(HostDevice& image, std::uint32_t recorded) {
  // Behind a plain MBR a GPT header is not the table, and names no size.
  if (IsPlainMbr(BytesAt(image, 0, 512)) || HasSoundGptHeader(image, recorded)) return 0;
  for (std::uint32_t size : kGptSectorSizes)
    if (size != recorded && HasSoundGptHeader(image, size)) return size;
  return 0;
}

SectorSizeChoice FindImageSectorSize(HostDevice& image) {
  const auto gpt = [](std::uint32_t size) {
    return SectorSizeChoice{size, SectorSizeSource::kGptHeader};
  };
  // A GPT counts only where sector 0 does not say otherwise: behind a
  // plain MBR, whose partitions are in 512-byte sectors, a GPT header is
  // not the table (as libblkid reads it) and names no size.
  const std::vector<std::uint8_t> sectorZero = BytesAt(image, 0, 512);
  const bool plainMbr = IsPlainMbr(sectorZero);
  for (std::uint32_t size : kGptSectorSizes)
    if (!plainMbr && HasSoundGptHeader(image, size)) return gpt(size);
  for (std::uint32_t size : kGptSectorSizes) {
    const std::uint64_t sectors = image.SizeBytes() / size;
    if (plainMbr || sectors < 3) continue;
    const std::vector<std::uint8_t> header = BytesAt(image, (sectors - 1) * size, size);
    if (!header.empty() && GptHeaderProblem(header.data(), size, sectors - 1).empty())
      return gpt(size);
  }
  for (std::uint32_t size : kGptSectorSizes) {
    const std::vector<std::uint8_t> header = BytesAt(image, size, 8);
    if (!plainMbr && !header.empty() && std::memcmp(header.data(), "EFI PART", 8) == 0)
      return gpt(size);
  }
  if (const std::uint32_t size = MbrPartitionSectorSize(image, sectorZero); size != 0)
    return {size, SectorSizeSource::kMbrPartitions};
  // A boot sector whose sectors are larger than the whole image is not
  // believed: the image is read in 512-byte sectors, as one without it.
  if (const std::uint32_t size = BootSectorSize(sectorZero);
      size != 0 && size <= image.SizeBytes())
    return {size, SectorSizeSource::kBootSector};
  if (const std::uint32_t size = UdfAnchorSectorSize(image); size != 0)
    return {size, SectorSizeSource::kUdfAnchor};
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
    case SectorSizeSource::kMbrPartitions:
      return "mbr-partitions";
    case SectorSizeSource::kUdfAnchor:
      return "udf-anchor";
    case SectorSizeSource::kContentOverContainer:
      return "gpt-header-over-container";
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
    case SectorSizeSource::kMbrPartitions:
      return "the MBR's partitions, counted in sectors of this size, start at boot sectors "
             "that name it";
    case SectorSizeSource::kUdfAnchor:
      return "a UDF anchor lies at sector 256 of this size";
    case SectorSizeSource::kContentOverContainer:
      return "a GPT header lies where sectors of this size put it, and none where the "
             "container's recorded size does";
    case SectorSizeSource::kDefault:
      break;
  }
  return "assumed: no GPT header or boot sector on the image names a size";
}

}  // namespace fatprobe
