/*
 * Builds small FAT volumes in memory for tests. A boot sector starts zeroed or from a factory
 * layout and is changed through chained setters that write straight into its 512 bytes. The image
 * builder keeps its own copy of it and works out every later position from that copy, so the boot
 * sector must be finished before the builder is made. Entries and FAT links are written at byte
 * offsets, and the image then grows with zero bytes until the whole block around them can be read.
 */
#include "FatImageBuilder.h"

#include <algorithm>
#include <cstring>

namespace kv::test {

BootSector::BootSector() = default;

// With these values the FATs take 2 * 8 = 16 sectors, the root directory starts at sector 1 + 16 =
// 17 and fills 512 * 32 / 512 = 32 sectors.
BootSector BootSector::Fat12() {
  BootSector b;
  b.Jump(0xEB, 0x3C, 0x90)
      .Text(3, "MSWIN4.1")
      .BytesPerSector(512)
      .SectorsPerCluster(1)
      .ReservedSectors(1)
      .Fats(2)
      .RootEntries(512)
      .TotalSectors16(2880)
      .FatSize16(8)
      .U8(38, 0x29)  // extended boot signature: a serial follows
      .Serial16(0x1234ABCD)
      .Text(54, "FAT12   ")
      .Signature(0x55, 0xAA);
  return b;
}

// Fields not set here, such as the serial and the 512 root entries, carry over from Fat12. The
// root directory starts at sector 4 + 2 * 256 = 516.
BootSector BootSector::Fat16() {
  BootSector b = Fat12();
  b.SectorsPerCluster(4).ReservedSectors(4).FatSize16(256).TotalSectors16(65000).Text(54, "FAT16   ");
  return b;
}

// The 16-bit FAT size stays zero, which makes fatArea use the 32-bit one: 2 * 600 = 1200 sectors,
// so cluster 2 lies at sector 1232.
BootSector BootSector::Fat32() {
  BootSector b;
  b.Jump(0xEB, 0x58, 0x90)
      .Text(3, "MSWIN4.1")
      .BytesPerSector(512)
      .SectorsPerCluster(1)
      .ReservedSectors(32)
      .Fats(2)
      .TotalSectors32(70000)
      .FatSize32(600)
      .RootCluster(2)
      .U8(66, 0x29)  // extended boot signature: a serial follows
      .Serial32(0x3232ABCD)
      .Text(82, "FAT32   ")
      .Signature(0x55, 0xAA);
  return b;
}

BootSector& BootSector::Jump(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2) {
  bytes_[0] = b0;
  bytes_[1] = b1;
  bytes_[2] = b2;
  return *this;
}

// Copies the characters without a terminator. As in the other setters that take an offset, nothing
// checks the range: the caller keeps it inside the 512 bytes.
BootSector& BootSector::Text(std::size_t offset, const std::string& text) {
  std::memcpy(bytes_.data() + offset, text.data(), text.size());
  return *this;
}

BootSector& BootSector::Signature(std::uint8_t b510, std::uint8_t b511) {
  bytes_[510] = b510;
  bytes_[511] = b511;
  return *this;
}

BootSector& BootSector::U8(std::size_t offset, std::uint8_t v) {
  bytes_[offset] = v;
  return *this;
}

BootSector& BootSector::U16(std::size_t offset, std::uint16_t v) {
  Put16(bytes_.data() + offset, v);
  return *this;
}

BootSector& BootSector::U32(std::size_t offset, std::uint32_t v) {
  Put32(bytes_.data() + offset, v);
  return *this;
}

std::uint16_t BootSector::bytesPerSector() const { return Get16(bytes_.data() + 11); }

std::uint16_t BootSector::reservedSectors() const { return Get16(bytes_.data() + 14); }

std::uint32_t BootSector::fatArea() const {
  const std::uint32_t fat16 = Get16(bytes_.data() + 22);
  const std::uint32_t fat32 = Get32(bytes_.data() + 36);
  return bytes_[16] * (fat16 != 0 ? fat16 : fat32);
}

std::uint32_t BootSector::rootSectors() const {
  const std::uint32_t entries = Get16(bytes_.data() + 17);
  // A zeroed boot sector has sector size 0, which must not reach the division.
  return bytesPerSector() == 0 ? 0 : entries * 32 / bytesPerSector();
}

// Padding comes first, so "ABC" ends up followed by eight spaces; a name over 11 bytes is cut. The
// bytes after the attributes stay zero.
DirEntry::DirEntry(const std::string& name, std::uint8_t attributes) {
  std::memset(bytes_.data(), ' ', 11);
  std::memcpy(bytes_.data(), name.data(), std::min<std::size_t>(name.size(), 11));
  bytes_[11] = attributes;
}

DirEntry DirEntry::LongName() {
  // The length 11 is given because the text holds zero bytes, at the first of which the string
  // would otherwise end. Attribute 0x0F marks a long-name entry.
  DirEntry e(std::string("\x41\x00*\x00?\x00\xFF\xFF\x00\x00\x00", 11), 0x0F);
  return e.CreationTime(0xFFFF).CreationDate(0xFFFF).AccessDate(0xFFFF).WriteTime(0xFFFF).WriteDate(
      0xFFFF);
}

DirEntry& DirEntry::Byte(std::size_t offset, std::uint8_t v) {
  bytes_[offset] = v;
  return *this;
}

DirEntry& DirEntry::Field(std::size_t offset, std::uint16_t v) {
  Put16(bytes_.data() + offset, v);
  return *this;
}

FatImageBuilder::FatImageBuilder(const BootSector& boot, std::uint64_t startSector)
    : boot_(boot), start_(startSector) {
  // Boot sectors with a sector size of 0 can be built too; the floor of 512 still gives them a
  // place and room for their 512 bytes.
  const std::uint64_t sectorSize = std::max<std::uint16_t>(boot.bytesPerSector(), 512);
  Write(start_ * sectorSize, boot.data(), 512);
  Reach(start_);
}

// A block is as long as a cluster: in the Fat16 layout, block 2 starts at 516 + 2 * 4 = 524.
std::uint64_t FatImageBuilder::RootBlockSector(std::uint32_t block) const {
  return start_ + boot_.reservedSectors() + boot_.fatArea() +
         static_cast<std::uint64_t>(block) * boot_.sectorsPerCluster();
}

// Cluster numbering starts at 2, so in the Fat32 layout cluster 5 lies at 1232 + 3 = 1235. A
// number below 2 would wrap in the unsigned subtraction.
std::uint64_t FatImageBuilder::ClusterSector(std::uint32_t cluster) const {
  return start_ + boot_.reservedSectors() + boot_.fatArea() +
         static_cast<std::uint64_t>(cluster - 2) * boot_.sectorsPerCluster();
}

std::uint64_t FatImageBuilder::FatWindowSector(std::uint64_t window) const {
  return start_ + boot_.reservedSectors() + window * boot_.sectorsPerCluster();
}

FatImageBuilder& FatImageBuilder::RootEntry(std::size_t index, const DirEntry& entry) {
  const std::uint64_t rootStart = RootBlockSector(0) * boot_.bytesPerSector();
  Write(rootStart + index * 32, entry.bytes().data(), 32);
  // Blocks are read whole: the image reaches past the block holding the entry.
  Reach(RootBlockSector(0) + index * 32 / boot_.bytesPerSector() + boot_.sectorsPerCluster() - 1);
  return *this;
}

FatImageBuilder& FatImageBuilder::ClusterEntry(std::uint32_t cluster, std::size_t index,
                                               const DirEntry& entry) {
  Write(ClusterSector(cluster) * boot_.bytesPerSector() + index * 32, entry.bytes().data(), 32);
  Reach(ClusterSector(cluster) + boot_.sectorsPerCluster() - 1);
  return *this;
}

FatImageBuilder& FatImageBuilder::Link(std::uint32_t cluster, std::uint32_t next) {
  std::uint8_t bytes[4];
  Put32(bytes, next);
  const std::uint64_t fatStart = (start_ + boot_.reservedSectors()) * boot_.bytesPerSector();
  Write(fatStart + static_cast<std::uint64_t>(cluster) * 4, bytes, 4);
  // A window is read whole: make sure the image holds all of it.
  const std::uint64_t entriesPerWindow =
      static_cast<std::uint64_t>(boot_.sectorsPerCluster()) * boot_.bytesPerSector() / 4;
  // In the Fat32 layout a window holds 512 / 4 = 128 entries, so cluster 300 lies in window 2,
  // sector 32 + 2 = 34. The sector size and sectors per cluster must not be zero here, or the
  // division fails.
  Reach(FatWindowSector(cluster / entriesPerWindow) + boot_.sectorsPerCluster() - 1);
  return *this;
}

FatImageBuilder& FatImageBuilder::Reach(std::uint64_t sector) {
  const std::uint64_t sectorSize = std::max<std::uint16_t>(boot_.bytesPerSector(), 512);
  const std::uint64_t end = (sector + 1) * sectorSize;
  // Only ever grows the image, so calls may come in any order and written bytes are kept; the new
  // bytes are zero.
  if (bytes_.size() < end) bytes_.resize(end);
  return *this;
}

void FatImageBuilder::Write(std::uint64_t offset, const std::uint8_t* data, std::size_t length) {
  if (bytes_.size() < offset + length) bytes_.resize(offset + length);
  std::memcpy(bytes_.data() + offset, data, length);
}

}  // namespace kv::test
