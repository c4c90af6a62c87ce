#include "UdfPlacement.h"

#include <algorithm>
#include <array>
#include <map>

#include "Bytes.h"
#include "Device.h"

namespace fatprobe {

namespace {

// Descriptor tag fields, and the anchor's and partition descriptor's own.
constexpr std::size_t kTagIdentifier = 0;   // u16
constexpr std::size_t kTagChecksum = 4;     // u8, sum of bytes 0-3 and 5-15
constexpr std::size_t kTagLocation = 12;    // u32, the block holding the tag
constexpr std::size_t kTagBytes = 16;
constexpr std::size_t kMainLength = 16;     // u32, bytes of the main descriptor sequence
constexpr std::size_t kMainLocation = 20;   // u32, its first block
constexpr std::size_t kPartitionStart = 188;   // u32, blocks
constexpr std::size_t kPartitionLength = 192;  // u32, blocks
constexpr std::uint16_t kAnchor = 2;
constexpr std::uint16_t kPartitionDescriptor = 5;
constexpr std::uint16_t kTerminator = 8;
constexpr std::uint32_t kFirstAnchorBlock = 256;
// A main sequence holds a handful of descriptors; more are not read.
constexpr std::uint32_t kMostDescriptors = 64;
// The closing anchors lie just after the partition (mkudffs leaves 6 to 22
// blocks); this many blocks after its end are looked at, no more.
constexpr std::uint32_t kAnchorSearch = 128;

using Sector = std::array<std::uint8_t, 512>;

// The volume seen at one block size: device sectors per block and where
// block 0 lies.
struct Geometry {
  HostDevice& device;
  std::uint64_t start;
  std::uint64_t perBlock;
  std::uint64_t deviceSectors;

  // The first 512 bytes of `block`, false past the device's end.
  bool Read(std::uint64_t block, Sector& out) const {
    const std::uint64_t sector = start + block * perBlock;
    if (sector >= deviceSectors) return false;
    return device.ReadBytes(sector * device.SectorSize(), out.size(), out.data());
  }
};

// A descriptor tag of `identifier` (0: any of 1 to 8) that names `block`.
bool IsTag(const Sector& s, std::uint16_t identifier, std::uint64_t block) {
  const std::uint16_t id = Get16(s.data(), kTagIdentifier);
  if (identifier != 0 ? id != identifier : id < 1 || id > kTerminator) return false;
  if (Get32(s.data(), kTagLocation) != block) return false;
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < kTagBytes; ++i)
    if (i != kTagChecksum) sum = static_cast<std::uint8_t>(sum + s[i]);
  return sum == s[kTagChecksum];
}

// The block after the partition the main sequence describes; 0 when it
// names none.
std::uint64_t PartitionEnd(const Geometry& g, std::uint32_t mainLocation, std::uint32_t mainBlocks) {
  std::uint64_t end = 0;
  Sector s;
  const std::uint32_t count = std::min(mainBlocks, kMostDescriptors);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t block = std::uint64_t{mainLocation} + i;
    if (!g.Read(block, s) || !IsTag(s, 0, block)) break;
    const std::uint16_t id = Get16(s.data(), kTagIdentifier);
    if (id == kTerminator) break;
    if (id == kPartitionDescriptor)
      end = std::max<std::uint64_t>(
          end, std::uint64_t{Get32(s.data(), kPartitionStart)} + Get32(s.data(), kPartitionLength));
  }
  return end;
}

// The blocks of the volume, from its closing anchors (at its last block
// and 256 before it) found after the partition; 0 when they do not settle it.
std::uint64_t VolumeBlocks(const Geometry& g, std::uint64_t partitionEnd, std::uint64_t endBlock) {
  Sector s;
  for (std::uint64_t x = partitionEnd; x < partitionEnd + kAnchorSearch && x < endBlock; ++x) {
    if (!g.Read(x, s)) return 0;
    if (!IsTag(s, kAnchor, x)) continue;
    if (g.Read(x + 256, s) && IsTag(s, kAnchor, x + 256)) return x + 257;
    // A lone closing anchor is the last block only where 256 blocks on
    // lies past the volume's room; otherwise its partner may be damaged.
    return x + 256 >= endBlock ? x + 1 : 0;
  }
  return 0;
}

}  // namespace

