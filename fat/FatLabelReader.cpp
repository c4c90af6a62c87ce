#include "FatLabelReader.h"

#include <array>
#include <bit>

#include "AnalyserOptions.h"
#include "LittleEndian.h"
#include "SectorBuffer.h"

using namespace kv::dir;
using kv::le16;
using kv::le32;
using kv::le8;
using kv::boot::DeviceSectorsPerVolumeSector;

namespace {

constexpr std::uint64_t kNoWindow = ~std::uint64_t{0};
constexpr std::uint64_t kLastDataClusterOffset = 0x0FFFFFED;  // C - 2 above this ends the chain

bool DateOk(std::uint16_t date) noexcept {
  const unsigned month = (date >> 5) & 0x0F;
  const unsigned day = date & 0x1F;
  return date == 0 || (month >= 1 && month <= 12 && day != 0);
}

bool TimeOk(std::uint16_t time) noexcept {
  const unsigned hours = time >> 11;
  const unsigned minutes = (time >> 5) & 0x3F;
  const unsigned twoSeconds = time & 0x1F;
  return time == 0 || (hours < 24 && minutes < 60 && twoSeconds < 30);
}

// Name bytes that make an entry invalid: every byte below 0x1A, and ten
// others. A table of all 256 bytes, so that testing a name costs one load
// per byte.
constexpr std::array<std::uint8_t, 256> kForbiddenNameBytes = [] {
  std::array<std::uint8_t, 256> forbidden{};
  for (unsigned byte = 0; byte < 0x1A; ++byte) forbidden[byte] = 1;
  for (unsigned byte : {0x22u, 0x2Au, 0x2Fu, 0x3Au, 0x3Cu, 0x3Eu, 0x3Fu, 0x5Cu, 0x7Cu, 0xFFu})
    forbidden[byte] = 1;
  return forbidden;
}();

constexpr std::uint64_t kMaxDirectoryBytes = 65536 * kEntrySize;

// Division by a sector, cluster or window size, which is nearly always a
// power of two: then a shift and a mask, else a division. A walk of a
// root chain divides a dozen times, and a 64-bit division costs as much as
// testing a few directory entries.
class Divisor {
 public:
  explicit Divisor(std::uint64_t value) noexcept
      : value_(value),
        shift_(value != 0 && (value & (value - 1)) == 0 ? std::countr_zero(value) : -1) {}
  std::uint64_t Quotient(std::uint64_t n) const noexcept {
    return shift_ >= 0 ? n >> shift_ : n / value_;
  }
  std::uint64_t Remainder(std::uint64_t n) const noexcept {
    return shift_ >= 0 ? n & (value_ - 1) : n % value_;
  }

 private:
  std::uint64_t value_;
  int shift_;
};

std::uint64_t MaxRootClusters(const Bpb& bpb) noexcept {
  const std::uint64_t clusterBytes =
      static_cast<std::uint64_t>(bpb.bytesPerSector) * bpb.sectorsPerCluster;
  if (clusterBytes == 0) return 1;
  const std::uint64_t byDirectoryLimit =
      Divisor(clusterBytes).Quotient(kMaxDirectoryBytes + clusterBytes - 1);
  const std::uint64_t metadata =
      bpb.reservedSectors + static_cast<std::uint64_t>(bpb.numberOfFats) * bpb.sectorsPerFat32;
  const std::uint64_t total = bpb.totalSectors32;
  const std::uint64_t byVolumeSize =
      total > metadata ? Divisor(bpb.sectorsPerCluster).Quotient(total - metadata) : 1;
  const std::uint64_t bound = byDirectoryLimit < byVolumeSize ? byDirectoryLimit : byVolumeSize;
  return bound == 0 ? 1 : bound;
}

// The validity test of CFatDirEntry, here so that the block scan can have it
// inlined. `options` is the record CurrentAnalyserOptions answered, or null;
// its two flags are read anew for every entry (volatile: the compiler may
// not keep them from one entry to the next).
inline bool EntryIsValid(const std::uint8_t* entry, const FatAnalyserOptions* options) noexcept {
  const std::uint8_t attributes = le8(entry, kAttributes);
  if (attributes == kAttrLongName) return true;
  if (options != nullptr) {
    const volatile FatAnalyserOptions* flags = options;
    if (flags->checkDates != 0 &&
        !(DateOk(le16(entry, kCreationDate)) && DateOk(le16(entry, kWriteDate)) &&
          DateOk(le16(entry, kAccessDate))))
      return false;
    if (flags->checkTimes != 0 &&
        !(TimeOk(le16(entry, kCreationTime)) && TimeOk(le16(entry, kWriteTime))))
      return false;
  }
  if ((attributes & kAttrInvalidBit) != 0) return false;
  if (attributes == kAttrVolumeLabel) return true;
  if (entry[kName] == 0x20) return false;
  // All eleven bytes are looked up and the answers combined without a
  // branch per byte: names that pass are the common case.
  const std::uint8_t* name = entry + kName;
  static_assert(kNameLength == 11);
  const unsigned forbidden =
      (kForbiddenNameBytes[name[0]] | kForbiddenNameBytes[name[1]] | kForbiddenNameBytes[name[2]] |
       kForbiddenNameBytes[name[3]]) |
      (kForbiddenNameBytes[name[4]] | kForbiddenNameBytes[name[5]] | kForbiddenNameBytes[name[6]] |
       kForbiddenNameBytes[name[7]]) |
      (kForbiddenNameBytes[name[8]] | kForbiddenNameBytes[name[9]] | kForbiddenNameBytes[name[10]]);
  return forbidden == 0;
}

// Reads the `length` bytes at byte `offset` of the volume that starts at
// device sector `volumeStart`, in the device's own sectors of `sectorSize`
// bytes: the whole sectors that cover them, into `storage`. The offset is
// converted to device sectors once, here. Answers where the bytes begin in
// the buffer, or null when the read fails. Where the volume's sectors are
// whole device sectors (the same size, or a multiple), the bytes are exactly
// the sectors read and the read is the one those sectors make; where they are
// smaller, the covering sectors are read and the bytes taken from inside.
const std::uint8_t* ReadVolumeBytes(IStorageDevice* device, std::uint32_t sectorSize,
                                    std::uint64_t volumeStart, std::uint64_t offset,
                                    std::uint32_t length, kv::SectorStorage& storage) {
  const Divisor sectors(sectorSize);
  const std::uint64_t first = volumeStart + sectors.Quotient(offset);
  const std::uint64_t skip = sectors.Remainder(offset);
  // At most 8 MiB + 2 device sectors: the count and the size fit easily.
  const std::uint64_t count = sectors.Quotient(skip + length + sectorSize - 1);
  std::uint8_t* const buffer = storage.Get(static_cast<std::size_t>(count * sectorSize));
  if (device->ReadSectors(buffer, first, count, sectorSize) < 0) return nullptr;
  return buffer + skip;
}

}  // namespace

