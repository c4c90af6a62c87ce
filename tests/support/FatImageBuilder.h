// Hand-made FAT volumes for tests: boot sectors set field by field, directory
// entries, and small images that hold only the sectors a test needs (reads
// past the end of the bytes fail on a MemoryDevice).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ByteFields.h"

namespace kv::test {

// One 512-byte boot sector. The factories give plausible layouts; setters
// change one field each.
class BootSector {
 public:
  // 512 bytes per sector, 1 sector per cluster, 1 reserved, 2 FATs of 8,
  // 512 root entries, 2880 sectors (16-bit total), jump EB 3C 90, 55 AA,
  // extended boot signature 0x29 and a serial.
  static BootSector Fat12();
  // As Fat12 but 4 sectors per cluster, 4 reserved, FATs of 256 and a
  // 16-bit total of 65000.
  static BootSector Fat16();
  // 1 sector per cluster, 32 reserved, 2 FATs of 600 (32-bit field),
  // 70000 sectors (32-bit total), root cluster 2, "FAT32   ", extended boot
  // signature 0x29 and a serial.
  static BootSector Fat32();
  // All zero.
  BootSector();

  BootSector& Jump(std::uint8_t b0, std::uint8_t b1, std::uint8_t b2);
  BootSector& Text(std::size_t offset, const std::string& text);
  BootSector& BytesPerSector(std::uint16_t v) { return U16(11, v); }
  BootSector& SectorsPerCluster(std::uint8_t v) { return U8(13, v); }
  BootSector& ReservedSectors(std::uint16_t v) { return U16(14, v); }
  BootSector& Fats(std::uint8_t v) { return U8(16, v); }
  BootSector& RootEntries(std::uint16_t v) { return U16(17, v); }
  BootSector& TotalSectors16(std::uint16_t v) { return U16(19, v); }
  BootSector& FatSize16(std::uint16_t v) { return U16(22, v); }
  BootSector& TotalSectors32(std::uint32_t v) { return U32(32, v); }
  BootSector& FatSize32(std::uint32_t v) { return U32(36, v); }
  BootSector& Serial16(std::uint32_t v) { return U32(39, v); }
  BootSector& RootCluster(std::uint32_t v) { return U32(44, v); }
  BootSector& Serial32(std::uint32_t v) { return U32(67, v); }
  BootSector& Signature(std::uint8_t b510, std::uint8_t b511);
  BootSector& U8(std::size_t offset, std::uint8_t v);
  BootSector& U16(std::size_t offset, std::uint16_t v);
  BootSector& U32(std::size_t offset, std::uint32_t v);

  const std::uint8_t* data() const { return bytes_.data(); }
  std::uint16_t bytesPerSector() const;
  std::uint8_t sectorsPerCluster() const { return bytes_[13]; }
  std::uint16_t reservedSectors() const;
  std::uint32_t fatArea() const;  // FATs x FAT size, 16-bit size if set
  std::uint32_t rootSectors() const;

 private:
  std::array<std::uint8_t, 512> bytes_{};
};

// One 32-byte directory entry.
class DirEntry {
 public:
  // `name` is padded with spaces to 11 bytes; it may hold any bytes.
  DirEntry(const std::string& name, std::uint8_t attributes);
  static DirEntry Label(const std::string& name) { return DirEntry(name, 0x08); }
  static DirEntry File(const std::string& name) { return DirEntry(name, 0x20); }
  // A long-name entry whose bytes would fail every other check.
  static DirEntry LongName();

  DirEntry& Byte(std::size_t offset, std::uint8_t v);
  DirEntry& CreationTime(std::uint16_t v) { return Field(14, v); }
  DirEntry& CreationDate(std::uint16_t v) { return Field(16, v); }
  DirEntry& AccessDate(std::uint16_t v) { return Field(18, v); }
  DirEntry& WriteTime(std::uint16_t v) { return Field(22, v); }
  DirEntry& WriteDate(std::uint16_t v) { return Field(24, v); }

  const std::array<std::uint8_t, 32>& bytes() const { return bytes_; }

 private:
  DirEntry& Field(std::size_t offset, std::uint16_t v);
  std::array<std::uint8_t, 32> bytes_{};
};

// A FAT volume at `startSector` of a device, built in memory. Sector numbers
// taken and given are absolute on the device, in the boot sector's sector
// size.
class FatImageBuilder {
 public:
  explicit FatImageBuilder(const BootSector& boot, std::uint64_t startSector = 0);

  // Absolute sector of root block `block` (FAT12/16: fixed root) or of
  // cluster `cluster` (FAT32), and of window `window` of the first FAT.
  std::uint64_t RootBlockSector(std::uint32_t block) const;
  std::uint64_t ClusterSector(std::uint32_t cluster) const;
  std::uint64_t FatWindowSector(std::uint64_t window) const;

  // Entry `index` counted from the start of the fixed root directory.
  FatImageBuilder& RootEntry(std::size_t index, const DirEntry& entry);
  // Entry `index` of FAT32 cluster `cluster`.
  FatImageBuilder& ClusterEntry(std::uint32_t cluster, std::size_t index, const DirEntry& entry);
  // Entry `cluster` of the first FAT (FAT32) set to `next`.
  FatImageBuilder& Link(std::uint32_t cluster, std::uint32_t next);
  // Makes sure the image reaches the end of sector `sector`.
  FatImageBuilder& Reach(std::uint64_t sector);

  std::vector<std::uint8_t> Build() const { return bytes_; }

 private:
  void Write(std::uint64_t offset, const std::uint8_t* data, std::size_t length);

  BootSector boot_;
  std::uint64_t start_;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace kv::test
