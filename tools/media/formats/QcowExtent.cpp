#include "formats/QcowExtent.h"

#include <set>
#include <vector>

#include "Bytes.h"

namespace fatprobe {
namespace {

// QCOW2 header fields, big-endian.
constexpr std::size_t kVersion = 4;        // u32: 2 or 3
constexpr std::size_t kClusterBits = 20;   // u32: 9 to 21
constexpr std::size_t kL1Size = 36;        // u32, entries
constexpr std::size_t kL1Offset = 40;      // u64, bytes
constexpr std::size_t kHeaderLength = 48;
// L1 and L2 entries: u64, the host offset in bits 9-55; an L2 entry with
// bit 62 set maps a compressed cluster instead, its offset in the low
// 62 - (cluster bits - 8) bits and its count of further 512-byte sectors
// above them.
constexpr std::uint64_t kOffsetMask = 0x00fffffffffffe00ull;
constexpr std::uint64_t kCompressed = 1ull << 62;

bool Inside(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  return offset <= size && length <= size - offset;
}

std::string Beyond(const char* what, std::uint64_t offset, std::uint64_t size) {
  return std::string("it is cut short: ") + what + " at byte " + std::to_string(offset) +
         " reaches past its end (" + std::to_string(size) + " bytes)";
}

}  // namespace

std::string QcowClustersBeyondTheEnd(HostDevice& file) {
  const std::uint64_t size = file.SizeBytes();
  std::uint8_t header[kHeaderLength];
  if (size < kHeaderLength || !file.ReadBytes(0, kHeaderLength, header)) return {};
  const std::uint64_t version = GetBig32(header + kVersion, 0);
  const std::uint64_t bits = GetBig32(header + kClusterBits, 0);
  if ((version != 2 && version != 3) || bits < 9 || bits > 21) return {};
  const std::uint64_t cluster = 1ull << bits;
  const std::uint64_t l1Entries = GetBig32(header + kL1Size, 0);
  const std::uint64_t l1Offset = GetBig64(header + kL1Offset, 0);
  // Each L1 entry is 8 bytes of the file: a table larger than the file is
  // cut short too, which bounds what is read below by the file's size.
  if (!Inside(l1Offset, l1Entries * 8, size)) return Beyond("the L1 table", l1Offset, size);
  std::vector<std::uint8_t> l1(static_cast<std::size_t>(l1Entries * 8));
  if (!l1.empty() && !file.ReadBytes(l1Offset, l1.size(), l1.data())) return {};
  const unsigned offsetBits = static_cast<unsigned>(62 - (bits - 8));
  const std::uint64_t compressedOffsetMask = (1ull << offsetBits) - 1;
  std::vector<std::uint8_t> l2(static_cast<std::size_t>(cluster));
  // An L2 table named by several L1 entries is read once, so that no more
  // than the file's size is read.
  std::set<std::uint64_t> tablesRead;
  for (std::uint64_t i = 0; i < l1Entries; ++i) {
    const std::uint64_t table = GetBig64(l1.data() + i * 8, 0) & kOffsetMask;
    if (table == 0 || !tablesRead.insert(table).second) continue;
    if (!Inside(table, cluster, size)) return Beyond("an L2 table", table, size);
    if (!file.ReadBytes(table, l2.size(), l2.data())) return {};
    for (std::uint64_t j = 0; j < cluster / 8; ++j) {
      const std::uint64_t entry = GetBig64(l2.data() + j * 8, 0);
      if (entry & kCompressed) {
        const std::uint64_t at = entry & compressedOffsetMask;
        const std::uint64_t sectors = ((entry & ~kCompressed) >> offsetBits) + 1;
        // The sectors of the last compressed cluster may end in a last
        // sector that the file holds only in part.
        const std::uint64_t end = (at & ~511ull) + sectors * 512;
        if (at >= size || end > ((size + 511) & ~511ull))
          return Beyond("a compressed cluster", at, size);
      } else if (const std::uint64_t at = entry & kOffsetMask; at != 0 && !Inside(at, cluster, size)) {
        return Beyond("a cluster", at, size);
      }
    }
  }
  return {};
}

}  // namespace fatprobe