std::optional<UdfPlace> PlaceUdfVolume(HostDevice& device, std::uint64_t hit, std::uint64_t end) {
  const std::uint32_t sectorSize = device.SectorSize();
  const std::uint64_t deviceSectors = device.SectorCount();
  if (sectorSize < 512 || hit >= deviceSectors) return std::nullopt;
  end = std::min(end, deviceSectors);
  const std::uint64_t anchorAt = hit + kFirstAnchorBlock;
  Sector anchor;
  if (anchorAt >= deviceSectors ||
      !device.ReadBytes(anchorAt * sectorSize, anchor.size(), anchor.data()) ||
      !IsTag(anchor, kAnchor, kFirstAnchorBlock))
    return std::nullopt;
  const std::uint32_t mainLocation = Get32(anchor.data(), kMainLocation);
  const std::uint32_t mainBytes = Get32(anchor.data(), kMainLength);
  // The device's own sector size first: the module's answer stands where
  // it holds.
  for (const std::uint32_t blockBytes : {sectorSize, 2048u, 4096u}) {
    if (blockBytes < sectorSize || blockBytes % sectorSize != 0) continue;
    const std::uint64_t perBlock = blockBytes / sectorSize;
    if (anchorAt < kFirstAnchorBlock * perBlock) continue;
    const Geometry g{device, anchorAt - kFirstAnchorBlock * perBlock, perBlock, deviceSectors};
    Sector first;
    if (!g.Read(mainLocation, first) || !IsTag(first, 0, mainLocation)) continue;
    UdfPlace place{g.start, blockBytes, 0};
    if (g.start < end) {
      const std::uint64_t endBlock = (end - g.start) / perBlock;
      const std::uint64_t partitionEnd = PartitionEnd(g, mainLocation, mainBytes / blockBytes);
      const std::uint64_t blocks = partitionEnd != 0 ? VolumeBlocks(g, partitionEnd, endBlock) : 0;
      if (blocks <= endBlock) place.sectors = blocks * perBlock;
    }
    return place;
  }
  return std::nullopt;
}

void PlaceUdfHits(std::vector<VolumeRow>& rows, HostDevice& device, std::uint64_t deviceSectors) {
  // What stands at each start: a UDF volume (a hit moved there becomes its
  // copy), or a row of the table the module found nothing at (a hit moved
  // there tells what it holds, as a hit at a table's start does).
  std::map<std::uint64_t, std::size_t> udfAt, tableAt;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const VolumeRow& row = rows[k];
    if (row.facts.Found() && row.facts.type == VolumeType::VT_UDF && !row.copyOf)
      udfAt.emplace(row.facts.start, k);
    else if (row.origin != Origin::kScan && row.facts.created && !row.facts.Found())
      tableAt.emplace(row.facts.start, k);
  }
  std::vector<bool> merged(rows.size(), false);
  bool moved = false;
  // The last volume sized: hits inside it are its copies, left for the
  // copy marking without reading anything again, so that a disk of hits
  // costs a bounded number of reads per volume, not per hit.
  std::uint64_t sizedFrom = 0, sizedTo = 0;
  for (std::size_t k = 0; k < rows.size(); ++k) {
    VolumeRow& row = rows[k];
    VolumeFacts& f = row.facts;
    if (!f.Found() || f.type != VolumeType::VT_UDF || row.copyOf) continue;
    if (row.origin == Origin::kScan && f.start - sizedFrom < sizedTo - sizedFrom) continue;
    std::uint64_t end = deviceSectors;
    if (row.partition && row.partition->sectors <= UINT64_MAX - row.partition->start)
      end = std::min(end, row.partition->start + row.partition->sectors);
    const std::optional<UdfPlace> place = PlaceUdfVolume(device, f.start, end);
    if (!place) continue;
    if (place->start != f.start && row.origin != Origin::kScan)
      continue;  // a table's start is its own; no size is guessed for it
    if (place->sectors != 0 && place->start >= sizedFrom) {
      sizedFrom = place->start;
      sizedTo = place->start + place->sectors;
    }
    if (place->sectors != 0 && f.totalSectors == 0) {
      f.totalSectors = place->sectors;
      f.bytesPerSector = device.SectorSize();
    }
    if (place->start == f.start) continue;
    if (const auto it = udfAt.find(place->start); it != udfAt.end() && it->second != k) {
      row.copyOf = place->start;
      continue;
    }
    udfAt.erase(f.start);
    f.start = place->start;
    // The module counted one block per device sector from where it stood;
    // from the true start a block is this many.
    f.sectorsPerCluster = place->blockBytes / device.SectorSize();
    row.repeats = 0;
    if (const auto it = tableAt.find(place->start); it != tableAt.end()) {
      VolumeRow& table = rows[it->second];
      const std::uint64_t start = table.facts.start;
      table.facts = f;
      table.facts.start = start;
      udfAt[place->start] = it->second;
      tableAt.erase(it);
      merged[k] = true;
      continue;
    }
    udfAt[place->start] = k;
    moved = true;
  }
  std::size_t kept = 0;
  for (std::size_t k = 0; k < rows.size(); ++k)
    if (!merged[k]) {
      if (kept != k) rows[kept] = std::move(rows[k]);
      ++kept;
    }
  rows.resize(kept);
  if (moved)
    std::stable_sort(rows.begin(), rows.end(), [](const VolumeRow& a, const VolumeRow& b) {
      return a.facts.start < b.facts.start;
    });
}

}  // namespace fatprobe