bool CFatDirEntry::IsValid() const noexcept {
  return EntryIsValid(entry, kv::CurrentAnalyserOptions());
}

std::uint64_t ClusterToSector(std::uint64_t volumeStart, const CFatBootSector& boot,
                              std::uint64_t cluster) noexcept {
  const Bpb& bpb = boot.bpb;
  // The FAT area's size is formed in 32 bits; the rest in 64 (cluster - 2
  // wraps only for clusters the chain walk has already refused).
  const std::uint32_t fatArea = static_cast<std::uint32_t>(bpb.numberOfFats) * bpb.sectorsPerFat32;
  return volumeStart + bpb.reservedSectors + fatArea + (cluster - 2) * bpb.sectorsPerCluster;
}

bool CFatLabelReader::ScanBlockForLabel(std::uint64_t volumeStart, std::uint64_t firstSector,
                                        const CFatBootSector& boot, char* label) {
  const std::uint32_t bytesPerSector = boot.bpb.bytesPerSector;
  const std::uint32_t sectorsPerCluster = boot.bpb.sectorsPerCluster;
  // At most 65535 * 128 bytes: a block always fits in 32 bits.
  const std::uint32_t blockSize = bytesPerSector * sectorsPerCluster;
  // A device that reports no sector size has no sectors to read in.
  const std::uint32_t deviceSectorSize = kv::DeviceSectorSize(device);
  if (blockSize == 0 || deviceSectorSize == 0) return false;
  // `firstSector` is the volume's start (device sectors) plus a distance in
  // the volume's own sectors: the distance is taken as bytes of the volume.
  kv::SectorStorage storage;
  const std::uint8_t* const block =
      ReadVolumeBytes(device, deviceSectorSize, volumeStart,
                      (firstSector - volumeStart) * bytesPerSector, blockSize, storage);
  if (block == nullptr) return false;

  // The walk of the block ends at its first label entry (attribute 0x08,
  // not deleted), or earlier at an invalid entry, and only a valid label
  // entry makes it answer true: a block without one answers false whatever
  // its other entries hold. So the label entry is looked for first, by two
  // bytes of each entry, and only when there is one are the entries up to
  // it put to the validity test, in the order the walk meets them. The
  // answer is the walk's for every block; a block without a label, the
  // common case of a root chain, costs no test at all.
  const std::uint8_t* const end = block + (blockSize / kEntrySize) * kEntrySize;
  const std::uint8_t* entry = block;
  while (entry != end && !(entry[kAttributes] == kAttrVolumeLabel && entry[kName] != kDeleted))
    entry += kEntrySize;
  if (entry == end || entry[kName] == 0x00) return false;
  // The options record is found once per block: its address never changes
  // while the module is loaded. Its flags are read at every entry tested.
  const FatAnalyserOptions* const options = kv::CurrentAnalyserOptions();
  for (const std::uint8_t* tested = block; tested <= entry; tested += kEntrySize)
    if (!EntryIsValid(tested, options)) return false;
  std::size_t length = kNameLength;
  while (length > 0 && entry[kName + length - 1] == 0x20) --length;
  std::size_t copied = 0;
  for (; copied < length && entry[kName + copied] != 0x00; ++copied)
    label[copied] = static_cast<char>(entry[kName + copied]);
  label[copied] = '\0';
  // A first name byte of 0x05 stands for a name that begins with 0xE5.
  if (copied > 0 && entry[kName] == kEscapedE5) label[0] = static_cast<char>(kDeleted);
  return true;
}

