#include "formats/ContainerExtents.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "Bytes.h"

namespace fatprobe {
namespace {

// Ranges kept before the rest of the disk is counted as data.
constexpr std::size_t kMostRanges = 1u << 20;

// The data ranges of a disk of `size` bytes, added in order of their
// offsets; a range that touches the last one extends it.
class MapBuilder {
 public:
  explicit MapBuilder(std::uint64_t size) : size_(size) {}
  void Add(std::uint64_t offset, std::uint64_t length) {
    if (offset >= size_ || length == 0) return;
    length = std::min(length, size_ - offset);
    if (!ranges_.empty() && ranges_.back().offset + ranges_.back().length >= offset) {
      ByteRange& last = ranges_.back();
      last.length = std::max(last.offset + last.length, offset + length) - last.offset;
      return;
    }
    if (ranges_.size() == kMostRanges) {  // the rest counts as data
      ByteRange& last = ranges_.back();
      last.length = size_ - last.offset;
      return;
    }
    ranges_.push_back({offset, length});
  }
  std::vector<ByteRange> Take() { return std::move(ranges_); }

 private:
  std::uint64_t size_;
  std::vector<ByteRange> ranges_;
};

bool Inside(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  return offset <= size && length <= size - offset;
}

// The tables read for one map: at most twice the file's bytes, whatever
// tables a hostile file names over one another.
class TableBudget {
 public:
  explicit TableBudget(const HostDevice& file) : left_(2 * file.SizeBytes() + (1u << 20)) {}
  bool Take(std::uint64_t bytes) {
    if (bytes > left_) return false;
    left_ -= bytes;
    return true;
  }

