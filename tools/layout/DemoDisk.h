// The disk fatprobe analyses when it is given no image: 128 MiB built in
// memory, with an MBR whose partitions hold a FAT12, a FAT16 and a FAT32
// volume with labels, and, inside an extended partition, a volume marked as
// BitLocker-encrypted and a UDF volume. Every structure is written here in
// code, field by field.
#pragma once

#include <cstdint>
#include <memory>

#include "Device.h"

namespace fatprobe {

std::unique_ptr<SparseDevice> BuildDemoDisk();

// Pieces of the demo, also used by tests to build their own disks.
enum class FatKind { kFat12, kFat16, kFat32 };

struct FatVolumeSpec {
  FatKind kind = FatKind::kFat16;
  std::uint64_t start = 0;        // device sectors (512 bytes)
  std::uint32_t sectors = 0;
  std::uint8_t sectorsPerCluster = 1;
  std::uint16_t reservedSectors = 1;
  std::uint16_t rootEntries = 512;  // FAT12 and FAT16
  const char* label = "";           // up to 11 characters, upper case
  std::uint32_t serial = 0;
};

// A formatted FAT volume with its label in the root directory and one small
// file; a FAT32 volume also gets its FSInfo sector and its backup boot
// sector six sectors on.
void WriteFatVolume(SparseDevice& disk, const FatVolumeSpec& spec);
// A boot sector that carries the BitLocker name "-FVE-FS-".
void WriteBitLockerVolume(SparseDevice& disk, std::uint64_t start);
// The anchor volume descriptor pointer at start + 256 naming a primary
// volume descriptor (identifier `identifier`) and a terminating descriptor
// at start + 32, both tagged with their checksums and CRCs.
void WriteUdfVolume(SparseDevice& disk, std::uint64_t start, const char* identifier);

struct MbrSlot {
  std::uint8_t type = 0;
  std::uint32_t start = 0;  // relative as the MBR or EBR convention says
  std::uint32_t sectors = 0;
};
// An MBR or EBR at `sector` with up to four entries and the 55 AA signature.
void WriteBootRecord(SparseDevice& disk, std::uint64_t sector, const MbrSlot* slots, int count,
                     std::uint32_t diskSignature = 0);

}  // namespace fatprobe