bool CFatLabelReader::FindLabelInFixedRoot(std::uint64_t volumeStart, const CFatBootSector& boot,
                                           char* label) {
  const Bpb& bpb = boot.bpb;
  const std::uint32_t sectorsPerCluster = bpb.sectorsPerCluster;
  if (bpb.bytesPerSector == 0 || sectorsPerCluster == 0) return false;
  const std::uint32_t rootSectors = kv::boot::RootDirectorySectors(bpb, bpb.bytesPerSector);
  // A root directory smaller than one sector still lies in the first block:
  // it is scanned as one block, and the count never wraps below zero.
  const std::uint32_t blocks = rootSectors == 0 ? 1 : (rootSectors - 1) / sectorsPerCluster + 1;
  const std::uint64_t firstRootSector =
      volumeStart + bpb.reservedSectors +
      static_cast<std::uint32_t>(bpb.numberOfFats) * bpb.sectorsPerFat16;
  for (std::uint32_t i = 0; i < blocks; ++i) {
    if (ScanBlockForLabel(volumeStart,
                          firstRootSector + static_cast<std::uint64_t>(i) * sectorsPerCluster, boot,
                          label))
      return true;
  }
  return false;
}

bool CFatLabelReader::FindLabelInRootChain(std::uint64_t volumeStart, const CFatBootSector& boot,
                                           char* label) {
  const Bpb& bpb = boot.bpb;
  const std::uint32_t sectorsPerCluster = bpb.sectorsPerCluster;
  const std::uint32_t sectorSize = kv::DeviceSectorSize(device);
  // A window is sectors-per-cluster device sectors of the FAT; for a volume
  // whose sectors are k device sectors each, sectors-per-cluster volume
  // sectors. It is read in the device's sectors either way.
  const std::uint32_t k = DeviceSectorsPerVolumeSector(bpb.bytesPerSector, sectorSize);
  const std::uint64_t windowSize =
      static_cast<std::uint64_t>(sectorsPerCluster) * (k == 1 ? sectorSize : bpb.bytesPerSector);
  const std::uint64_t entriesPerWindow = windowSize / 4;
  // A window that holds no whole FAT entry cannot link anywhere: only the
  // root's first cluster is searched. Windows above 4 GiB cannot be asked for.
  if (entriesPerWindow == 0 || windowSize > 0xFFFFFFFFu) {
    const std::uint64_t cluster = bpb.rootCluster;
    if (cluster - 2 > kLastDataClusterOffset) return false;
    return ScanBlockForLabel(volumeStart, ClusterToSector(volumeStart, boot, cluster), boot, label);
  }
  kv::SectorStorage windowStorage;
  const std::uint8_t* window = nullptr;
  std::uint64_t windowHeld = kNoWindow;

  // A chain can link back on itself or never end. A directory holds at most
  // 65536 entries (2 MiB), and no chain is longer than the volume has
  // clusters, so the walk visits at most the smaller of the two counts:
  // 4096 clusters for the smallest cluster size.
  std::uint64_t linksLeft = MaxRootClusters(bpb);
  const Divisor windows(entriesPerWindow);
  std::uint64_t cluster = bpb.rootCluster;
  while (linksLeft-- > 0) {
    if (cluster - 2 > kLastDataClusterOffset) return false;
    if (ScanBlockForLabel(volumeStart, ClusterToSector(volumeStart, boot, cluster), boot, label))
      return true;
    const std::uint64_t windowNumber = windows.Quotient(cluster);
    if (windowNumber != windowHeld) {
      // The window's first byte counted from the volume's first byte: the
      // FAT begins after the reserved sectors, in the volume's own sectors.
      const std::uint64_t windowOffset =
          static_cast<std::uint64_t>(bpb.reservedSectors) * bpb.bytesPerSector +
          windowNumber * windowSize;
      window = ReadVolumeBytes(device, sectorSize, volumeStart, windowOffset,
                               static_cast<std::uint32_t>(windowSize), windowStorage);
      if (window == nullptr) return false;
      windowHeld = windowNumber;
    }
    // The upper four bits are kept: a link with any of them set ends the walk.
    cluster = le32(window, static_cast<std::size_t>(windows.Remainder(cluster)) * 4);
  }
  return false;
}