 private:
  std::uint64_t left_;
};

// `length` bytes of the file at `offset`, or none where they lie past its
// end or cannot be read.
std::optional<std::vector<std::uint8_t>> Read(HostDevice& file, std::uint64_t offset,
                                              std::uint64_t length) {
  if (!Inside(offset, length, file.SizeBytes()) || length > SIZE_MAX) return std::nullopt;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(length));
  if (!bytes.empty() && !file.ReadBytes(offset, bytes.size(), bytes.data())) return std::nullopt;
  return bytes;
}

// QCOW2 (versions 2 and 3): the header gives the cluster size and the L1
// table; each L1 entry names an L2 table of a cluster, each L2 entry a
// cluster of the disk. An L2 entry maps data when it names a cluster, or
// a compressed one; an entry of no cluster, or one marked as reading
// zeros (bit 0, version 3), maps none.
std::optional<std::vector<ByteRange>> QcowMap(HostDevice& file, std::uint64_t mediaSize) {
  const auto header = Read(file, 0, 48);
  if (!header) return std::nullopt;
  const std::uint32_t version = GetBig32(header->data(), 4);
  const std::uint32_t bits = GetBig32(header->data(), 20);
  if ((version != 2 && version != 3) || bits < 9 || bits > 21) return std::nullopt;
  const std::uint64_t cluster = 1ull << bits;
  const std::uint64_t perTable = cluster / 8;
  const std::uint64_t l1Entries = GetBig32(header->data(), 36);
  const auto l1 = Read(file, GetBig64(header->data(), 40), l1Entries * 8);
  if (!l1) return std::nullopt;
  constexpr std::uint64_t kOffsetMask = 0x00fffffffffffe00ull;
  constexpr std::uint64_t kCompressed = 1ull << 62;
  MapBuilder map(mediaSize);
  TableBudget budget(file);
  std::set<std::uint64_t> tablesRead;
  const std::uint64_t span = perTable * cluster;
  for (std::uint64_t i = 0; i < l1Entries && mediaSize != 0 && i <= (mediaSize - 1) / span; ++i) {
    const std::uint64_t tableStart = i * span;
    const std::uint64_t table = GetBig64(l1->data(), i * 8) & kOffsetMask;
    if (table == 0) continue;
    // A table named twice is read once: the second span counts as data.
    if (!tablesRead.insert(table).second) {
      map.Add(tableStart, span);
      continue;
    }
    if (!budget.Take(cluster)) return std::nullopt;
    const auto l2 = Read(file, table, cluster);
    if (!l2) return std::nullopt;
    for (std::uint64_t j = 0; j < perTable; ++j) {
      const std::uint64_t entry = GetBig64(l2->data(), j * 8);
      const bool data = (entry & kCompressed) != 0 ||
                        ((entry & kOffsetMask) != 0 && (version == 2 || (entry & 1) == 0));
      if (data) map.Add(tableStart + j * cluster, cluster);
    }
  }
  return map.Take();
}

// VHD: the footer (the file's last 512 bytes, big-endian) gives the disk
// type. A fixed disk is the file's first bytes, whose holes are its own; a
// dynamic one has a header at the footer's data offset naming the block
// allocation table, one u32 sector offset per block, all ones for a block
// not allocated.
std::optional<std::vector<ByteRange>> VhdMap(HostDevice& file, std::uint64_t mediaSize) {
  if (file.SizeBytes() < 512) return std::nullopt;
  const auto footer = Read(file, file.SizeBytes() - 512, 512);
  if (!footer || std::memcmp(footer->data(), "conectix", 8) != 0) return std::nullopt;
  const std::uint32_t type = GetBig32(footer->data(), 60);
  if (type == 2) {
    if (mediaSize > file.SizeBytes()) return std::nullopt;
    return file.DataRanges(0, mediaSize);
  }
  if (type != 3) return std::nullopt;
  const auto dynamic = Read(file, GetBig64(footer->data(), 16), 1024);
  if (!dynamic || std::memcmp(dynamic->data(), "cxsparse", 8) != 0) return std::nullopt;
  const std::uint64_t tableOffset = GetBig64(dynamic->data(), 16);
  const std::uint64_t entries = GetBig32(dynamic->data(), 28);
  const std::uint64_t blockSize = GetBig32(dynamic->data(), 32);
  if (blockSize == 0 || mediaSize == 0) return std::nullopt;
  const auto table = Read(file, tableOffset, entries * 4);
  if (!table) return std::nullopt;
  MapBuilder map(mediaSize);
  for (std::uint64_t i = 0; i < entries && i <= (mediaSize - 1) / blockSize; ++i)
    if (GetBig32(table->data(), i * 4) != 0xffffffffu) map.Add(i * blockSize, blockSize);
  return map.Take();
}

// VHDX, little-endian: the region table at 192 KiB names the block
// allocation table and the metadata region, whose table gives the block
// size and the logical sector size. The allocation table holds one u64
// per payload block, a sector bitmap entry after every `chunk ratio` of
// them; its low three bits are the block's state, 6 (fully present) and
// 7 (partially present) for a block that holds data.
constexpr std::uint8_t kVhdxBatRegion[16] = {0x66, 0x77, 0xc2, 0x2d, 0x23, 0xf6, 0x00, 0x42,
                                             0x9d, 0x64, 0x11, 0x5e, 0x9b, 0xfd, 0x4a, 0x08};
constexpr std::uint8_t kVhdxMetadataRegion[16] = {0x06, 0xa2, 0x7c, 0x8b, 0x90, 0x47, 0x9a, 0x4b,
                                                  0xb8, 0xfe, 0x57, 0x5f, 0x05, 0x0f, 0x88, 0x6e};
constexpr std::uint8_t kVhdxFileParameters[16] = {0x37, 0x67, 0xa1, 0xca, 0x36, 0xfa, 0x43, 0x4d,
                                                  0xb3, 0xb6, 0x33, 0xf0, 0xaa, 0x44, 0xe7, 0x6b};
constexpr std::uint8_t kVhdxLogicalSectorSize[16] = {0x1d, 0xbf, 0x41, 0x81, 0x6f, 0xa9, 0x09,
                                                     0x47, 0xba, 0x47, 0xf2, 0x33, 0xa8, 0xfa,
                                                     0xab, 0x5f};

std::optional<std::vector<ByteRange>> VhdxMap(HostDevice& file, std::uint64_t mediaSize) {
  const auto regions = Read(file, 192 * 1024, 64 * 1024);
  if (!regions || std::memcmp(regions->data(), "regi", 4) != 0) return std::nullopt;
  const std::uint32_t count = Get32(regions->data(), 8);
  if (count > 2047) return std::nullopt;
  std::uint64_t batOffset = 0, batLength = 0, metaOffset = 0, metaLength = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* entry = regions->data() + 16 + i * 32;
    if (std::memcmp(entry, kVhdxBatRegion, 16) == 0) {
      batOffset = Get64(entry, 16);
      batLength = Get32(entry, 24);
    } else if (std::memcmp(entry, kVhdxMetadataRegion, 16) == 0) {
      metaOffset = Get64(entry, 16);
      metaLength = Get32(entry, 24);
    }
  }
  const auto meta = Read(file, metaOffset, metaLength);
  if (!meta || metaLength < 64 * 1024 || std::memcmp(meta->data(), "metadata", 8) != 0)
    return std::nullopt;
  const std::uint32_t items = Get16(meta->data(), 10);
  if (items > 2047) return std::nullopt;
  std::uint64_t blockSize = 0, logicalSector = 0;
  for (std::uint32_t i = 0; i < items; ++i) {
    const std::uint8_t* entry = meta->data() + 32 + i * 32;
    const std::uint64_t at = Get32(entry, 16);
    if (!Inside(at, 4, meta->size())) continue;
    if (std::memcmp(entry, kVhdxFileParameters, 16) == 0) blockSize = Get32(meta->data(), at);
    if (std::memcmp(entry, kVhdxLogicalSectorSize, 16) == 0) logicalSector = Get32(meta->data(), at);
  }
  // Blocks of 1 MiB to 256 MiB, a power of two.
  if (blockSize < (1u << 20) || blockSize > (256u << 20) || (blockSize & (blockSize - 1)) != 0 ||
      (logicalSector != 512 && logicalSector != 4096))
    return std::nullopt;
  const std::uint64_t chunkRatio = ((1ull << 23) * logicalSector) / blockSize;
  if (chunkRatio == 0) return std::nullopt;
  const auto bat = Read(file, batOffset, batLength);
  if (!bat) return std::nullopt;
  const std::uint64_t entries = bat->size() / 8;
  MapBuilder map(mediaSize);
  for (std::uint64_t block = 0; block * blockSize < mediaSize; ++block) {
    const std::uint64_t index = block + block / chunkRatio;
    if (index >= entries) return std::nullopt;  // a table too short for the disk
    const std::uint64_t state = Get64(bat->data(), index * 8) & 7;
    if (state == 6 || state == 7) map.Add(block * blockSize, blockSize);
  }
  return map.Take();
}

// A monolithic sparse VMDK ("KDMV" at byte 0, little-endian): a grain
// directory of u32 sector offsets of grain tables, each of u32 sector
// offsets of grains; 0 is a grain not allocated, 1 one of zeros. Other
// layouts (a descriptor and extent files, a stream-optimised disk whose
// directory lies at its end) are not mapped.
std::optional<std::vector<ByteRange>> VmdkMap(HostDevice& file, std::uint64_t mediaSize) {
  const auto header = Read(file, 0, 512);
  if (!header || std::memcmp(header->data(), "KDMV", 4) != 0) return std::nullopt;
  const std::uint64_t capacity = Get64(header->data(), 12);  // sectors
  const std::uint64_t grain = Get64(header->data(), 20);     // sectors
  const std::uint64_t perTable = Get32(header->data(), 44);
  const std::uint64_t directory = Get64(header->data(), 56);  // sector
  if (capacity > mediaSize / 512 || capacity * 512 != mediaSize || grain == 0 ||
      grain > (1u << 20) || perTable == 0 || perTable > (1u << 16) ||
      directory > file.SizeBytes() / 512)
    return std::nullopt;
  const std::uint64_t tableSpan = grain * perTable;  // sectors
  const std::uint64_t tables = (capacity + tableSpan - 1) / tableSpan;
  const auto gd = Read(file, directory * 512, tables * 4);
  if (!gd) return std::nullopt;
  MapBuilder map(mediaSize);
  TableBudget budget(file);
  std::set<std::uint64_t> tablesRead;
  for (std::uint64_t i = 0; i < tables; ++i) {
    const std::uint64_t table = Get32(gd->data(), i * 4);
    if (table == 0) continue;
    if (!tablesRead.insert(table).second) {
      map.Add(i * tableSpan * 512, tableSpan * 512);
      continue;
    }
    if (!budget.Take(perTable * 4)) return std::nullopt;
    const auto gt = Read(file, table * 512, perTable * 4);
    if (!gt) return std::nullopt;
    for (std::uint64_t j = 0; j < perTable; ++j)
      if (Get32(gt->data(), j * 4) > 1) map.Add((i * tableSpan + j * grain) * 512, grain * 512);
  }
  return map.Take();
}

}  // namespace

std::optional<std::vector<ByteRange>> ContainerDataMap(ImageFormat format, HostDevice& file,
                                                       std::uint64_t mediaSize) {
  switch (format) {
    case ImageFormat::kQcow: return QcowMap(file, mediaSize);
    case ImageFormat::kVhd: return VhdMap(file, mediaSize);
    case ImageFormat::kVhdx: return VhdxMap(file, mediaSize);
    case ImageFormat::kVmdk: return VmdkMap(file, mediaSize);
    default: return std::nullopt;
  }
}

std::vector<ByteRange> RangesWithin(const std::vector<ByteRange>& map, std::uint64_t offset,
                                    std::uint64_t length) {
  std::vector<ByteRange> out;
  const std::uint64_t end = offset + length;
  auto it = std::upper_bound(map.begin(), map.end(), offset,
                             [](std::uint64_t at, const ByteRange& r) { return at < r.offset; });
  if (it != map.begin()) --it;
  for (; it != map.end() && it->offset < end; ++it) {
    const std::uint64_t a = std::max(offset, it->offset);
    const std::uint64_t b = std::min(end, it->offset + it->length);
    if (a < b) out.push_back({a, b - a});
  }
  return out;
}

}  // namespace fatprobe
